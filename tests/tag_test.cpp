// Tag lookup and creation, and the assignment and removal of tags on the
// access points inside a polygon, on the private test server.
#include "store/tag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

#include "apply/placemark.h"
#include "apply/server_run.h"
#include "kml/base.h"
#include "support/apply_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Takes from `accessPoints` every tag whose name matches `pattern`, as a
// placemark's removals do: the assignments found, then exactly those
// deleted. Returns the number deleted, or -1 and the error.
Result<std::int64_t> removeMatching(Connection& db, const std::vector<std::int64_t>& accessPoints,
                                    std::string_view pattern, NameMatch match) {
  const TagPattern patterns[] = {{std::string(pattern), match}};
  auto [found, err] = assignmentsMatching(db, accessPoints, patterns);
  if (err) {
    return {-1, err};
  }
  return deleteAssignments(db, found[0]);
}

TEST(TagTest, OtherTagsLeaveOutRegionAndAreaNames) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  auto [empty, emptyErr] = readOtherTags(t.db());
  EXPECT_FALSE(emptyErr);
  EXPECT_TRUE(empty.empty());

  std::int64_t plain = t.addTag("Front door");
  t.addTag("North RNO");
  t.addTag("PIANO HALL");
  std::int64_t zone = t.addTag("Zone 4");
  auto [ids, err] = readOtherTags(t.db());
  EXPECT_FALSE(err);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{plain, zone}));
}

TEST(TagTest, FindOrCreateTagCreatesOnceWithItsColumns) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  auto [id, err] = findOrCreateTag(t.db(), " Block 7 ", userId);
  ASSERT_FALSE(err) << err->message;
  EXPECT_GT(id, 0);
  auto [again, againErr] = findOrCreateTag(t.db(), " Block 7 ", userId);
  EXPECT_FALSE(againErr);
  EXPECT_EQ(again, id);
  EXPECT_EQ(t.count("orvo_tag"), 1);

  auto [row, rowErr] = t.admin().queryText(
      "SELECT CONCAT_WS('|', tag_name, tag_colour, tag_description, last_changed_by, "
      "TIMESTAMPDIFF(SECOND, last_changed_on, now()) < 60) FROM orvo_tag WHERE tag_id = ?",
      {id});
  ASSERT_FALSE(rowErr);
  EXPECT_EQ(*row, " Block 7 |1309699|KML auto tag|d0ae3b9f-28e3-4a33-81b9-83849bc17623|1");

  auto [emptyName, emptyErr] = findOrCreateTag(t.db(), "", userId);
  EXPECT_FALSE(emptyErr);
  EXPECT_GT(emptyName, id);
}

TEST(TagTest, StoredTagWithoutPositiveIdCountsAsMissing) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  t.exec("INSERT INTO orvo_tag (tag_id, tag_name) VALUES (-5, 'Ghost')");
  auto [id, err] = findOrCreateTag(t.db(), "Ghost", userId);
  ASSERT_FALSE(err);
  EXPECT_GT(id, 0);
  EXPECT_EQ(t.count("orvo_tag"), 2);
}

// A failed lookup must not be mistaken for a missing tag: that would insert
// a second tag of the same name on a connection that is failing.
TEST(TagTest, FailedLookupIsAnErrorAndInsertsNothing) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  t.addTag("Block 7");
  // A login that may insert tags but not read them: every lookup fails.
  const std::string user = "'ins_" + t.name() + "'@'127.0.0.1'";
  t.exec("CREATE USER " + user + " IDENTIFIED BY 'pw'");
  t.exec("GRANT INSERT ON " + t.name() + ".orvo_tag TO " + user);
  auto [limited, openErr] =
      Connection::open(test::testServerAddress(t.name()), "ins_" + t.name(), "pw");
  ASSERT_FALSE(openErr) << openErr->message;
  ASSERT_TRUE(limited.isOpen());

  auto [lookup, lookupErr] = findTagId(limited, "Block 7");
  ASSERT_TRUE(lookupErr);
  EXPECT_NE(lookupErr->message.find("SELECT command denied"), std::string::npos)
      << lookupErr->message;
  EXPECT_EQ(lookup, 0);

  auto [id, err] = findOrCreateTag(limited, "Block 7", userId);
  ASSERT_TRUE(err);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(t.count("orvo_tag"), 1);
  t.exec("DROP USER " + user);
}

// Region and area tags are recognised by "RNO" and "ANO" in capitals, as
// the folders are; under the case-insensitive collations that servers use
// by default, a plain LIKE would also take "Piano room" for an area tag and
// strip it from every access point. Each character set and collation a
// real tag table may have.
TEST(TagTest, RegionAndAreaPatternsAreCaseSensitiveUnderEveryCollation) {
  const char* kTableCharsets[] = {
      "utf8mb4 COLLATE utf8mb4_general_ci", "utf8mb4 COLLATE utf8mb4_unicode_ci",
      "utf8mb4 COLLATE utf8mb4_bin",        "utf8mb3 COLLATE utf8mb3_general_ci",
      "latin1 COLLATE latin1_swedish_ci",
  };
  for (const char* charset : kTableCharsets) {
    SCOPED_TRACE(charset);
    test::TestDb t;
    ASSERT_TRUE(t.ok());
    t.exec(std::string("ALTER TABLE orvo_tag CONVERT TO CHARACTER SET ") + charset);
    std::int64_t ap = t.addAccessPoint(1, 1);
    std::int64_t region = t.addTag("North RNO");
    std::int64_t area = t.addTag("\xC3\x81rea ANO");  // "Área ANO"
    std::vector<std::int64_t> foreign = {t.addTag("Piano room"), t.addTag("Governor office"),
                                         t.addTag("canoe club"), t.addTag("Mono rnoano")};
    for (std::int64_t tag : {region, area}) {
      t.assign(tag, ap);
    }
    for (std::int64_t tag : foreign) {
      t.assign(tag, ap);
    }

    auto [others, othersErr] = readOtherTags(t.db());
    ASSERT_FALSE(othersErr) << othersErr->message;
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, foreign);

    auto [rno, rnoErr] = removeMatching(t.db(), {ap}, "%RNO%", NameMatch::kCaseSensitive);
    ASSERT_FALSE(rnoErr) << rnoErr->message;
    EXPECT_EQ(rno, 1);
    auto [ano, anoErr] = removeMatching(t.db(), {ap}, "%ANO%", NameMatch::kCaseSensitive);
    ASSERT_FALSE(anoErr) << anoErr->message;
    EXPECT_EQ(ano, 1);
    Pairs kept;
    for (std::int64_t tag : foreign) {
      kept.emplace_back(tag, ap);
    }
    EXPECT_EQ(t.assignments(), kept);
  }
}

// The placemark's own tag is removed by the comparison its lookup used:
// under a case-insensitive collation "block 7" found the tag "Block 7", so
// the removal by that name must take it too.
TEST(TagTest, OwnTagRemovalComparesAsTheLookup) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::int64_t ap = t.addAccessPoint(1, 1);
  std::int64_t own = t.addTag("Block 7");
  t.assign(own, ap);
  auto [found, findErr] = findTagId(t.db(), "block 7");
  ASSERT_FALSE(findErr);
  EXPECT_EQ(found, own);
  auto [removed, err] = removeMatching(t.db(), {ap}, "block 7", NameMatch::kEqual);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(removed, 1);
}

// The three removals read their assignments in one pass: each assignment
// goes to the first pattern its tag matches, as if the removals ran one
// after the other, and the id lists are padded, which must neither repeat
// nor lose a row. The deletes name exactly those pairs, in short statements
// also padded; a pair that went meanwhile is not counted.
TEST(TagTest, RemovalsReadOnceAndDeleteExactlyWhatEachPatternTakes) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::vector<std::int64_t> aps;
  for (int i = 0; i < 5; ++i) {
    aps.push_back(t.addAccessPoint(i, i));
  }
  std::int64_t outside = t.addAccessPoint(9, 9);
  std::int64_t region = t.addTag("North RNO");
  std::int64_t area = t.addTag("Lake ANO");
  std::int64_t both = t.addTag("RNO and ANO");
  std::int64_t own = t.addTag("Block_7");
  std::int64_t lookalike = t.addTag("Block 7");  // "_" is not a wildcard here
  std::int64_t foreign = t.addTag("Piano room");
  for (std::int64_t tag : {region, area, both, own, lookalike, foreign}) {
    for (std::int64_t ap : {aps[0], aps[2], aps[4], outside}) {
      t.assign(tag, ap);
    }
  }
  const TagPattern patterns[] = {{"%RNO%", NameMatch::kCaseSensitive},
                                 {"%ANO%", NameMatch::kCaseSensitive},
                                 {"block_7", NameMatch::kEqual}};
  // Five ids: a list padded to eight.
  auto [found, err] = assignmentsMatching(t.db(), aps, patterns);
  ASSERT_FALSE(err) << err->message;
  ASSERT_EQ(found.size(), 3u);
  auto sorted = [](std::vector<Assignment> list) {
    std::sort(list.begin(), list.end(), [](const Assignment& a, const Assignment& b) {
      return std::tie(a.tagId, a.accessPoint) < std::tie(b.tagId, b.accessPoint);
    });
    return list;
  };
  auto pairsOf = [&](std::initializer_list<std::int64_t> tags) {
    std::vector<Assignment> list;
    for (std::int64_t tag : tags) {
      for (std::int64_t ap : {aps[0], aps[2], aps[4]}) {
        list.push_back({tag, ap});
      }
    }
    return sorted(list);
  };
  EXPECT_EQ(sorted(found[0]), pairsOf({region, both}));
  EXPECT_EQ(sorted(found[1]), pairsOf({area}));
  EXPECT_EQ(sorted(found[2]), pairsOf({own}));

  t.exec("DELETE FROM orvo_tag_access_point WHERE tag_id = " + std::to_string(region) +
         " AND access_point_id = " + std::to_string(aps[2]));
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto [removed, deleteErr] = deleteAssignments(t.db(), found[i]);
    ASSERT_FALSE(deleteErr) << deleteErr->message;
    EXPECT_EQ(removed, i == 0 ? 5 : 3) << "pattern " << i;
  }
  Pairs left = t.assignments();
  Pairs expected;
  for (std::int64_t tag : {region, area, both, own, lookalike, foreign}) {
    expected.emplace_back(tag, outside);
    if (tag == lookalike || tag == foreign) {
      for (std::int64_t ap : {aps[0], aps[2], aps[4]}) {
        expected.emplace_back(tag, ap);
      }
    }
  }
  std::sort(expected.begin(), expected.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
}

// Many pairs: several deletes, the last one padded; every row goes once.
TEST(TagTest, LongRemovalDeletesEveryPairOnce) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::int64_t region = t.addTag("North RNO");
  std::vector<std::int64_t> aps;
  std::string values;
  for (int i = 0; i < 203; ++i) {
    aps.push_back(t.addAccessPoint(i, 0));
    values += (i ? ",(" : "(") + std::to_string(region) + "," + std::to_string(aps.back()) + ")";
  }
  t.exec("INSERT INTO orvo_tag_access_point (tag_id, access_point_id) VALUES " + values);
  auto [removed, err] = removeMatching(t.db(), aps, "%RNO%", NameMatch::kCaseSensitive);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(removed, 203);
  EXPECT_TRUE(t.assignments().empty());
}

// Deletes go through the primary key only where it is the (tag, access
// point) pair; a table keyed otherwise keeps the server's own choice. On
// every layout exactly the named pairs go.
TEST(TagTest, DeletesUseThePrimaryKeyOnlyWhereItIsThePair) {
  struct Layout {
    const char* name;
    const char* alter;  // empty: the tests' own schema
    PairLookup expected;
  };
  const Layout kLayouts[] = {
      {"primary key (tag_id, access_point_id)", "", PairLookup::kPrimaryKey},
      {"primary key (access_point_id, tag_id)",
       "DROP PRIMARY KEY, ADD PRIMARY KEY (access_point_id, tag_id)", PairLookup::kPrimaryKey},
      {"surrogate primary key, unique pair",
       "DROP PRIMARY KEY, ADD COLUMN id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY FIRST, "
       "ADD UNIQUE KEY pair (tag_id, access_point_id)",
       PairLookup::kServerChooses},
      {"unique pair, no primary key",
       "DROP PRIMARY KEY, ADD UNIQUE KEY pair (tag_id, access_point_id)",
       PairLookup::kServerChooses},
  };
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    test::TestDb t;
    ASSERT_TRUE(t.ok());
    if (*layout.alter != '\0') {
      t.exec(std::string("ALTER TABLE orvo_tag_access_point ") + layout.alter);
    }
    auto [lookup, err] = howToFindAssignments(t.db());
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(lookup, layout.expected);

    std::int64_t a = t.addAccessPoint(1, 1);
    std::int64_t b = t.addAccessPoint(2, 2);
    std::int64_t x = t.addTag("X RNO");
    std::int64_t y = t.addTag("Y ANO");
    for (std::int64_t tag : {x, y}) {
      t.assign(tag, a);
      t.assign(tag, b);
    }
    const Assignment named[] = {{x, a}, {y, b}, {x, b}};
    auto [removed, deleteErr] = deleteAssignments(t.db(), named, lookup);
    ASSERT_FALSE(deleteErr) << deleteErr->message;
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(t.assignments(), (Pairs{{y, a}}));
  }
}

// INSERT IGNORE skips duplicates, which is wanted, but it also turns every
// other error into a warning: a tag id too large for the column would be
// stored as another id. Such an assignment fails instead.
TEST(TagTest, AssignmentWarningsOtherThanDuplicatesAreErrors) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::int64_t a = t.addAccessPoint(1, 1);
  std::int64_t b = t.addAccessPoint(2, 2);
  std::int64_t tag = t.addTag("T");
  t.assign(tag, a);

  // Duplicates alone: skipped, not counted, no error.
  auto [count, err] = assignTag(t.db(), {a, b}, tag);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(count, 1);

  t.exec("ALTER TABLE orvo_tag_access_point MODIFY tag_id INT NOT NULL");
  const std::int64_t tooLarge = (std::int64_t{1} << 31) + 5;
  auto before = t.assignments();
  auto [ids, idsErr] = assignTag(t.db(), {a, b}, tooLarge);
  ASSERT_TRUE(idsErr);
  EXPECT_EQ(ids, -1);
  EXPECT_NE(idsErr->message.find("1264"), std::string::npos) << idsErr->message;
  // The rows the server did store (under another id) are the caller's to
  // roll back; here, outside a transaction, they show why this matters.
  EXPECT_NE(t.assignments(), before);
}

// A tag insert that raises any warning fails, and leaves no row: under a
// non-strict sql_mode the server would store a name longer than tag_name
// cut short, the next run would not find it by its full name and would
// create another. The message names the column's limit.
TEST(TagTest, TagInsertThatWarnsFailsAndStoresNothing) {
  // 80 characters, 2 bytes each: over VARCHAR(64) in characters, not only
  // in bytes.
  std::string longName;
  for (int i = 0; i < 80; ++i) {
    longName += "\xC3\x81";  // "Á"
  }
  const std::string fits = longName.substr(0, 128);  // 64 characters
  struct Case {
    const char* label;
    const char* sqlMode;
    const char* alter;
    std::string name;
    std::vector<std::string> expected;  // parts of the message; none: created
  };
  const Case kCases[] = {
      {"non-strict, name over VARCHAR(64)",
       "",
       "MODIFY tag_name VARCHAR(64) NOT NULL",
       longName,
       {"was not created", "Warning 1265", "tag_name holds at most 64 characters",
        "the name has 80"}},
      {"strict, name over VARCHAR(64)",
       "STRICT_ALL_TABLES",
       "MODIFY tag_name VARCHAR(64) NOT NULL",
       longName,
       {"was not created", "Data too long", "tag_name holds at most 64 characters"}},
      {"non-strict, colour out of range",
       "",
       "MODIFY tag_colour SMALLINT NOT NULL",
       "Hall",
       {"was not created", "Warning 1264", "tag_colour"}},
      {"non-strict, name of exactly 64 characters",
       "",
       "MODIFY tag_name VARCHAR(64) NOT NULL",
       fits,
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    test::TestDb t;
    ASSERT_TRUE(t.ok());
    t.exec(std::string("ALTER TABLE orvo_tag ") + c.alter);
    ASSERT_FALSE(t.db().run(std::string("SET SESSION sql_mode = '") + c.sqlMode + "'"));
    // Twice: a second run must neither find a cut tag nor make one.
    for (int run = 0; run < 2; ++run) {
      auto [id, err] = findOrCreateTag(t.db(), c.name, userId);
      if (c.expected.empty()) {
        ASSERT_FALSE(err) << err->message;
        EXPECT_GT(id, 0);
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(id, 0);
      for (const std::string& part : c.expected) {
        EXPECT_NE(err->message.find(part), std::string::npos) << err->message;
      }
      if (std::string(c.label).find("colour") != std::string::npos) {
        EXPECT_EQ(err->message.find("holds at most"), std::string::npos) << err->message;
      }
      EXPECT_FALSE(t.db().inTransaction());
    }
    EXPECT_EQ(t.count("orvo_tag"), c.expected.empty() ? 1 : 0);
  }

  // Inside the caller's transaction (a dry run) no transaction of its own
  // is started, which would commit the caller's: its rollback takes back
  // everything.
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  t.exec("ALTER TABLE orvo_tag MODIFY tag_name VARCHAR(64) NOT NULL");
  ASSERT_FALSE(t.db().run("SET SESSION sql_mode = ''"));
  ASSERT_FALSE(t.db().run("START TRANSACTION"));
  auto [created, createErr] = findOrCreateTag(t.db(), "Hall", userId);
  ASSERT_FALSE(createErr) << createErr->message;
  auto [cut, cutErr] = findOrCreateTag(t.db(), longName, userId);
  ASSERT_TRUE(cutErr);
  EXPECT_TRUE(t.db().inTransaction());
  ASSERT_FALSE(t.db().run("ROLLBACK"));
  EXPECT_EQ(t.count("orvo_tag"), 0);
}

// Every pair that exists already is a skipped duplicate and a warning; the
// server must keep them all for the assignment to tell them from other
// warnings (it keeps 64 unless told otherwise).
TEST(TagTest, HundredExistingPairsInOneBatchAreSkipped) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  t.exec(
      "INSERT INTO orvo_access_point (access_point_location) "
      "SELECT POINT(1 + seq / 1000.0, 1) FROM " +
      test::sequence(120));
  std::int64_t tag = t.addTag("Hall ANO");
  t.exec("INSERT INTO orvo_tag_access_point (tag_id, access_point_id) SELECT " +
         std::to_string(tag) + ", access_point_id FROM orvo_access_point LIMIT 100");
  auto [ids, idsErr] = t.admin().queryInts("SELECT access_point_id FROM orvo_access_point");
  ASSERT_FALSE(idsErr);
  ASSERT_EQ(ids.size(), 120u);
  auto [count, err] = assignTag(t.db(), ids, tag);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(count, 20);
  EXPECT_EQ(t.count("orvo_tag_access_point"), 120);
}

// The placemark's own tag is removed by the comparison its lookup used,
// "=": under the PAD SPACE collations of MariaDB "Block 7 " finds the tag
// "Block 7", so its removal must take that tag too, and a name that the
// lookup does not find removes nothing. MySQL's default collation of
// utf8mb4 (utf8mb4_0900_ai_ci) is NO PAD: there trailing blanks find nothing.
TEST(TagTest, OwnTagRemovalTakesExactlyWhatTheLookupFinds) {
  struct Case {
    const char* probe;
    bool found;
    bool trailingBlanks = false;  // found only under a PAD SPACE collation
  };
  const Case kCases[] = {
      {"Block 7", true},          {"block 7", true},    {"Block 7 ", true, true},
      {"Block 7   ", true, true}, {"Block 7\t", false}, {" Block 7", false},
      {"Block_7", false},         {"Block%", false},    {"Block 7x", false},
      {"Block 7 \t", false},
  };
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  const bool padSpace = t.db().isMariaDb();
  std::int64_t ap = t.addAccessPoint(1, 1);
  std::int64_t own = t.addTag("Block 7");
  std::int64_t lookalike = t.addTag("Block 70");
  t.assign(lookalike, ap);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("\"") + c.probe + "\"");
    const bool found = c.found && (padSpace || !c.trailingBlanks);
    auto [id, lookupErr] = findTagId(t.db(), c.probe);
    ASSERT_FALSE(lookupErr);
    EXPECT_EQ(id == own, found);
    EXPECT_EQ(id == 0, !found);

    t.assign(own, ap);
    auto [removed, err] = removeMatching(t.db(), {ap}, c.probe, NameMatch::kEqual);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(removed, found ? 1 : 0);
    t.exec("DELETE FROM orvo_tag_access_point WHERE tag_id = " + std::to_string(own));
  }
  EXPECT_EQ(t.assignments(), (Pairs{{lookalike, ap}}));
}

kml::Placemark square(const std::string& name, double x0, double y0, double x1, double y1) {
  auto p = [](double x, double y) { return std::to_string(x) + "," + std::to_string(y) + ",0 "; };
  kml::Placemark pm;
  pm.Name = name;
  pm.Polygon.OuterBoundary.LinearRing.Coordinates =
      p(x0, y0) + p(x1, y0) + p(x1, y1) + p(x0, y1) + p(x0, y0);
  return pm;
}

// Whole placemarks: one named like its area (its own tag is the area's, so
// its last assignment skips every pair) over more than 64 access points,
// and one whose name differs from its tag's by trailing blanks.
TEST(TagTest, PlacemarksNamedLikeTheirAreaOrTagWithTrailingBlanks) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  t.exec(
      "INSERT INTO orvo_access_point (access_point_location) "
      "SELECT POINT(1 + (seq MOD 10), 1 + (seq DIV 10)) FROM " +
      test::sequence(100));
  std::int64_t region = t.addTag("R RNO");
  std::int64_t area = t.addTag("Hall ANO");
  std::int64_t block = t.addTag("Block 7");
  std::int64_t corner = t.addAccessPoint(20, 20);
  t.assign(block, corner);

  ::testing::internal::CaptureStdout();
  RunOutput output;
  RunStanding standing;
  ServerRun server;
  RunContext run{t.db(), output, standing, server};
  ASSERT_FALSE(applyPlacemarks(run, "Hall ANO", area, "R RNO", region,
                               {square("Hall ANO", 0.5, 0.5, 10.5, 10.5),
                                square("Block 7 ", 19.5, 19.5, 20.5, 20.5)})
                   .err);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Hall ANO) Locks tagged with region 100\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Hall ANO) Locks tagged with area 0\n"), std::string::npos) << out;
  EXPECT_EQ(t.accessPointsTagged("Hall ANO").size(), 101u);
  EXPECT_NE(out.find("Block 7 ) Locks tagged with area 1\n"), std::string::npos) << out;
  if (!t.db().isMariaDb()) {
    // MySQL's default collation is NO PAD: "Block 7 " is a tag of its own.
    EXPECT_EQ(t.count("orvo_tag"), 4);
    EXPECT_EQ(t.accessPointsTagged("Block 7 "), (std::vector<std::int64_t>{corner}));
    return;
  }
  // "Block 7 " found the tag "Block 7": its assignment was removed and
  // given again (a removal by another comparison would leave it, and the
  // assignment would then count 0), and no second tag was made.
  EXPECT_EQ(t.count("orvo_tag"), 3);
  EXPECT_EQ(t.accessPointsTagged("Block 7"), (std::vector<std::int64_t>{corner}));
}

// Three sessions: the tool applies a placemark over `inside` (in id
// order), whose earlier region tag `oldRegion` it removes, while `blocker`
// holds a row lock on the last of those assignments, so that the tool
// waits inside its removals with the others behind it;
// meanwhile `writer` gives the region tag `lateRegion` to every access
// point inside and commits. Once the blocker lets go, the tool must have
// removed the late tag too, or the writer must have waited for it. Returns
// how many of the writer's assignments were refused after a lock wait.
int applyWhileAnotherWriterAssigns(Connection& tool, Connection& blocker, Connection& writer,
                                   Connection& watcher, const std::vector<std::int64_t>& inside,
                                   std::int64_t oldRegion, std::int64_t lateRegion) {
  auto [toolId, idErr] = tool.queryFirstInt("SELECT CONNECTION_ID()");
  EXPECT_FALSE(idErr);
  EXPECT_FALSE(blocker.run("START TRANSACTION"));
  auto [held, heldErr] = blocker.queryInts(
      "SELECT tag_id FROM orvo_tag_access_point WHERE tag_id = ? AND access_point_id = ? "
      "FOR UPDATE",
      {oldRegion, inside.back()});
  EXPECT_FALSE(heldErr);
  EXPECT_EQ(held.size(), 1u);

  auto [area, areaErr] = tool.queryFirstInt("SELECT tag_id FROM orvo_tag WHERE tag_name = 'A ANO'");
  auto [region, regionErr] =
      tool.queryFirstInt("SELECT tag_id FROM orvo_tag WHERE tag_name = 'R RNO'");
  EXPECT_TRUE(area && region);
  std::thread applying([&] {
    RunOutput output;
    RunStanding standing;
    ServerRun server;
    RunContext run{tool, output, standing, server};
    EXPECT_FALSE(applyPlacemarks(run, "A ANO", area.value_or(0), "R RNO", region.value_or(0),
                                 {square("Sq", 0.5, 0.5, 2.5, 2.5)})
                     .err);
  });
  bool waiting = false;
  for (int i = 0; i < 400 && !waiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // A statement of the tool's that has run for half a second is waiting
    // for the lock. (The lock waits of a login without PROCESS do not show in
    // INNODB_TRX on every server.)
    auto [n, err] = watcher.queryFirstInt(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
        "WHERE ID = ? AND INFO IS NOT NULL AND TIME_MS > 500",
        {toolId.value_or(0)});
    EXPECT_FALSE(err);
    waiting = n.value_or(0) > 0;
  }
  EXPECT_TRUE(waiting) << "the tool never waited for the blocker's lock";

  int refused = 0;
  EXPECT_FALSE(writer.run("SET SESSION innodb_lock_wait_timeout = 1"));
  for (std::int64_t ap : inside) {
    auto [added, err] =
        writer.execute("INSERT INTO orvo_tag_access_point (tag_id, access_point_id) VALUES (?, ?)",
                       {lateRegion, ap});
    if (err) {
      EXPECT_EQ(err->code, 1205u) << err->message;
      ++refused;
    }
  }
  EXPECT_FALSE(blocker.run("ROLLBACK"));
  applying.join();
  return refused;
}

TEST(TagTest, PlacemarkRemovesARegionTagAssignedWhileItRuns) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::vector<std::int64_t> all;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      all.push_back(t.addAccessPoint(x, y));
    }
  }
  std::vector<std::int64_t> inside = {all[5], all[6], all[9], all[10]};
  std::int64_t oldRegion = t.addTag("Old RNO");
  std::int64_t lateRegion = t.addTag("Late RNO");
  t.addTag("R RNO");
  t.addTag("A ANO");
  for (std::int64_t ap : all) {
    t.assign(oldRegion, ap);
  }
  Connection blocker = test::connectTo(t.name());
  Connection writer = test::connectTo(t.name());
  ::testing::internal::CaptureStdout();
  int refused = applyWhileAnotherWriterAssigns(t.db(), blocker, writer, t.admin(), inside,
                                               oldRegion, lateRegion);
  // Failures inside were captured with the tool's output: show them.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(::testing::Test::HasFailure()) << out;
  EXPECT_NE(out.find("Sq) Locks tagged with area 4\n"), std::string::npos) << out;
  EXPECT_TRUE(t.accessPointsTagged("Late RNO").empty()) << refused << " refused";
  EXPECT_EQ(t.accessPointsTagged("R RNO"), inside);
  EXPECT_EQ(t.accessPointsTagged("Old RNO").size(), all.size() - inside.size());
}

// The removal read locks the assignments of its access points until the
// transaction ends, and nothing else: another writer cannot add a tag to
// those access points meanwhile, but may change tags and the assignments
// of other access points at once. A dry run's read locks nothing.
TEST(TagTest, RemovalReadLocksTheAssignmentsOfItsAccessPointsOnly) {
  for (RowLocks locks : {RowLocks::kLock, RowLocks::kNone}) {
    SCOPED_TRACE(locks == RowLocks::kLock ? "locking read" : "dry run's read");
    test::TestDb t;
    ASSERT_TRUE(t.ok());
    t.exec(
        "INSERT INTO orvo_access_point (access_point_location) "
        "SELECT POINT(seq, 0) FROM " +
        test::sequence(100));
    std::int64_t region = t.addTag("North RNO");
    std::int64_t other = t.addTag("Cleaning crew");
    t.exec("INSERT INTO orvo_tag_access_point (tag_id, access_point_id) SELECT " +
           std::to_string(region) + ", access_point_id FROM orvo_access_point");
    const std::vector<std::int64_t> read = {40, 41};
    const TagPattern patterns[] = {{"%RNO%", NameMatch::kCaseSensitive}};
    ASSERT_FALSE(t.db().run("START TRANSACTION"));
    auto [found, err] = assignmentsMatching(t.db(), read, patterns, locks);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(found[0], (std::vector<Assignment>{{region, 40}, {region, 41}}));

    Connection writer = test::connectTo(t.name());
    ASSERT_FALSE(writer.run("SET SESSION innodb_lock_wait_timeout = 1"));
    struct Change {
      const char* label;
      std::string sql;
      bool waits;  // after a locking read
    };
    const std::string tag = std::to_string(other);
    const Change kChanges[] = {
        {"a tag of one of its access points",
         "INSERT INTO orvo_tag_access_point (tag_id, access_point_id) VALUES (" + tag + ", 41)",
         true},
        {"an assignment it read", "DELETE FROM orvo_tag_access_point WHERE access_point_id = 40",
         true},
        {"the tag row",
         "UPDATE orvo_tag SET tag_colour = 7 WHERE tag_id = " + std::to_string(region), false},
        {"a tag of another access point",
         "INSERT INTO orvo_tag_access_point (tag_id, access_point_id) VALUES (" + tag + ", 90)",
         false},
        {"an assignment of another access point",
         "DELETE FROM orvo_tag_access_point WHERE access_point_id = 5", false},
    };
    for (const Change& c : kChanges) {
      SCOPED_TRACE(c.label);
      auto [outcome, changeErr] = writer.execute(c.sql);
      if (c.waits && locks == RowLocks::kLock) {
        ASSERT_TRUE(changeErr);
        EXPECT_EQ(changeErr->code, 1205u) << changeErr->message;
      } else {
        EXPECT_FALSE(changeErr) << changeErr->message;
      }
    }
    ASSERT_FALSE(t.db().run("ROLLBACK"));
  }
}

// A server that forces another character set on every session
// (init_connect), with READ COMMITTED and a non-strict sql_mode by
// default, for a login without SUPER (init_connect does not run for one
// with it): the region and area patterns still compare case-sensitively (a
// binary utf8mb4 collation on a latin1 value is error 1253), a placemark
// still removes a tag that another writer assigns while it runs, and a
// run whose placemark name is longer than tag_name ends on its tag, every
// time, without storing the name cut short.
TEST(TagTest, ServerInNonDefaultModes) {
  test::OwnServer own("start");
  ASSERT_TRUE(own.ok());
  const test::TestServer& s = own.server();
  auto address = [&](const std::string& schema) {
    DbAddress a;
    a.host = s.host;
    a.port = s.port;
    a.schema = schema;
    return a;
  };
  auto [admin, adminErr] = Connection::open(address(""), s.user, s.password);
  ASSERT_FALSE(adminErr) << adminErr->message;
  auto exec = [&](const std::string& sql) {
    auto err = admin.run(sql);
    EXPECT_FALSE(err) << err->message << "\n" << sql;
  };
  exec("CREATE DATABASE kt CHARACTER SET utf8mb4");
  exec("USE kt");
  for (const std::string& statement : test::schemaStatements()) {
    exec(statement);
  }
  exec("CREATE USER 'plain'@'127.0.0.1' IDENTIFIED BY 'pw'");
  exec("GRANT SELECT, INSERT, DELETE ON kt.* TO 'plain'@'127.0.0.1'");
  exec("SET GLOBAL init_connect = 'SET NAMES latin1'");
  exec("SET GLOBAL TRANSACTION ISOLATION LEVEL READ COMMITTED");
  exec(
      "INSERT INTO orvo_access_point (access_point_location) "
      "SELECT POINT(seq MOD 4, seq DIV 4) FROM " +
      test::sequence(16));
  exec(
      "INSERT INTO orvo_tag (tag_id, tag_name) VALUES (1, 'Old RNO'), (2, 'Late RNO'), "
      "(3, 'R RNO'), (4, 'A ANO'), (5, 'Piano room'), (6, 'Governor office')");
  exec("INSERT INTO orvo_tag_access_point SELECT 1, access_point_id FROM orvo_access_point");
  exec("INSERT INTO orvo_tag_access_point SELECT 5, access_point_id FROM orvo_access_point");

  auto [tool, toolErr] = Connection::open(address("kt"), "plain", "pw");
  ASSERT_FALSE(toolErr) << toolErr->message;
  // The server's init_connect set latin1; the tool's session talks utf8mb4
  // again, so a name outside ASCII is stored as written.
  auto [names, namesErr] = tool.queryText("SELECT @@character_set_connection");
  ASSERT_FALSE(namesErr);
  EXPECT_EQ(names, std::optional<std::string>("utf8mb4"));
  auto [latin1Session, latin1Err] = admin.queryText("SELECT @@GLOBAL.init_connect");
  ASSERT_FALSE(latin1Err);
  EXPECT_EQ(latin1Session, std::optional<std::string>("SET NAMES latin1"));

  auto [others, othersErr] = readOtherTags(tool);
  ASSERT_FALSE(othersErr) << othersErr->message;
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<std::int64_t>{5, 6}));
  auto [removed, removeErr] = removeMatching(tool, {16}, "%ANO%", NameMatch::kCaseSensitive);
  ASSERT_FALSE(removeErr) << removeErr->message;
  EXPECT_EQ(removed, 0);

  auto [blocker, blockerErr] = Connection::open(address("kt"), s.user, s.password);
  auto [writer, writerErr] = Connection::open(address("kt"), s.user, s.password);
  ASSERT_FALSE(blockerErr || writerErr);
  ::testing::internal::CaptureStdout();
  const std::vector<std::int64_t> inside = {6, 7, 10, 11};
  int refused = applyWhileAnotherWriterAssigns(tool, blocker, writer, admin, inside, 1, 2);
  // Failures inside were captured with the tool's output: show them.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(::testing::Test::HasFailure()) << out;
  EXPECT_NE(out.find("Sq) Locks tagged with area 4\n"), std::string::npos) << out;
  auto [late, lateErr] =
      admin.queryInts("SELECT access_point_id FROM orvo_tag_access_point WHERE tag_id = 2");
  ASSERT_FALSE(lateErr);
  EXPECT_TRUE(late.empty()) << refused << " refused";
  auto [kept, keptErr] =
      admin.queryFirstInt("SELECT COUNT(*) FROM orvo_tag_access_point WHERE tag_id = 5");
  ASSERT_FALSE(keptErr);
  EXPECT_EQ(kept, std::optional<std::int64_t>(16));

  exec("SET GLOBAL sql_mode = ''");
  exec("ALTER TABLE orvo_tag MODIFY tag_name VARCHAR(64) NOT NULL");
  const std::string longName =
      "Block 7, the old grain store by the river, north wing, courtyard and gate";
  ASSERT_GT(longName.size(), 64u);
  test::TempDir dir;
  test::writeFile(
      dir.file("doc.kml"),
      test::kmlDoc(test::folder(
          "R RNO", test::folder("A ANO", test::placemark(longName, 0.5, 0.5, 2.5, 2.5)))));
  const std::vector<std::string> args = {"-source-db-url",
                                         "tcp(" + s.host + ":" + std::to_string(s.port) + ")/kt",
                                         "-source-db-username", "plain"};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    test::TempDir tmp;
    test::ToolRun result =
        test::runTool(args, dir.path(), {{"TMPDIR", tmp.path()}, {"MYSQL_PWD", "pw"}});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("Error [the tag \"" + longName +
                              "\" was not created: the server would store it changed (Warning "
                              "1265: Data truncated for column 'tag_name' at row 1); the column "
                              "tag_name holds at most 64 characters and the name has " +
                              std::to_string(longName.size()) + "]"),
              std::string::npos)
        << result.out;
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
      log = test::readFile(entry.path().string());
    }
    EXPECT_NE(log.find("A ANO - Created area tag: " + longName + " with id 0\n"), std::string::npos)
        << log;
  }
  auto [cut, cutErr] =
      admin.queryFirstInt("SELECT COUNT(*) FROM orvo_tag WHERE tag_name LIKE 'Block 7%'");
  ASSERT_FALSE(cutErr);
  EXPECT_EQ(cut, std::optional<std::int64_t>(0));
  auto [zurich, zurichErr] = findOrCreateTag(tool, "Z\xc3\xbcrich", userId);
  ASSERT_FALSE(zurichErr) << zurichErr->message;
  auto [stored, storedErr] = admin.queryText(
      "SELECT HEX(CONVERT(tag_name USING utf8mb4)) FROM kt.orvo_tag WHERE tag_id = ?", {zurich});
  ASSERT_FALSE(storedErr);
  EXPECT_EQ(stored, std::optional<std::string>("5AC3BC72696368"));
}

}  // namespace
}  // namespace kavrel
