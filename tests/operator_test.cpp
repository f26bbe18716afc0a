// The operator options, end to end against the private test server: a dry
// run that writes nothing, files as map tools export them (root Documents),
// and the progress line on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "geo/geometry.h"
#include "support/apply_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/test_db.h"
#include "support/zip_maker.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int64_t>;

const std::string kRepositoryCorpus = KAVREL_TEST_DATA "/kml";

using test::folder;
using test::group;
using test::kmlDoc;
using test::placemark;
using test::sharedCorpus;

/// The text of the corpus file `name`: the copy in the repository's test
/// data, else (a file whose licence keeps it out of the repository) the one
/// in the shared corpus; empty when neither is there.
std::string corpusFile(const std::string& name) {
  std::string text = test::readFile(kRepositoryCorpus + "/" + name);
  return text.empty() ? test::readFile(sharedCorpus() + "/" + name) : text;
}

/// Why a test of the corpus file `name` is skipped: it is in neither place.
std::string corpusFileMissing(const std::string& name) {
  return name + " is not in " + kRepositoryCorpus +
         " (its licence keeps it out of the repository; see SOURCES.md there) nor in " +
         sharedCorpus() +
         " (put the shared corpus folder beside the project, or set KAVREL_SHARED_CORPUS to the "
         "folder that holds kml/)";
}

// Replaces the first `from` in `text` by `to`; the test fails when absent.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The text between the first `open` at or after `from` and the next
// `close`, with the position of that `close` (npos when there is none).
// Plain searches: std::regex recurses per character and overflows the stack
// on the long elements of real files.
std::pair<std::size_t, std::string> between(const std::string& text, std::size_t from,
                                            const std::string& open, const std::string& close) {
  std::size_t start = text.find(open, from);
  if (start == std::string::npos) return {std::string::npos, ""};
  start += open.size();
  std::size_t stop = text.find(close, start);
  if (stop == std::string::npos) return {std::string::npos, ""};
  return {stop, text.substr(start, stop - start)};
}

class OperatorTest : public test::ApplyFixture {
 protected:
  // A point inside the polygon `wkt` (the server's ST_PointOnSurface),
  // checked to be inside by the server's ST_Contains.
  std::pair<double, double> pointInside(const std::string& wkt) {
    static constexpr std::array kColumns{ColumnType::kDouble, ColumnType::kDouble,
                                         ColumnType::kInt};
    std::pair<double, double> point;
    auto err = t.admin().queryRows(
        "SELECT ST_X(p), ST_Y(p), ST_Contains(g, p) FROM (SELECT ST_GeomFromText(?) AS g, "
        "ST_PointOnSurface(ST_GeomFromText(?)) AS p) AS q",
        Params(std::array<Param, 2>{std::string_view(wkt), std::string_view(wkt)}), kColumns,
        [&point](const Row& row) {
          point = {row.real(0), row.real(1)};
          EXPECT_EQ(row.integer(2), 1);
          return std::optional<Error>();
        });
    EXPECT_FALSE(err) << err->message;
    return point;
  }
  // A login that may only read the three tables.
  std::string readOnlyUser() {
    const std::string user = "reader_" + t.name().substr(t.name().size() - 8);
    t.exec("CREATE USER IF NOT EXISTS '" + user + "'@'127.0.0.1' IDENTIFIED BY 'pw'");
    for (const char* table : {"orvo_tag", "orvo_access_point", "orvo_tag_access_point"}) {
      t.exec("GRANT SELECT ON " + t.name() + "." + table + " TO '" + user + "'@'127.0.0.1'");
    }
    return user;
  }
  std::int64_t tagCount(const std::string& name) {
    return static_cast<std::int64_t>(t.accessPointsTagged(name).size());
  }
  // Access points on a 30 x 30 grid from (x0, y0) in steps of (dx, dy).
  void cityGrid(double x0, double dx, double y0, double dy) {
    for (int i = 0; i < 30; ++i) {
      for (int j = 0; j < 30; ++j) {
        t.addAccessPoint(x0 + i * dx, y0 + j * dy);
      }
    }
  }
  // Checks that the access points tagged `name` are those the server's
  // ST_Contains puts inside `wkt`; returns how many there are.
  std::int64_t expectTaggedAsTheServerDecides(const std::string& name, const std::string& wkt) {
    auto [inside, err] = t.admin().queryInts(
        "SELECT access_point_id FROM orvo_access_point WHERE ST_Contains(ST_GeomFromText(?), "
        "access_point_location) ORDER BY access_point_id",
        {std::string_view(wkt)});
    EXPECT_FALSE(err) << err->message;
    EXPECT_EQ(t.accessPointsTagged(name), inside);
    return static_cast<std::int64_t>(inside.size());
  }
};

// A dry run changes nothing and shows a tag it would create as new; the
// fixture runs one before every real run and compares it with what the
// real run then did, line for line; here also the summary's rows.
TEST_F(OperatorTest, DryRunWritesNothingAndPredictsTheRealRun) {
  Ids all = grid(8);
  std::int64_t oldRegion = t.addTag("Old RNO");
  std::int64_t foreign = t.addTag("Cleaning crew");
  for (std::int64_t ap : all) {
    t.assign(oldRegion, ap);
    t.assign(foreign, ap);
  }
  std::int64_t block = t.addTag("Block A");  // an existing placemark tag
  t.assign(block, all[0]);
  std::string kml = kmlDoc(group(
      "Folder", "North RNO",
      group("Folder", "Centre ANO",
            placemark("Block A", 0.5, 0.5, 3.5, 3.5) + placemark("Block B", 2.5, 2.5, 6.5, 6.5)) +
          group("Folder", "East ANO", placemark("Block C", 5.5, 0.5, 7.5, 2.5))));
  const std::string before = tables();

  test::ToolRun dry = apply(kml, {"-dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(tables(), before);
  const std::string dryLog = runLog();
  const std::string last = "Dry run: nothing was written to the database.\n";
  EXPECT_TRUE(dry.out.ends_with(last)) << dry.out;
  EXPECT_TRUE(dryLog.ends_with(last)) << dryLog;
  EXPECT_NE(dryLog.find("North RNO - Created RNO tag: North RNO with id (new)\n"),
            std::string::npos)
      << dryLog;
  EXPECT_NE(dryLog.find("Block B) North RNO - Tagged with RNO [(new)] = 16\n"), std::string::npos)
      << dryLog;
  EXPECT_NE(
      dryLog.find("Centre ANO - Created area tag: Block A with id " + std::to_string(block) + "\n"),
      std::string::npos)
      << dryLog;

  test::ToolRun real = apply(kml);
  ASSERT_EQ(real.status, 0) << real.out << real.err;

  // Each summary row: kind, tag id, before, after, removed, added, name.
  std::regex rowPattern(
      R"((region|area|placemark) +(\(new\)|\d+) +(\d+) +(\d+) +(\d+) +(\d+)  (.*))");
  std::map<std::string, std::array<std::int64_t, 4>> rows;
  std::istringstream lines(dry.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, rowPattern)) {
      rows[m[7]] = {std::stoll(m[3]), std::stoll(m[4]), std::stoll(m[5]), std::stoll(m[6])};
    }
  }
  ASSERT_EQ(rows.size(), 6u) << dry.out;
  for (const char* name :
       {"North RNO", "Centre ANO", "East ANO", "Block A", "Block B", "Block C"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rows[name][1], tagCount(name));
  }
  EXPECT_EQ(rows["Block A"][0], 1);
  EXPECT_EQ(rows["North RNO"][0], 0);
  EXPECT_EQ(tagCount("Old RNO"), 64 - tagCount("North RNO"));
  EXPECT_EQ(tagCount("Cleaning crew"), 64);
  EXPECT_NE(dry.out.find("Assignments removed: "), std::string::npos);
}

// A dry run that fails still writes nothing: a name longer than the column
// fails as the real run's insert would, before anything is written.
TEST_F(OperatorTest, FailedDryRunWritesNothing) {
  grid(4);
  t.exec("ALTER TABLE orvo_tag MODIFY tag_name VARCHAR(8) NOT NULL");
  const std::string kml = kmlDoc(group(
      "Folder", "R RNO",
      group("Folder", "A ANO",
            placemark("P1", 0.5, 0.5, 1.5, 1.5) + placemark("Placemark two", 1.5, 1.5, 2.5, 2.5))));
  const std::string before = tables();
  test::ToolRun dry = apply(kml, {"-dry-run"});
  EXPECT_EQ(dry.status, 1) << dry.out;
  EXPECT_NE(dry.out.find("Error [the tag \"Placemark two\" would not be created: the column "
                         "tag_name holds at most 8 characters and the name has 13]"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.err.find("dry run: nothing was written to the database"), std::string::npos)
      << dry.err;
  EXPECT_EQ(tables(), before);

  test::ToolRun real = apply(kml);
  EXPECT_EQ(real.status, 1) << real.out;
  EXPECT_NE(real.out.find("Error [the tag \"Placemark two\" was not created: "), std::string::npos)
      << real.out;
}

// The run's own changes, held on the client, decide what a dry run's later
// placemarks remove and add, as the real run's statements find them on the
// server; the fixture compares the dry run before each real run with it.
// Each case runs under several collations of tag_name.
TEST_F(OperatorTest, DryRunAccountsForTheRunsOwnChanges) {
  struct Case {
    const char* name;
    /// Tags that exist before the run, each on every access point.
    std::vector<std::string> existing;
    std::string body;
    /// A line of the dry run's log under the default collation.
    std::string shown;
  };
  const Case kCases[] = {
      {"an access point in two placemarks, and in a placemark of another region",
       {},
       folder("North RNO", folder("A ANO", placemark("P1", 0.5, 0.5, 3.5, 3.5) +
                                               placemark("P2", 2.5, 2.5, 5.5, 5.5))) +
           folder("South RNO", folder("B ANO", placemark("P3", 0.5, 0.5, 2.5, 2.5))),
       "P3) B ANO - Previously assigned RNO tags removed = 4\n"},
      {"a placemark named like its area",
       {},
       folder("R RNO", folder("Centre ANO", placemark("Centre ANO", 0.5, 0.5, 2.5, 2.5))),
       "Centre ANO) Centre ANO - Tagged with ANO [(new)] = 0\n"},
      {"a placemark named like its region",
       {},
       folder("R RNO", folder("A ANO", placemark("R RNO", 0.5, 0.5, 2.5, 2.5))),
       "R RNO) R RNO - Tagged with ANO [(new)] = 0\n"},
      {"a tag made earlier in the run, found again by a name the server finds equal",
       {},
       folder("R RNO", folder("A ANO", placemark("Block A", 0.5, 0.5, 2.5, 2.5)) +
                           folder("B ANO", placemark("BLOCK a", 1.5, 1.5, 3.5, 3.5))),
       "BLOCK a) BLOCK a - Previously assigned area tags removed = 1\n"},
      {"names with rno and ano in other letter case are kept",
       {"Piano room", "Governor office", "old rno", "old ano"},
       folder("R RNO", folder("A ANO", placemark("P1", 0.5, 0.5, 2.5, 2.5))),
       "P1) A ANO - Previously assigned ANO tags removed = 0\n"},
      {"a region tag that exists under a name in other letter case",
       {"north rno"},
       folder("North RNO", folder("A ANO", placemark("P1", 0.5, 0.5, 2.5, 2.5))),
       "P1) North RNO - Tagged with RNO [1] = 0\n"},
      {"a placemark tag that exists with trailing blanks",
       {"Block C  "},
       folder("R RNO", folder("A ANO", placemark("Block C", 0.5, 0.5, 2.5, 2.5))),
       "Block C) Block C - Previously assigned area tags removed = 4\n"},
  };
  // Each changes the tables further: tag_name's collation, then the
  // assignments' keys (a unique key that is not the primary key; none, so
  // that the same pair may be stored twice).
  const std::string noPad =
      "ALTER TABLE orvo_tag MODIFY tag_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE " +
      test::noPadBinaryCollation(t.db()) + " NOT NULL";
  const char* kSchemas[] = {
      "",
      "ALTER TABLE orvo_tag MODIFY tag_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE "
      "utf8mb4_bin NOT NULL",
      noPad.c_str(),
      "ALTER TABLE orvo_tag MODIFY tag_name VARCHAR(255) CHARACTER SET latin1 COLLATE "
      "latin1_swedish_ci NOT NULL",
      "ALTER TABLE orvo_tag_access_point DROP PRIMARY KEY, ADD UNIQUE KEY pair (access_point_id, "
      "tag_id)",
      "ALTER TABLE orvo_tag_access_point DROP KEY pair"};
  Ids all = grid(6);
  for (const char* schema : kSchemas) {
    SCOPED_TRACE(schema);
    if (*schema != '\0') {
      t.exec(schema);
    }
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      t.exec("DELETE FROM orvo_tag_access_point");
      t.exec("DELETE FROM orvo_tag");
      t.exec("ALTER TABLE orvo_tag AUTO_INCREMENT = 1");
      for (const std::string& name : c.existing) {
        const std::int64_t tag = t.addTag(name);
        for (std::int64_t ap : all) {
          t.assign(tag, ap);
        }
      }
      test::ToolRun real = apply(kmlDoc(c.body));
      ASSERT_EQ(real.status, 0) << real.out << real.err;
      // The lines are those of MariaDB's default collation (PAD SPACE);
      // MySQL's is NO PAD, and there the dry run's match with the real run
      // is the check.
      if (*schema == '\0' && t.db().isMariaDb()) {
        EXPECT_NE(lastPreview.log.find(c.shown), std::string::npos) << lastPreview.log;
      }
    }
  }
}

// A generated city: access points at random, tags and assignments that
// exist already (names of regions, areas and placemarks among them, in
// other letter case too), and a map whose placemarks overlap each other
// and share names the server finds equal. The fixture's dry run before the
// real run must predict it line for line.
TEST_F(OperatorTest, DryRunPredictsAGeneratedCity) {
  std::mt19937 random(20261217);
  auto uniform = [&random](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  auto pick = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  // Some letters of `name` in the other case.
  auto caseFlipped = [&random](std::string name) {
    for (char& c : name) {
      if (std::isalpha(static_cast<unsigned char>(c)) && random() % 3 == 0) {
        c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                          : std::toupper(c));
      }
    }
    return name;
  };
  constexpr int kAccessPoints = 2000;
  std::string values;
  for (int i = 0; i < kAccessPoints; ++i) {
    values += i == 0 ? "" : ",";
    values += "(ST_GeomFromText('POINT(" + std::to_string(uniform(0, 100)) + " " +
              std::to_string(uniform(0, 100)) + ")'))";
  }
  t.exec("INSERT INTO orvo_access_point (access_point_location) VALUES " + values);
  const Ids aps = t.admin().queryInts("SELECT access_point_id FROM orvo_access_point").value;

  const std::vector<std::string> regions = {"North RNO", "South RNO", "East RNO"};
  std::vector<std::string> blocks;
  for (int i = 0; i < 40; ++i) {
    blocks.push_back("Block " + std::to_string(i));
  }
  std::vector<std::string> existing = {"north rno",  "Old RNO",       "A01 ANO",
                                       "Piano room", "Cleaning crew", "Governor"};
  for (int i = 0; i < 15; ++i) {
    existing.push_back(caseFlipped(blocks[pick(blocks.size())]));
  }
  Ids tags;
  for (const std::string& name : existing) {
    tags.push_back(t.addTag(name));
  }
  std::set<std::pair<std::int64_t, std::int64_t>> pairs;
  while (pairs.size() < 4000) {
    pairs.insert({tags[pick(tags.size())], aps[pick(aps.size())]});
  }
  values.clear();
  for (const auto& [tag, ap] : pairs) {
    values += values.empty() ? "(" : ",(";
    values += std::to_string(tag) + "," + std::to_string(ap) + ")";
  }
  t.exec("INSERT INTO orvo_tag_access_point (tag_id, access_point_id) VALUES " + values);

  std::string body;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    std::string areas;
    for (int a = 0; a < 4; ++a) {
      std::string area = "A";
      area += std::to_string(r);
      area += std::to_string(a);
      area = caseFlipped(area);
      area += " ANO";
      std::string marks;
      for (int p = 0; p < 10; ++p) {
        // Mostly blocks; now and then named like its area or its region.
        const std::size_t kind = pick(10);
        const std::string name = kind == 0   ? area
                                 : kind == 1 ? regions[r]
                                             : caseFlipped(blocks[pick(blocks.size())]);
        const double x = uniform(0, 85), y = uniform(0, 85), size = uniform(5, 15);
        marks += placemark(name, x, y, x + size, y + size);
      }
      areas += folder(area, marks);
    }
    body += folder(regions[r], areas);
  }
  test::ToolRun real = apply(kmlDoc(body));
  ASSERT_EQ(real.status, 0) << real.out << real.err;
  EXPECT_NE(lastPreview.run.err.find("share one tag"), std::string::npos) << lastPreview.run.err;
}

// A login that may only read the three tables runs a dry run; it predicts
// what a real run by a login that may write then does.
TEST_F(OperatorTest, DryRunWithALoginThatMayOnlyRead) {
  Ids all = grid(6);
  const std::int64_t old = t.addTag("Old RNO");
  for (std::int64_t ap : all) {
    t.assign(old, ap);
  }
  const std::string user = readOnlyUser();
  const std::string kml =
      kmlDoc(folder("R RNO", folder("A ANO", placemark("P1", 0.5, 0.5, 2.5, 2.5) +
                                                 placemark("P2", 1.5, 1.5, 4.5, 4.5))));
  const std::string before = tables();
  test::DryRunSeen dry{applyAs(user, "pw", kml, {"-dry-run"}), runLog()};
  t.exec("DROP USER '" + user + "'@'127.0.0.1'");
  ASSERT_EQ(dry.run.status, 0) << dry.run.out << dry.run.err;
  EXPECT_NE(dry.run.out.find("Assignments removed: 14, added: 39\n"), std::string::npos)
      << dry.run.out;
  EXPECT_EQ(tables(), before);
  const test::TestServer& s = test::testServer();
  test::ToolRun real = realRunAfter(dry, s.user, s.password);
  EXPECT_EQ(real.status, 0) << real.out << real.err;
}

// While a dry run is in progress, between its statements, it holds no lock
// that another session waits for: no row lock (a writer adds and deletes
// assignments it would remove), no metadata lock (the tables it has read
// are altered). The login may only read, and the server starts its
// sessions with autocommit off. The dry run is paused between two
// placemarks by its standard output: a pipe that nobody reads fills up.
TEST_F(OperatorTest, DryRunHoldsNoLockAWriterWaitsFor) {
  Ids all = grid(10);
  const std::int64_t old = t.addTag("Old RNO");
  for (std::int64_t ap : all) {
    t.assign(old, ap);
  }
  // (5, 5) carries no Old RNO yet; the writer gives it one.
  t.exec("DELETE FROM orvo_tag_access_point WHERE access_point_id = " + std::to_string(all[55]));
  std::string placemarks;
  for (int i = 0; i < 150; ++i) {
    const double x = 0.5 + i % 9;
    std::string name = "P";
    name += std::to_string(i);
    placemarks += placemark(name, x, 0.5, x + 1, 9.5);
  }
  const std::string user = readOnlyUser();
  t.exec("SET GLOBAL init_connect = 'SET autocommit = 0'");
  test::writeFile(dir.file("doc.kml"), kmlDoc(folder("R RNO", folder("A ANO", placemarks))));
  clearRunLogs();
  test::ToolProcess process(toolArgs(user, "pw", {"-dry-run"}), dir.path(), {{"TMPDIR", tmp()}},
                            test::StdoutTo::kHeldPipe);
  // Paused: the pipe has no room for a line and stays as it is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int held = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int now = process.heldBytes();
    if (now > test::kHeldPipeBytes - 48 && now == held) {
      break;
    }
    held = now;
  }
  ASSERT_GT(held, test::kHeldPipeBytes - 48) << "the dry run never filled its output";
  EXPECT_EQ(runLog().find("\nPlacemark: P149\n"), std::string::npos) << "not paused mid-run";

  Connection writer = test::connectTo(t.name());
  ASSERT_FALSE(writer.run("SET SESSION lock_wait_timeout = 2, innodb_lock_wait_timeout = 2"));
  const std::string pair = std::to_string(old) + ", " + std::to_string(all[55]);
  for (const std::string& sql :
       {"INSERT INTO orvo_tag_access_point (tag_id, access_point_id) VALUES (" + pair + ")",
        "DELETE FROM orvo_tag_access_point WHERE access_point_id = " + std::to_string(all[56]),
        "SELECT COUNT(*) FROM orvo_tag_access_point WHERE access_point_id = " +
            std::to_string(all[57]),
        std::string("ALTER TABLE orvo_tag_access_point COMMENT = 'altered during a dry run'"),
        std::string("ALTER TABLE orvo_tag COMMENT = 'altered during a dry run'"),
        std::string("ALTER TABLE orvo_access_point COMMENT = 'altered during a dry run'")}) {
    SCOPED_TRACE(sql);
    const auto start = std::chrono::steady_clock::now();
    std::optional<Error> err =
        sql.starts_with("SELECT") ? writer.queryFirstInt(sql).err : writer.run(sql);
    EXPECT_FALSE(err) << err->message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  // Still in progress: nothing above waited for it to end.
  EXPECT_EQ(runLog().find("\nSummary"), std::string::npos);
  test::ToolRun dry = process.wait();
  t.exec("SET GLOBAL init_connect = ''");
  t.exec("DROP USER '" + user + "'@'127.0.0.1'");
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_TRUE(dry.out.ends_with("Dry run: nothing was written to the database.\n")) << dry.out;
}

// Without -root-documents the folders inside a root Document stay unwalked;
// with it the root's Documents follow its Folders, and Length counts both.
TEST_F(OperatorTest, RootDocumentsAreWalkedAfterRootFolders) {
  grid(4);
  std::string kml = kmlDoc(
      group("Document", "Export",
            group("Folder", "Doc RNO",
                  group("Folder", "Doc ANO", placemark("D1", 0.5, 0.5, 1.5, 1.5)))) +
      group("Folder", "Top RNO", group("Folder", "Top ANO", placemark("F1", 1.5, 1.5, 2.5, 2.5))));
  test::ToolRun plain = apply(kml);
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("Length 1\n"), std::string::npos);
  EXPECT_EQ(plain.out.find("D1"), std::string::npos);

  test::ToolRun run = apply(kml, {"-root-documents"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Length 2\n\nRegion: Top RNO\n"), std::string::npos) << run.out;
  EXPECT_LT(run.out.find("Placemark: F1"), run.out.find("Placemark: D1"));
  EXPECT_EQ(tagCount("D1"), 1);
  EXPECT_EQ(tagCount("Doc RNO"), 1);
}

// A real export (a root Document holding the folders) with a region and an
// area name added: every ward polygon is applied, and the access points
// tagged with each ward are those the server puts inside its polygon.
TEST_F(OperatorTest, RootDocumentExportFromTheCorpus) {
  const std::string source = "datameet__Ahmedabad_AMC_Facilities.kml";
  std::string file = corpusFile(source);
  if (file.empty()) {
    GTEST_SKIP() << corpusFileMissing(source);
  }
  file = replaced(file, "<name>AMC Facilities</name>", "<name>AMC Facilities RNO</name>");
  file = replaced(file, "<name>48_New_wards</name>", "<name>48_New_wards ANO</name>");
  // Access points on a grid over the city.
  cityGrid(72.45, 0.0125, 22.9, 0.0085);
  test::ToolRun run = apply(file, {"-root-documents"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Length 1\n\nRegion: AMC Facilities RNO\n\tArea: 48_New_wards ANO\n"),
            std::string::npos);

  // The wards as the file has them: name and outer ring (none has a hole).
  std::size_t wards = 0;
  std::int64_t tagged = 0;
  const std::string area = file.substr(0, file.find("</Folder>"));
  for (std::size_t at = area.find("<Placemark>"); at != std::string::npos;
       at = area.find("<Placemark>", at + 1)) {
    const std::string body = area.substr(at, area.find("</Placemark>", at) - at);
    const std::string name = between(body, 0, "<name>", "</name>").second;
    SCOPED_TRACE(name);
    AreaSql sql =
        createGeometryAreaSQL("oracle", between(body, 0, "<coordinates>", "</coordinates>").second);
    tagged += expectTaggedAsTheServerDecides(name, sql.polygon);
    ++wards;
  }
  EXPECT_EQ(wards, 48u);
  EXPECT_GT(tagged, 50);
}

// The point list of a polygon text: what stands between "POLYGON((" and
// "))".
std::string pointList(const std::string& coordinates) {
  const std::string polygon = createGeometryAreaSQL("oracle", coordinates).polygon;
  return polygon.substr(9, polygon.size() - 11);
}

// Real ward maps hold holes smaller than the server's difference keeps
// (17 in three cities, down to 6e-12 square degrees). Their wards applied,
// each hole stays a hole: an access point inside it keeps the tags it
// had, and each ward tags exactly what the server's ST_Contains puts
// inside the ward written with its holes as rings.
TEST_F(OperatorTest, SmallHolesOfRealWardMapsStayHoles) {
  const char* kSources[] = {"datameet__Bhopal_Ward_Map_of_Bhopal.kml",
                            "datameet__Bhubaneswar_BDA_Boundary.kml",
                            "datameet__NMMC_NMMCElection_final_ward_18032015.kml"};
  std::string placemarks;
  std::map<std::string, std::vector<std::string>> wardsByName;  // polygons with holes as rings
  std::vector<std::int64_t> inHoles;
  const std::int64_t earlier = t.addTag("Earlier RNO");
  std::size_t holes = 0;
  std::size_t holey = 0;
  for (const char* source : kSources) {
    const std::string file = corpusFile(source);
    if (file.empty()) {
      GTEST_SKIP() << corpusFileMissing(source);
    }
    for (std::size_t at = file.find("<Placemark"); at != std::string::npos;
         at = file.find("<Placemark", at + 1)) {
      const std::string body =
          file.substr(at, file.find("</Placemark>", at) + std::string("</Placemark>").size() - at);
      if (body.find("<innerBoundaryIs>") == std::string::npos) {
        continue;
      }
      placemarks += body;
      ++holey;
      const std::string outer =
          between(body, body.find("<outerBoundaryIs>"), "<coordinates>", "</coordinates>").second;
      std::string wkt = "POLYGON((" + pointList(outer) + ")";
      for (std::size_t in = body.find("<innerBoundaryIs>"); in != std::string::npos;
           in = body.find("<innerBoundaryIs>", in + 1)) {
        const std::string hole = between(body, in, "<coordinates>", "</coordinates>").second;
        wkt += ",(" + pointList(hole) + ")";
        const auto [x, y] = pointInside("POLYGON((" + pointList(hole) + "))");
        inHoles.push_back(t.addAccessPoint(x, y));
        t.assign(earlier, inHoles.back());
        ++holes;
      }
      wardsByName[between(body, 0, "<name>", "</name>").second].push_back(wkt + ")");
    }
  }
  ASSERT_EQ(holes, 17u);
  const std::string kml =
      kmlDoc(group("Folder", "Wards RNO", group("Folder", "Wards ANO", placemarks)));
  test::ToolRun run = apply(kml);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string log = runLog();
  std::size_t repaired = 0;
  for (std::size_t at = log.find(" - HOLES `"); at != std::string::npos;
       at = log.find(" - HOLES `", at + 1)) {
    ++repaired;
  }
  EXPECT_EQ(repaired, holey) << log;

  std::set<std::int64_t> insideSomeWard;
  for (const auto& [name, wkts] : wardsByName) {
    SCOPED_TRACE(name);
    std::set<std::int64_t> inside;
    for (const std::string& wkt : wkts) {
      auto [ids, err] = t.admin().queryInts(
          "SELECT access_point_id FROM orvo_access_point WHERE "
          "ST_Contains(ST_GeomFromText(?), access_point_location)",
          {std::string_view(wkt)});
      ASSERT_FALSE(err) << err->message;
      inside.insert(ids.begin(), ids.end());
    }
    insideSomeWard.insert(inside.begin(), inside.end());
    EXPECT_EQ(t.accessPointsTagged(name), Ids(inside.begin(), inside.end()));
  }
  Ids untouched;
  for (std::int64_t id : inHoles) {
    if (insideSomeWard.count(id) == 0) {
      untouched.push_back(id);
    }
  }
  EXPECT_GE(untouched.size(), 10u);
  Ids stillEarlier = t.accessPointsTagged("Earlier RNO");
  for (std::int64_t id : untouched) {
    EXPECT_NE(std::find(stillEarlier.begin(), stillEarlier.end(), id), stillEarlier.end()) << id;
  }
}

std::string ring(double x0, double y0, double x1, double y1) {
  auto p = [](double x, double y) { return std::to_string(x) + "," + std::to_string(y) + " "; };
  return "<LinearRing><coordinates>" + p(x0, y0) + p(x1, y0) + p(x1, y1) + p(x0, y1) + p(x0, y0) +
         "</coordinates></LinearRing>";
}

// With -multigeometry a placemark's boundary is the union of the polygons
// inside its MultiGeometry, nested ones included, each less its own holes;
// without it such a placemark touches nothing, as before.
TEST_F(OperatorTest, MultiGeometryIsTheUnionOfItsPolygons) {
  std::int64_t inFirst = t.addAccessPoint(1, 1);
  std::int64_t inHole = t.addAccessPoint(11, 11);
  std::int64_t inSecond = t.addAccessPoint(10.2, 10.2);
  std::int64_t inNested = t.addAccessPoint(21, 1);
  t.addAccessPoint(5, 5);  // between the parts
  const std::string multi =
      "<Placemark><name>Campus</name><MultiGeometry>"
      "<Polygon><outerBoundaryIs>" +
      ring(0.5, 0.5, 2.5, 2.5) +
      "</outerBoundaryIs></Polygon>"
      "<Polygon><outerBoundaryIs>" +
      ring(10, 10, 12, 12) +
      "</outerBoundaryIs>"
      "<innerBoundaryIs>" +
      ring(10.5, 10.5, 11.5, 11.5) +
      "</innerBoundaryIs></Polygon>"
      "<MultiGeometry><Polygon><outerBoundaryIs>" +
      ring(20, 0, 22, 2) +
      "</outerBoundaryIs></Polygon></MultiGeometry>"
      "</MultiGeometry></Placemark>";
  const std::string kml = kmlDoc(group("Folder", "R RNO", group("Folder", "A ANO", multi)));

  test::ToolRun plain = apply(kml);
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_TRUE(t.accessPointsTagged("Campus").empty());
  EXPECT_NE(plain.out.find("failed create area"), std::string::npos) << plain.out;

  test::ToolRun run = apply(kml, {"-multigeometry"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(t.accessPointsTagged("Campus"), (Ids{inFirst, inSecond, inNested}));
  EXPECT_EQ(t.accessPointsTagged("R RNO"), (Ids{inFirst, inSecond, inNested}));
  EXPECT_NE(
      run.out.find("\nPlacemark: Campus\n= Campus\nUsing outerboundary\nBoundary campus_main\n"),
      std::string::npos)
      << run.out;
  std::string log = runLog();
  std::size_t at = 0;
  for (const char* line :
       {"Campus - OB `SET @`campus_main` = ST_GEOMFROMTEXT(?)`\n",
        "Campus - OB `SET @`1_part` = ST_GEOMFROMTEXT(?)`\n",
        "Campus:0_tmp - IB `SET @`0_tmp` = ST_GEOMFROMTEXT(?)`\n",
        "Campus:0_tmp - DIFF `SET @`1_part` = ST_DIFFERENCE(@`1_part`, @`0_tmp`)`\n",
        "Campus:1_part - UNION `SET @`campus_main` = COALESCE(ST_UNION(@`campus_main`, "
        "@`1_part`), @`1_part`)`\n",
        "Campus - OB `SET @`2_part` = ST_GEOMFROMTEXT(?)`\n", "Campus:2_part - UNION `",
        "Campus - ASTEXT `", "Campus - FIN `MULTIPOLYGON("}) {
    std::size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    at = found == std::string::npos ? at : found;
  }
  const Ids campus = t.accessPointsTagged("Campus");
  EXPECT_EQ(std::find(campus.begin(), campus.end(), inHole), campus.end());
}

// A real GIS export whose every ward stands inside MultiGeometry, in a root
// Document: with both options each ward is applied, and the access points
// tagged with it are those the server puts inside the union of its parts.
TEST_F(OperatorTest, MultiGeometryExportFromTheCorpus) {
  const std::string source = "datameet__Mumbai_BMC_Wards.kml";
  std::string file = corpusFile(source);
  if (file.empty()) {
    GTEST_SKIP() << corpusFileMissing(source);
  }
  file = replaced(file, "<Document id=\"root_doc\">",
                  "<Document id=\"root_doc\"><name>Mumbai RNO</name>");
  file = replaced(file, "<name>BMC_Wards</name>", "<name>BMC_Wards ANO</name>");
  cityGrid(72.77, 0.0067, 18.88, 0.0113);
  test::ToolRun run = apply(file, {"-root-documents", "-multigeometry"});
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000) << run.err;
  EXPECT_EQ(run.out.find("failed create area"), std::string::npos);

  std::size_t wards = 0;
  std::int64_t tagged = 0;
  for (std::size_t at = file.find("<Placemark>"); at != std::string::npos;
       at = file.find("<Placemark>", at + 1)) {
    const std::string body = file.substr(at, file.find("</Placemark>", at) - at);
    const std::string name = between(body, 0, "<name>", "</name>").second;
    SCOPED_TRACE(name);
    // The union of the ward's outer rings (these wards have no holes).
    std::string wkt = "MULTIPOLYGON(";
    for (auto [end, coordinates] = between(body, 0, "<coordinates>", "</coordinates>");
         end != std::string::npos;
         std::tie(end, coordinates) = between(body, end, "<coordinates>", "</coordinates>")) {
      std::string polygon = createGeometryAreaSQL("oracle", coordinates).polygon;
      if (wkt.back() != '(') {
        wkt += ',';
      }
      wkt.append(polygon, std::string("POLYGON").size());
    }
    wkt += ")";
    tagged += expectTaggedAsTheServerDecides(name, wkt);
    ++wards;
  }
  EXPECT_EQ(wards, 24u);
  EXPECT_GT(tagged, 50);
}

// -report writes the page and the GeoJSON at the end of the run (of a dry
// run too); a report that cannot be written ends the run with status 1.
TEST_F(OperatorTest, ReportFilesAtTheEndOfTheRun) {
  grid(4);
  const std::string kml =
      kmlDoc(group("Folder", "R RNO",
                   group("Folder", "A ANO", placemark("Yard &lt;1&gt;", 0.5, 0.5, 2.5, 2.5))));
  const std::string html = dir.file("map.html");
  test::ToolRun run = apply(kml, {"-dry-run", "-report", html});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Report: " + html + " and " + dir.file("map.geojson") + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(test::readFile(html).find("<html"), std::string::npos);
  const std::string geojson = test::readFile(dir.file("map.geojson"));
  EXPECT_NE(geojson.find("FeatureCollection"), std::string::npos);
  EXPECT_NE(geojson.find("Yard <1>"), std::string::npos);
  // The access points inside carry the placemark's tag in what the dry run
  // shows, though nothing was written.
  EXPECT_NE(geojson.find(R"("missingTag":false)"), std::string::npos);
  EXPECT_EQ(geojson.find(R"("missingTag":true)"), std::string::npos);
  EXPECT_NE(test::readFile(html).find("dry run"), std::string::npos);
  EXPECT_EQ(t.count("orvo_tag"), 0);

  // A real run's report shows what each tag carried before the run.
  test::ToolRun first = apply(kml);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::int64_t carried = tagCount("R RNO");
  ASSERT_GT(carried, 0);
  test::ToolRun real = apply(kml, {"-report", html});
  ASSERT_EQ(real.status, 0) << real.out << real.err;
  EXPECT_NE(test::readFile(html).find(",\"R RNO\",0," + std::to_string(carried) + "," +
                                      std::to_string(carried) + ","),
            std::string::npos);
  t.exec("DELETE FROM orvo_tag_access_point");
  t.exec("DELETE FROM orvo_tag");

  test::ToolRun failed = apply(kml, {"-report", dir.file("missing/map.html")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("Error ["), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("missing/map"), std::string::npos) << failed.out;
  // Found out before the run changed anything.
  EXPECT_EQ(tagCount("Yard <1>"), 0);
  EXPECT_EQ(t.count("orvo_tag"), 0);
}

// The report's paths are checked right after the options are read, before
// the server is asked for anything: a report that would replace the map
// (under its own name or as the page's GeoJSON file), a device or a FIFO,
// or that names a folder or a folder that takes no file, ends the run with
// status 1 and one clear line, and nothing is changed.
TEST_F(OperatorTest, ReportPathRefusedBeforeAnyChange) {
  grid(3);
  const std::string kml = kmlDoc(
      group("Folder", "R RNO", group("Folder", "A ANO", placemark("Yard", 0.5, 0.5, 1.5, 1.5))));
  test::writeFile(dir.file("area.geojson"), kml);
  ASSERT_EQ(symlink("/dev/null", dir.file("null.html").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("pipe.html").c_str(), 0600), 0);
  const std::string before = tables();
  // No server listens there: the refusal comes before any connection.
  const std::vector<std::string> nowhere = {"-source-db-url", "(127.0.0.1:1)/nowhere"};
  struct Case {
    std::vector<std::string> extra;
    std::string said;
  };
  const Case kCases[] = {
      {{"-report", "doc.kml"}, "the report to doc.kml: it is the KML file being applied"},
      {{"-kml-file", "area.geojson", "-report", "area.html"},
       "the report's GeoJSON file to area.geojson: it is the KML file being applied"},
      {{"-report", dir.file("null.html")},
       "the report to " + dir.file("null.html") +
           ": it is a symbolic link to a character device, not a regular file"},
      {{"-report", dir.file("pipe.html")},
       "the report to " + dir.file("pipe.html") + ": it is a FIFO, not a regular file"},
      {{"-report", "out/"}, "the report to out/: it names a folder, not a file"},
      {{"-report", "missing/map.html"},
       "the report to missing/map.html: no file can be created in missing: No such file or "
       "directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.said);
    std::vector<std::string> extra = c.extra;
    extra.insert(extra.end(), nowhere.begin(), nowhere.end());
    const test::ToolRun run = apply(kml, extra);
    const std::string message = "refusing to write " + c.said;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Error [" + message + "]\n");
    EXPECT_TRUE(run.err.ends_with(" " + message + "\n")) << run.err;
    EXPECT_TRUE(runLog().ends_with(" " + message + "\n")) << runLog();
  }
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(test::readFile(dir.file("doc.kml")), kml);
  EXPECT_EQ(test::readFile(dir.file("area.geojson")), kml);
  EXPECT_TRUE(fs::is_symlink(dir.file("null.html")));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_fifo(dir.file("pipe.html")));
  EXPECT_FALSE(fs::exists(dir.file("area.html")));
  EXPECT_FALSE(fs::exists(dir.file("out")));

  // An empty path is an option error, not "no report".
  const test::ToolRun empty = apply(kml, {"-report", ""});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err.rfind("invalid value \"\" for flag -report: empty file name\n", 0), 0u)
      << empty.err;
  EXPECT_EQ(tables(), before);
}

// The files the login reads are refused as report paths like the map, in a
// dry run too, before the run connects: -report ~/.kavrel.cnf would
// otherwise replace the login with the page (and widen its mode).
TEST_F(OperatorTest, ReportNeverReplacesAFileTheLoginReads) {
  const std::string kml = kmlDoc(group("Folder", "R RNO", ""));
  const std::string login = "[client]\npassword=pw\n!include " + dir.file("more.cnf") + "\n";
  test::writeFile(dir.file("kavrel.cnf"), login);
  test::writeFile(dir.file("more.cnf"), "[client]\nuser=u\n");
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n";
  test::writeFile(dir.file("ca.pem"), pem);
  test::writeFile(dir.file("server.pem"), key);
  for (const char* file : {"kavrel.cnf", "more.cnf"}) {
    ::chmod(dir.file(file).c_str(), 0600);
  }
  ASSERT_EQ(symlink("more.cnf", dir.file("more.html").c_str()), 0);
  const std::string withFile = "(127.0.0.1:1)/nowhere?option-file=" + dir.file("kavrel.cnf");
  struct Case {
    std::string url;  // no server listens there: the refusal comes first
    std::string report;
    std::string said;
  };
  const Case kCases[] = {
      {withFile, dir.file("kavrel.cnf"), "it is the option file, which this run reads"},
      {withFile, dir.file("more.html"),
       "it is a symbolic link to a file the option file includes, which this run reads"},
      {"(127.0.0.1:1)/nowhere?tls-ca=" + dir.file("ca.pem"), dir.file("ca.pem"),
       "it is the CA file, which this run reads"},
      {withFile + "&server-public-key=" + dir.file("server.pem"), dir.file("server.pem"),
       "it is the server's public key file, which this run reads"},
  };
  for (const Case& c : kCases) {
    for (const bool dryRun : {true, false}) {
      SCOPED_TRACE(c.report + (dryRun ? " (dry run)" : ""));
      std::vector<std::string> extra = {"-report", c.report, "-source-db-url", c.url};
      if (dryRun) {
        extra.push_back("-dry-run");
      }
      const test::ToolRun run = apply(kml, extra);
      const std::string message = "refusing to write the report to " + c.report + ": " + c.said;
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "Error [" + message + "]\n");
      EXPECT_TRUE(run.err.ends_with(" " + message + "\n")) << run.err;
    }
  }
  EXPECT_EQ(test::readFile(dir.file("kavrel.cnf")), login);
  EXPECT_EQ(test::readFile(dir.file("more.cnf")), "[client]\nuser=u\n");
  EXPECT_EQ(test::readFile(dir.file("ca.pem")), pem);
  EXPECT_EQ(test::readFile(dir.file("server.pem")), key);
  EXPECT_EQ(fs::status(dir.file("kavrel.cnf")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_symlink(dir.file("more.html")));
}

// Names the operator or the archive chose are shown escaped in the run's
// lines: a report path and a KMZ entry name flagged as UTF-8 (which the
// archive gives as it is) cannot end a line and forge one of their own.
TEST_F(OperatorTest, ReportPathAndKmzEntryCannotForgeLines) {
  grid(3);
  const std::string kml = kmlDoc(
      group("Folder", "R RNO", group("Folder", "A ANO", placemark("Yard", 0.5, 0.5, 1.5, 1.5))));
  // libzip refuses such a name, so the archive's two copies of it (local
  // header, central directory; no checksum covers them) are patched.
  // (ESC is refused in a name flagged as UTF-8; CR, LF and the C1 CSI are not.)
  const std::string stand = "k\xc3\xa4rte~~~2J~Dry run: nothing was written.kml";
  const std::string entry =
      "k\xc3\xa4rte\r\xc2\x9b"
      "2J\nDry run: nothing was written.kml";
  std::string archive = test::makeZip({{stand, kml}});
  ASSERT_EQ(stand.size(), entry.size());
  for (std::size_t at = archive.find(stand); at != std::string::npos;
       at = archive.find(stand, at + 1)) {
    archive.replace(at, entry.size(), entry);
  }
  const std::string report = dir.file("map\nReport: forged.html");
  const test::ToolRun run = apply(archive, {"-dry-run", "-report", report});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string shown = dir.file("map\\nReport: forged");
  EXPECT_NE(run.out.find("\nReport: " + shown + ".html and " + shown + ".geojson\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("\nReport: forged"), std::string::npos) << run.out;
  EXPECT_TRUE(runLog().starts_with(
      "KMZ archive doc.kml: read its entry k\xc3\xa4rte\\r\\u009b2J\\nDry run: nothing was "
      "written.kml\n"))
      << runLog();
  EXPECT_TRUE(fs::exists(report));
}

// A report path that is this run's own log (through a link planted where
// the log will be created) is refused, and the log keeps its lines.
TEST_F(OperatorTest, ReportPathRefusedWhenItIsTheRunLog) {
  // A dry run first would meet the link in the second it was timed for.
  previewEachRun = false;
  const std::string kml = kmlDoc(group("Folder", "R RNO", ""));
  const std::string report = dir.file("log.html");
  // The log's name carries the second the run starts in: the link names the
  // next second's log and the run starts just after that second begins.
  // Tried again should the run start a second late.
  for (int attempt = 0; attempt < 3; ++attempt) {
    using Clock = std::chrono::system_clock;
    const auto next =
        std::chrono::floor<std::chrono::seconds>(Clock::now()) + std::chrono::seconds(1);
    const std::time_t when = Clock::to_time_t(next);
    std::tm local{};
    localtime_r(&when, &local);
    char name[64];
    std::strftime(name, sizeof name, "plovik-output-%m-%d-%Y_%H%M%S.log", &local);
    fs::remove(report);
    ASSERT_EQ(symlink((tmp() + "/" + name).c_str(), report.c_str()), 0);
    std::this_thread::sleep_until(next + std::chrono::milliseconds(20));
    const test::ToolRun run = apply(kml, {"-report", report});
    if (!fs::exists(tmp() + "/" + name)) {
      continue;
    }
    const std::string message =
        "refusing to write the report to " + report + ": it is a symbolic link to this run's log";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Error [" + message + "]\n");
    EXPECT_TRUE(runLog().ends_with(" " + message + "\n")) << runLog();
    EXPECT_TRUE(fs::is_symlink(report));
    return;
  }
  FAIL() << "the run never started in the second it was timed for";
}

// A report that still cannot be written at the end (its folder went away
// while the run read its map from a FIFO) ends the run with status 1, and
// the message says that the run's changes stand; they do.
TEST_F(OperatorTest, ReportFailingAtTheEndSaysWhatStands) {
  grid(3);
  const std::string kml = kmlDoc(
      group("Folder", "R RNO", group("Folder", "A ANO", placemark("Yard", 0.5, 0.5, 1.5, 1.5))));
  fs::create_directory(dir.file("out"));
  ASSERT_EQ(mkfifo(dir.file("map.kml").c_str(), 0600), 0);
  test::ToolProcess process(toolArgs({"-kml-file", "map.kml", "-report", "out/map.html"}),
                            dir.path(), {{"TMPDIR", tmp()}});
  {
    // The FIFO opens for writing once the run has opened it, after its
    // checks (tried for a minute at most, should the run end before).
    Fd writer;
    for (int i = 0; i < 6000 && !writer.isOpen(); ++i) {
      writer = Fd(::open(dir.file("map.kml").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (!writer.isOpen()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(writer.isOpen()) << process.wait().out;
    ASSERT_EQ(fcntl(writer.get(), F_SETFL, 0), 0);
    fs::remove_all(dir.file("out"));
    ASSERT_EQ(write(writer.get(), kml.data(), kml.size()), static_cast<ssize_t>(kml.size()));
  }
  const test::ToolRun run = process.wait();
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(run.out.ends_with(
      "Error [refusing to write the report to out/map.html: no file can be created in out: No "
      "such file or directory; the run's changes to the database are committed and stand]\n"))
      << run.out;
  EXPECT_EQ(tagCount("Yard"), 1);
}

// A projected map (coordinates in metres) is applied and its report holds
// the access points around it (those in its bounding box), with the map's
// own coordinates.
TEST_F(OperatorTest, ReportOfAProjectedMap) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(t.addAccessPoint(450000 + 100 * i, 5500000 + 100 * i));
  }
  const std::string kml =
      kmlDoc(group("Folder", "R RNO",
                   group("Folder", "A ANO", placemark("Yard", 449950, 5499950, 450150, 5500150))));
  const test::ToolRun run = apply(kml, {"-report", dir.file("map.html")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(tagCount("Yard"), 2);
  const std::string geojson = test::readFile(dir.file("map.geojson"));
  for (const char* position : {"[450000,5500000]", "[450100,5500100]", "[449950,5499950]"}) {
    EXPECT_NE(geojson.find(position), std::string::npos) << position << "\n" << geojson;
  }
  EXPECT_NE(test::readFile(dir.file("map.html")).find("\"plane\":1"), std::string::npos);
}

// What a program on a terminal reads: everything the tool wrote to the
// pseudo-terminal that stood for its standard output and error.
struct TerminalRun {
  int status = -1;
  std::string screen;
};

// How the terminal is set up: its width (0: the system's default), and
// what the test does once the program started (called with its process id,
// before the screen is read).
struct TerminalOptions {
  unsigned short columns = 0;
  std::function<void(pid_t)> started{};
  /// The program starts with SIGHUP ignored, as under nohup.
  bool ignoreHangup = false;
};

TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& tmpdir, const TerminalOptions& options = {}) {
  std::vector<std::string> argv = {KAVREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) {
    pointers.push_back(arg.data());
  }
  pointers.push_back(nullptr);
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = options.columns;
  pid_t pid = forkpty(&master, nullptr, nullptr, options.columns > 0 ? &size : nullptr);
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    setenv("TMPDIR", tmpdir.c_str(), 1);
    unsetenv("MYSQL_PWD");
    if (options.ignoreHangup) {
      std::signal(SIGHUP, SIG_IGN);
    }
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  TerminalRun run;
  if (pid < 0) {
    return run;
  }
  if (options.started) {
    options.started(pid);
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) {
      break;  // EIO once the child has closed the terminal
    }
    run.screen.append(buffer, static_cast<std::size_t>(n));
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  close(master);
  run.status = WIFEXITED(wstatus)     ? WEXITSTATUS(wstatus)
               : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus)
                                      : -1;
  return run;
}

// On a terminal the run shows a progress line that updates in place and is
// erased before the run ends; the ordinary lines come through intact.
// (Without a terminal standard error stays empty: the other end-to-end
// tests check that on every successful run.)
TEST_F(OperatorTest, ProgressLineOnATerminal) {
  grid(4);
  test::writeFile(
      dir.file("doc.kml"),
      kmlDoc(group("Folder", "R RNO",
                   group("Folder", "A ANO",
                         placemark("P1", 0.5, 0.5, 1.5, 1.5) + placemark("P2", 1.5, 1.5, 2.5, 2.5) +
                             placemark("P3", 0.5, 1.5, 2.5, 2.5)))));
  TerminalRun run = runOnTerminal(toolArgs(), dir.path(), tmp());
  ASSERT_EQ(run.status, 0) << run.screen;
  EXPECT_NE(run.screen.find("kavrel: 0 of 3 placemarks, 0:00 elapsed"), std::string::npos)
      << run.screen;
  EXPECT_NE(run.screen.find("kavrel: 2 of 3 placemarks"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("kavrel: 3 of 3 placemarks"), std::string::npos) << run.screen;
  EXPECT_TRUE(run.screen.ends_with("\r\033[K")) << run.screen;
  // The terminal turns each line feed into CR LF.
  EXPECT_NE(run.screen.find("P3) Locks tagged with area 2\r\n"), std::string::npos) << run.screen;
  // Every progress line is erased before a console line is written.
  std::size_t at = 0;
  while ((at = run.screen.find("placemarks, ", at)) != std::string::npos) {
    std::size_t lineEnd = run.screen.find_first_of("\r\n", at);
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(run.screen.compare(lineEnd, 4, "\r\033[K"), 0) << run.screen.substr(at, 80);
    at = lineEnd;
  }
}

// On a terminal narrower than the progress line, the line is cut to the
// width, so it never wraps into stale copies of itself.
TEST_F(OperatorTest, ProgressLineFitsANarrowTerminal) {
  grid(4);
  test::writeFile(dir.file("doc.kml"),
                  kmlDoc(group("Folder", "R RNO",
                               group("Folder", "A ANO", placemark("P1", 0.5, 0.5, 1.5, 1.5)))));
  TerminalRun run = runOnTerminal(toolArgs(), dir.path(), tmp(), {.columns = 20});
  ASSERT_EQ(run.status, 0) << run.screen;
  EXPECT_NE(run.screen.find("kavrel: 0 of 1 plac\r\033[K"), std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.find("placemarks"), std::string::npos) << run.screen;
}

// A named pipe as the KML file: the terminal says the run waits for input
// until the writer comes; the run then goes on as with a file.
TEST_F(OperatorTest, NamedPipeWithoutAWriterIsAnnounced) {
  grid(4);
  const std::string fifo = dir.file("doc.kml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string kml = kmlDoc(
      group("Folder", "R RNO", group("Folder", "A ANO", placemark("P1", 0.5, 0.5, 1.5, 1.5))));
  // Opening the pipe for writing waits for the program to open it.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, kml.data(), kml.size()), static_cast<ssize_t>(kml.size()));
      ::close(fd);
    }
  });
  TerminalRun run = runOnTerminal(toolArgs(), dir.path(), tmp());
  writer.join();
  ASSERT_EQ(run.status, 0) << run.screen;
  const std::string notice = "kavrel: waiting for input from the named pipe doc.kml";
  const std::size_t at = run.screen.find(notice);
  ASSERT_NE(at, std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.compare(at + notice.size(), 4, "\r\033[K"), 0) << run.screen;
  EXPECT_EQ(tagCount("P1"), 1);
}

// SIGINT, SIGTERM or SIGHUP (the ssh session dropped) in the middle of a
// placemark: the progress line is erased, the terminal and the run log say
// which placemark was interrupted and what is committed, and the process
// ends by the signal.
TEST_F(OperatorTest, InterruptedRunSaysWhatStands) {
  grid(4);
  t.exec(
      "CREATE TRIGGER stall BEFORE INSERT ON orvo_tag_access_point FOR EACH ROW "
      "IF NEW.tag_id = (SELECT tag_id FROM orvo_tag WHERE tag_name = 'P2') THEN "
      "DO SLEEP(30); END IF");
  test::writeFile(dir.file("doc.kml"),
                  kmlDoc(group("Folder", "R RNO",
                               group("Folder", "A ANO",
                                     placemark("P1", 0.5, 0.5, 1.5, 1.5) +
                                         placemark("P2", 1.5, 1.5, 2.5, 2.5)))));
  for (auto [signal, name] :
       {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    fs::remove_all(tmp());
    fs::create_directory(tmp());
    std::thread interrupter;
    std::optional<std::int64_t> session;
    auto started = [&](pid_t pid) {
      interrupter = std::thread([&, pid] {
        for (int i = 0; i < 400 && !session; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
          auto [found, err] = t.admin().queryFirstInt(
              "SELECT id FROM information_schema.processlist WHERE db = ? AND state = 'User "
              "sleep'",
              {std::string_view(t.name())});
          session = err ? std::nullopt : found;
        }
        ::kill(pid, signal);
      });
    };
    TerminalRun run = runOnTerminal(toolArgs(), dir.path(), tmp(), {.started = started});
    interrupter.join();
    ASSERT_TRUE(session) << "the stalled statement never showed up";
    // The server notices the lost client only when the statement ends.
    t.exec("KILL " + std::to_string(*session));
    EXPECT_EQ(run.status, 128 + signal) << run.screen;
    const std::string said = std::string("kavrel: interrupted by ") + name +
                             " while applying placemark \"P2\": the server rolls back its "
                             "unfinished changes; 1 placemark committed, the last \"P1\".";
    EXPECT_TRUE(run.screen.ends_with("kavrel: 1 of 2 placemarks, 0:00 elapsed, about 0:00 left"
                                     "\r\033[K" +
                                     said + "\r\n") ||
                run.screen.ends_with("\r\033[K" + said + "\r\n"))
        << run.screen;
    EXPECT_TRUE(runLog().ends_with(said + "\n")) << runLog();
    EXPECT_EQ(tagCount("P1"), 1);
    EXPECT_EQ(tagCount("P2"), 0);
  }
}

// A run started under nohup outlives its terminal: SIGHUP, ignored when it
// started, does not end it.
TEST_F(OperatorTest, RunUnderNohupIgnoresHangup) {
  grid(4);
  t.exec(
      "CREATE TRIGGER stall BEFORE INSERT ON orvo_tag_access_point FOR EACH ROW "
      "IF NEW.tag_id = (SELECT tag_id FROM orvo_tag WHERE tag_name = 'P2') THEN "
      "DO SLEEP(1); END IF");
  test::writeFile(dir.file("doc.kml"),
                  kmlDoc(group("Folder", "R RNO",
                               group("Folder", "A ANO",
                                     placemark("P1", 0.5, 0.5, 1.5, 1.5) +
                                         placemark("P2", 1.5, 1.5, 2.5, 2.5)))));
  std::thread hangup;
  bool stalled = false;
  auto started = [&](pid_t pid) {
    hangup = std::thread([&, pid] {
      for (int i = 0; i < 400 && !stalled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto [found, err] = t.admin().queryFirstInt(
            "SELECT COUNT(*) FROM information_schema.processlist WHERE db = ? AND state = 'User "
            "sleep'",
            {std::string_view(t.name())});
        stalled = !err && found.value_or(0) > 0;
      }
      ::kill(pid, SIGHUP);
    });
  };
  TerminalRun run =
      runOnTerminal(toolArgs(), dir.path(), tmp(), {.started = started, .ignoreHangup = true});
  hangup.join();
  EXPECT_TRUE(stalled) << "the stalled statement never showed up";
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_EQ(run.screen.find("interrupted"), std::string::npos) << run.screen;
  EXPECT_EQ(tagCount("P2"), 1);
}

// Rows of `table` and its checksum, to tell whether anything touched it.
std::string rowsAndChecksum(test::TestDb& t, const std::string& table) {
  auto [sum, err] = t.admin().queryFirstInt("SELECT COUNT(*) FROM " + table);
  EXPECT_FALSE(err) << err->message;
  std::string text = std::to_string(sum.value_or(-1));
  static constexpr std::array kColumns{ColumnType::kBytes, ColumnType::kInt};
  auto checkErr =
      t.admin().queryRows("CHECKSUM TABLE " + table, {}, kColumns, [&text](const Row& row) {
        text += ' ';
        text += std::to_string(row.integer(1));
        return std::optional<Error>();
      });
  EXPECT_FALSE(checkErr) << checkErr->message;
  return text;
}

// Tables whose engine cannot roll back: a dry run writes nothing to them
// and says, as the real run does, that placemarks are not atomic there.
TEST_F(OperatorTest, TablesThatCannotRollBack) {
  Ids all = grid(4);
  const std::string kml = kmlDoc(
      group("Folder", "R RNO", group("Folder", "A ANO", placemark("P1", 0.5, 0.5, 1.5, 1.5))));
  std::vector<const char*> engines = {"MyISAM"};
  if (t.db().isMariaDb()) {
    engines.push_back("Aria");  // MariaDB's own engine
  }
  for (const char* engine : engines) {
    SCOPED_TRACE(engine);
    t.exec("DELETE FROM orvo_tag_access_point");
    t.exec("DELETE FROM orvo_tag");
    t.exec(std::string("ALTER TABLE orvo_tag_access_point ENGINE = ") + engine);
    t.exec(std::string("ALTER TABLE orvo_tag ENGINE = ") + engine);
    t.assign(t.addTag("Old RNO"), all[5]);  // (1, 1), inside P1
    const std::string before = tables();
    const std::string sums =
        rowsAndChecksum(t, "orvo_tag") + rowsAndChecksum(t, "orvo_tag_access_point");
    const std::string notice = std::string("kavrel: orvo_tag (") + engine +
                               "), orvo_tag_access_point (" + engine +
                               ") cannot roll back (its storage engine is not transactional): a "
                               "placemark's removals and assignments are not atomic there, and a "
                               "placemark that fails part way keeps the changes made before the "
                               "failure.\n";
    test::ToolRun dry = apply(kml, {"-dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.out;
    EXPECT_EQ(dry.err, notice);
    EXPECT_NE(dry.out.find("Assignments removed: 1, added: 3\n"), std::string::npos) << dry.out;
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(rowsAndChecksum(t, "orvo_tag") + rowsAndChecksum(t, "orvo_tag_access_point"), sums);

    // The fixture's dry run before it is compared with it.
    test::ToolRun real = apply(kml);
    EXPECT_EQ(real.status, 0) << real.out << real.err;
    EXPECT_EQ(real.err, notice);
    EXPECT_EQ(tagCount("P1"), 1);
  }
}

// Triggers on the assignment table that write to a table that cannot roll
// back: a dry run fires none of them, so that table stays as it was.
TEST_F(OperatorTest, DryRunFiresNoTrigger) {
  Ids all = grid(4);
  t.exec(
      "CREATE TABLE audit (tag_id BIGINT, access_point_id BIGINT, what CHAR(1)) ENGINE = MyISAM");
  t.exec(
      "CREATE TRIGGER audit_insert AFTER INSERT ON orvo_tag_access_point FOR EACH ROW "
      "INSERT INTO audit VALUES (NEW.tag_id, NEW.access_point_id, 'i')");
  t.exec(
      "CREATE TRIGGER audit_delete AFTER DELETE ON orvo_tag_access_point FOR EACH ROW "
      "INSERT INTO audit VALUES (OLD.tag_id, OLD.access_point_id, 'd')");
  t.exec(
      "CREATE TRIGGER audit_tag AFTER INSERT ON orvo_tag FOR EACH ROW "
      "INSERT INTO audit VALUES (NEW.tag_id, 0, 't')");
  t.assign(t.addTag("Old RNO"), all[5]);  // (1, 1), inside P1
  t.exec("DELETE FROM audit");
  const std::string kml = kmlDoc(
      group("Folder", "R RNO", group("Folder", "A ANO", placemark("P1", 0.5, 0.5, 1.5, 1.5))));
  const std::string sums = rowsAndChecksum(t, "audit");
  test::ToolRun dry = apply(kml, {"-dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_EQ(dry.err, "");
  EXPECT_NE(dry.out.find("Assignments removed: 1, added: 3\n"), std::string::npos) << dry.out;
  EXPECT_EQ(rowsAndChecksum(t, "audit"), sums);
  EXPECT_EQ(t.count("audit"), 0);
  // It says which writes would fire them, and that it cannot tell what
  // they would do.
  for (const char* said :
       {"R RNO) cannot be predicted: the table orvo_tag has the trigger audit_tag (AFTER INSERT), "
        "which a dry run does not fire\n",
        "P1) cannot be predicted: the table orvo_tag_access_point has the trigger audit_delete "
        "(AFTER DELETE), which a dry run does not fire; the table orvo_tag_access_point has the "
        "trigger audit_insert (AFTER INSERT), which a dry run does not fire\n"}) {
    EXPECT_NE(dry.out.find(said), std::string::npos) << said << dry.out;
  }

  test::ToolRun real = apply(kml);
  EXPECT_EQ(real.status, 0) << real.out;
  // Three tags, one removal, three assignments.
  EXPECT_EQ(t.count("audit"), 7);
}

// What only the real writes meet: an id the assignment table's columns
// cannot hold, a name the tag column's character set cannot hold (both
// found out by the dry run where the real run fails), a trigger that
// refuses, a foreign key to another table, a check constraint (which the
// dry run says it cannot predict, naming the region or placemark). The
// fixture's dry run before each real run is held to that.
TEST_F(OperatorTest, DryRunForeseesOrNamesWhatOnlyTheWritesMeet) {
  grid(3);
  struct Case {
    const char* name;
    std::vector<std::string> setUp;
    std::vector<std::string> undo;
    std::string placemark;
    /// What the dry run says (it fails with it, or says it of one line).
    std::string said;
  };
  const Case kCases[] = {
      {"a tag id above the assignment column's type",
       {"ALTER TABLE orvo_tag_access_point MODIFY tag_id INT NOT NULL",
        "ALTER TABLE orvo_tag AUTO_INCREMENT = 3000000000"},
       {"ALTER TABLE orvo_tag_access_point MODIFY tag_id BIGINT NOT NULL"},
       "P1",
       "Error [assigning tag (new) would fail: its id would be 3000000000, above the largest the "
       "column orvo_tag_access_point.tag_id holds (2147483647)]\n"},
      {"an access point id above the assignment column's type",
       {"ALTER TABLE orvo_tag_access_point MODIFY access_point_id SMALLINT UNSIGNED NOT NULL",
        "INSERT INTO orvo_access_point (access_point_id, access_point_location) "
        "VALUES (70000, POINT(1.2, 1.2))"},
       {"DELETE FROM orvo_access_point WHERE access_point_id = 70000",
        "ALTER TABLE orvo_tag_access_point MODIFY access_point_id BIGINT NOT NULL"},
       "P1",
       "Error [assigning tag (new) would fail: the access point 70000 has an id above the largest "
       "the column orvo_tag_access_point.access_point_id holds (65535)]\n"},
      {"a name the tag column's character set cannot hold",
       {"ALTER TABLE orvo_tag MODIFY tag_name VARCHAR(255) CHARACTER SET latin1 NOT NULL"},
       {"ALTER TABLE orvo_tag MODIFY tag_name VARCHAR(255) CHARACTER SET utf8mb4 NOT NULL"},
       "Yard \xf0\x9f\x8c\xb3",
       "Error [Illegal mix of collations"},
      {"a column of the tag table the insert gives no value",
       {"ALTER TABLE orvo_tag ADD COLUMN owner INT NOT NULL"},
       {"ALTER TABLE orvo_tag DROP COLUMN owner"},
       "P1",
       "Error [the tag \"R RNO\" would not be created: the column orvo_tag.owner has no default "
       "and the insert gives it no value]\n"},
      {"a colour column too small for the colour",
       {"ALTER TABLE orvo_tag MODIFY tag_colour SMALLINT NOT NULL DEFAULT 0"},
       {"ALTER TABLE orvo_tag MODIFY tag_colour INT NOT NULL DEFAULT 0"},
       "P1",
       "Error [the tag \"R RNO\" would not be created: the column orvo_tag.tag_colour (smallint) "
       "cannot hold the value \"1309699\" the insert gives it]\n"},
      {"a trigger that refuses assignments",
       {"CREATE TRIGGER refuse BEFORE INSERT ON orvo_tag_access_point FOR EACH ROW "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'closed'"},
       {"DROP TRIGGER refuse"},
       "P1",
       "P1) cannot be predicted: the table orvo_tag_access_point has the trigger refuse (BEFORE "
       "INSERT), which a dry run does not fire\n"},
      {"a trigger that refuses tags",
       {"CREATE TRIGGER refuse BEFORE INSERT ON orvo_tag FOR EACH ROW "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'closed'"},
       {"DROP TRIGGER refuse"},
       "P1",
       "R RNO) cannot be predicted: the table orvo_tag has the trigger refuse (BEFORE INSERT), "
       "which a dry run does not fire\n"},
      {"a foreign key to another table",
       {"CREATE TABLE orvo_zone (id BIGINT PRIMARY KEY) ENGINE = InnoDB",
        "ALTER TABLE orvo_tag_access_point ADD CONSTRAINT in_zone FOREIGN KEY (access_point_id) "
        "REFERENCES orvo_zone (id)"},
       {"ALTER TABLE orvo_tag_access_point DROP FOREIGN KEY in_zone", "DROP TABLE orvo_zone"},
       "P1",
       "P1) cannot be predicted: the table orvo_tag_access_point has the foreign key in_zone "
       "(orvo_tag_access_point.access_point_id -> orvo_zone.id), which a dry run does not "
       "check\n"},
      {"a check constraint",
       {"ALTER TABLE orvo_tag_access_point ADD CONSTRAINT few CHECK (access_point_id < 3)"},
       {"ALTER TABLE orvo_tag_access_point DROP CONSTRAINT few"},
       "P1",
       "P1) cannot be predicted: the table orvo_tag_access_point has the check constraint few, "
       "which a dry run does not check\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : c.setUp) {
      t.exec(sql);
    }
    const std::string kml = kmlDoc(group(
        "Folder", "R RNO", group("Folder", "A ANO", placemark(c.placemark, 0.5, 0.5, 1.5, 1.5))));
    const test::ToolRun real = apply(kml);
    EXPECT_EQ(real.status, 1) << real.out << real.err;
    EXPECT_NE(lastPreview.run.out.find(c.said), std::string::npos) << lastPreview.run.out;
    for (const std::string& sql : c.undo) {
      t.exec(sql);
    }
    t.exec("DELETE FROM orvo_tag_access_point");
    t.exec("DELETE FROM orvo_tag");
    t.exec("ALTER TABLE orvo_tag AUTO_INCREMENT = 1");
  }
}

}  // namespace
}  // namespace kavrel
