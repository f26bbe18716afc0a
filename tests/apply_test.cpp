// Applying whole KML files with the built program against the private test
// server: the walk, boundaries with holes, tag removal and assignment, and
// faults raised by the server itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/apply_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/test_db.h"
#include "support/zip_maker.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int64_t>;

using test::folder;
using test::kmlDoc;
using test::placemark;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Reads both pipes to their end, whichever the child writes first.
void drain(int outFd, int errFd, test::ToolRun& run) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, 120000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      texts[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// Runs the program as ToolProcess does (stdin /dev/null, output to pipes,
// TMPDIR `tmpdir`), after `prepare` ran in the child: for a process
// started with closed descriptors or limits of its own.
test::ToolRun runPrepared(const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& tmpdir, const std::function<void()>& prepare) {
  std::vector<std::string> argv = {KAVREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) {
    pointers.push_back(arg.data());
  }
  pointers.push_back(nullptr);
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) {
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {null, out[0], out[1], err[0], err[1]}) {
      ::close(fd);
    }
    if (::chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    ::unsetenv("MYSQL_PWD");
    prepare();
    ::execv(pointers[0], pointers.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  test::ToolRun run;
  drain(out[0], err[0], run);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

class ApplyTest : public test::ApplyFixture {
 protected:
  // A login with only the privileges the tool needs: reading the three
  // tables, adding tags, adding and removing assignments.
  std::string plainUser() {
    const std::string user = "plain_" + t.name().substr(t.name().size() - 8);
    t.exec("CREATE USER IF NOT EXISTS '" + user + "'@'127.0.0.1' IDENTIFIED BY 'pw'");
    t.exec("GRANT SELECT ON " + t.name() + ".orvo_access_point TO '" + user + "'@'127.0.0.1'");
    t.exec("GRANT SELECT, INSERT ON " + t.name() + ".orvo_tag TO '" + user + "'@'127.0.0.1'");
    t.exec("GRANT SELECT, INSERT, DELETE ON " + t.name() + ".orvo_tag_access_point TO '" + user +
           "'@'127.0.0.1'");
    return user;
  }
};

TEST_F(ApplyTest, BlockSevenConsoleAndRunLog) {
  t.exec("INSERT INTO orvo_tag (tag_id, tag_name) VALUES (12, 'North RNO'), (15, 'Centre ANO')");
  t.exec("ALTER TABLE orvo_tag AUTO_INCREMENT = 31");
  // The block [0.5, 4.5] x [0.5, 8.75] holds 32 grid points and 8 more
  // between its top row and its edge: 40 access points inside.
  grid(10);
  for (int x = 1; x <= 4; ++x) {
    t.addAccessPoint(x + 0.25, 8.25);
    t.addAccessPoint(x + 0.25, 8.5);
  }
  std::string kml =
      kmlDoc(folder("North RNO", folder("Centre ANO", placemark("Block 7", 0.5, 0.5, 4.5, 8.75))));
  test::ToolRun run = apply(kml);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "Successfully Opened doc.kml\n"
            "Length 1\n"
            "\nRegion: North RNO\n"
            "\tArea: Centre ANO\n"
            "\n"
            "Placemark: Block 7\n"
            "Boundary block_7_main\n"
            "Block 7) Locks tagged with region 40\n"
            "Block 7) Locks tagged with region 40\n"
            "Block 7) Locks tagged with area 40\n");
  EXPECT_EQ(runLog(),
            "\nRegion: `North RNO`\n"
            "North RNO - Created RNO tag: North RNO with id 12\n"
            "Centre ANO - Created ANO tag: Centre ANO with id 15\n"
            "\n"
            "Placemark: Block 7\n"
            "Centre ANO - Created area tag: Block 7 with id 31\n"
            "Block 7 - OB `SET @`block_7_main` = ST_GEOMFROMTEXT(?)`\n"
            "Block 7) Centre ANO - Previously assigned RNO tags removed = 0\n"
            "Block 7) Centre ANO - Previously assigned ANO tags removed = 0\n"
            "Block 7) Block 7 - Previously assigned area tags removed = 0\n"
            "Block 7) North RNO - Tagged with RNO [12] = 40\n"
            "Block 7) Centre ANO - Tagged with ANO [15] = 40\n"
            "Block 7) Block 7 - Tagged with ANO [31] = 40\n");
  EXPECT_EQ(t.accessPointsTagged("Block 7").size(), 40u);
}

// A KMZ archive (here under the name doc.kml: the content decides) applies
// exactly as its main entry would, and the run log says which entry it read.
TEST_F(ApplyTest, KmzAppliesItsMainEntry) {
  grid(6);
  const std::string kml =
      kmlDoc(folder("North RNO", folder("Centre ANO", placemark("Block 7", 0.5, 0.5, 2.5, 2.5))));
  ASSERT_EQ(apply(kml).status, 0);
  // The second run of the file, as the archive's run must repeat it.
  test::ToolRun plain = apply(kml);
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  const std::string plainLog = runLog();
  const std::string archive =
      test::makeZip({{"images/", ""}, {"images/x.png", "\x89PNG"}, {"doc.kml", kml}});
  test::ToolRun zipped = apply(archive);
  ASSERT_EQ(zipped.status, 0) << zipped.out << zipped.err;
  EXPECT_EQ(zipped.out, plain.out);
  EXPECT_EQ(runLog(), "KMZ archive doc.kml: read its entry doc.kml\n" + plainLog);
  EXPECT_EQ(t.accessPointsTagged("Block 7").size(), 4u);

  test::ToolRun broken = apply(archive.substr(0, archive.size() - 10));
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.out.starts_with(
      "Successfully Opened doc.kml\nError [doc.kml: cannot read the KMZ archive: "))
      << broken.out;
}

TEST_F(ApplyTest, WalkOrderFoldersBeforeDocuments) {
  std::string ano13 = "<Document><name>ANO 13</name>" +
                      folder("Block", placemark("P3", 20, 20, 21, 21)) + "</Document>\n";
  // ANO 13 stands before Zone 1 in the file but is a Document: walked after.
  std::string rno = "<Folder><name>RNO North</name>\n" + ano13 +
                    folder("Zone 1", folder("ANO 12", placemark("P1", 20, 20, 21, 21) +
                                                          placemark("P2", 20, 20, 21, 21))) +
                    "</Folder>\n";
  std::string kml =
      kmlDoc(folder("Network", rno + folder("rno lower", "") + placemark("Stray", 20, 20, 21, 21)));
  test::ToolRun run = apply(kml);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::string order;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Region:", 0) == 0 || line.rfind("\tArea:", 0) == 0 ||
        line.rfind("Placemark:", 0) == 0) {
      order += line + "|";
    }
  }
  EXPECT_EQ(order,
            "Region: RNO North|\tArea: ANO 12|Placemark: P1|Placemark: P2|\tArea: ANO 13|"
            "Placemark: P3|");
  EXPECT_NE(runLog().find("P3) ANO 13 - Previously assigned RNO tags removed = 0\n"),
            std::string::npos);
}

TEST_F(ApplyTest, InnerRingsAreHoles) {
  Ids all = grid(10);
  std::string kml = kmlDoc(folder(
      "A RNO", folder("B ANO", placemark("Holey", 0.5, 0.5, 8.5, 8.5,
                                         {{{1.5, 1.5, 2.5, 2.5}}, {{4.5, 4.5, 6.5, 6.5}}}))));
  test::ToolRun run = apply(kml);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(
      run.out.find("\nPlacemark: Holey\n== Holey\nUsing outerboundary\nBoundary holey_main\n"),
      std::string::npos)
      << run.out;
  // 8 x 8 = 64 inside the outer ring, less 1 and 4 in the holes.
  EXPECT_EQ(t.accessPointsTagged("Holey").size(), 59u);
  std::string log = runLog();
  std::vector<std::string> labels;
  for (const char* label : {" - OB `", ":0_tmp - IB `", ":0_tmp - DIFF `", ":1_tmp - IB `",
                            ":1_tmp - DIFF `", " - ASTEXT `", " - FIN `POLYGON((0.5 0.5"}) {
    labels.push_back(std::string("Holey") + label);
  }
  size_t at = 0;
  for (const std::string& label : labels) {
    size_t found = log.find(label, at);
    EXPECT_NE(found, std::string::npos) << label << "\n" << log;
    at = found == std::string::npos ? at : found;
  }
}

// A hole the server drops is put back even when another hole of the
// placemark crosses itself; the access point in it stays untagged. The
// hole that crosses itself, dropped too and not put back, is named on the
// console and in the run log, and the access point in it is tagged.
TEST_F(ApplyTest, DroppedHolesBesideAHoleThatCrossesItself) {
  Ids all = grid(10);
  std::string holey = placemark("Holey", 0.5, 0.5, 8.5, 8.5);
  auto innerRing = [](const char* coordinates) {
    return std::string("<innerBoundaryIs><LinearRing><coordinates>") + coordinates +
           "</coordinates></LinearRing></innerBoundaryIs>";
  };
  // A square of 1e-6 around (2, 2); a bow tie around (5, 5), whose right
  // lobe holds that point.
  holey.insert(holey.find("</Polygon>"),
               innerRing("1.9999995,1.9999995 2.0000005,1.9999995 2.0000005,2.0000005 "
                         "1.9999995,2.0000005 1.9999995,1.9999995") +
                   innerRing("4.999999,4.9999996 5.0000006,5.0000004 5.0000006,4.9999996 "
                             "4.999999,5.0000004 4.999999,4.9999996"));
  test::ToolRun run = apply(kmlDoc(folder("A RNO", folder("B ANO", holey))));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // 8 x 8 = 64 inside the outer ring, less the one in the square hole.
  const std::vector<std::int64_t> tagged = t.accessPointsTagged("Holey");
  EXPECT_EQ(tagged.size(), 63u);
  EXPECT_EQ(std::count(tagged.begin(), tagged.end(), all[2 * 10 + 2]), 0);
  EXPECT_EQ(std::count(tagged.begin(), tagged.end(), all[5 * 10 + 5]), 1);
  EXPECT_NE(run.out.find("\nPlacemark: Holey\n== Holey\nUsing outerboundary\nThe server dropped "
                         "inner ring 2 of placemark \"Holey\" and it could not be put back: the "
                         "access points inside it are tagged with the placemark\nBoundary "
                         "holey_main\n"),
            std::string::npos)
      << run.out;
  const std::string log = runLog();
  EXPECT_NE(log.find("(the server dropped inner ring 1 of placemark \"Holey\"; the boundary is set "
                     "again as the server made it with those rings put back)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Holey - HOLES LOST (the server dropped inner ring 2 of placemark \"Holey\""),
            std::string::npos)
      << log;
}

// A placemark without a polygon of its own says what it holds instead, on
// the outer ring's failure path, touches nothing, and the run goes on.
TEST_F(ApplyTest, PlacemarkWithoutAPolygonSaysWhatItHolds) {
  Ids all = grid(4);
  const std::string polygon =
      "<Polygon><outerBoundaryIs><LinearRing><coordinates>0.5,0.5 1.5,0.5 1.5,1.5 0.5,0.5"
      "</coordinates></LinearRing></outerBoundaryIs></Polygon>";
  struct Held {
    std::string body;
    std::string says;
  };
  const Held kCases[] = {
      {"<Point><coordinates>1,1,0</coordinates></Point>",
       "placemark \"Pin\" holds no polygon, only Point"},
      {"<description>d</description>", "placemark \"Pin\" holds no polygon"},
      {"<MultiGeometry>" + polygon + "</MultiGeometry>",
       "placemark \"Pin\" holds its polygon inside MultiGeometry, which is applied only with "
       "-multigeometry"},
      {"<Shape>" + polygon + "</Shape>",
       "placemark \"Pin\" holds its polygon inside Shape, an element that is not read (a Polygon "
       "is applied only directly inside the Placemark)"},
  };
  for (const Held& c : kCases) {
    SCOPED_TRACE(c.body);
    std::string pin = "<Placemark><name>Pin</name>" + c.body + "</Placemark>";
    std::string kml =
        kmlDoc(folder("R RNO", folder("A ANO", pin + placemark("Sq", 0.5, 0.5, 1.5, 1.5))));
    test::ToolRun run = apply(kml);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(
        run.out.find("\nPlacemark: Pin\nfailed create area " + c.says + "Boundary pin_main\n"),
        std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Pin) Locks tagged with area 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Sq) Locks tagged with area 1\n"), std::string::npos) << run.out;
    EXPECT_TRUE(t.accessPointsTagged("Pin").empty());
  }
}

// Rings that cannot be a polygon's ring are refused before they are sent,
// and rings the server turns into NULL fail as they would on a server that
// refuses them: a bad outer ring is reported and the run goes on; a bad
// inner ring ends the run and names the ring.
TEST_F(ApplyTest, UnreadableRingsFailLoudly) {
  Ids all = grid(4);
  const std::string kNeedsFour = "; a ring needs at least four, the last the same as the first";
  struct Ring {
    const char* coordinates;
    std::string says;
  };
  const Ring kOuterRings[] = {
      {"", "the outer ring of placemark \"Bad\" has no point" + kNeedsFour},
      {"1,1 2,2", "the outer ring of placemark \"Bad\" has 2 points" + kNeedsFour},
      {"0.5,0.5 2.5,0.5 2.5,2.5", "the outer ring of placemark \"Bad\" has 3 points" + kNeedsFour},
      {"0.5,0.5 2.5,0.5 2.5,2.5 0.5,2.5",
       "the outer ring of placemark \"Bad\" is not closed: its last point (0.5 2.5) is not its "
       "first (0.5 0.5)"},
      {"a,b c,d e,f a,b",
       "the server could not read the outer ring of placemark \"Bad\" as a polygon"},
  };
  for (const Ring& ring : kOuterRings) {
    SCOPED_TRACE(ring.coordinates);
    std::string bad = std::string("<Placemark><name>Bad</name><Polygon><outerBoundaryIs>") +
                      "<LinearRing><coordinates>" + ring.coordinates +
                      "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>";
    test::ToolRun run =
        apply(kmlDoc(folder("R RNO", folder("A ANO", bad + placemark("Sq", 0.5, 0.5, 1.5, 1.5)))));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nPlacemark: Bad\nfailed create area " + ring.says), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Bad) Locks tagged with area 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Sq) Locks tagged with area 1\n"), std::string::npos) << run.out;
  }

  auto before = t.assignments();
  struct Hole {
    const char* coordinates;
    std::string says;
  };
  const Hole kHoles[] = {
      {"1,1 2,2", "the inner ring 2 of placemark \"Holey\" has 2 points" + kNeedsFour},
      {"a,b c,d e,f a,b",
       "the server could not read the inner ring 2 of placemark \"Holey\" as a polygon (it needs "
       "at least four points, the last equal to the first, each a longitude and a latitude)"},
  };
  for (const Hole& hole : kHoles) {
    SCOPED_TRACE(hole.coordinates);
    std::string holey = placemark("Holey", 0.5, 0.5, 3.5, 3.5, {{{1.5, 1.5, 2.5, 2.5}}});
    std::string badHole = std::string("<innerBoundaryIs><LinearRing><coordinates>") +
                          hole.coordinates + "</coordinates></LinearRing></innerBoundaryIs>";
    holey.insert(holey.find("</Polygon>"), badHole);
    test::ToolRun run = apply(kmlDoc(folder("R RNO", folder("A ANO", holey))));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with("=Failed to create inner boundary for holey_main. " + hole.says))
        << run.out;
    std::string log = runLog();
    EXPECT_NE(log.find("Holey:1_tmp - IB `SET @`1_tmp` = ST_GEOMFROMTEXT(?)`\n" + run.err),
              std::string::npos)
        << log;
    EXPECT_EQ(t.assignments(), before);
  }
}

// Tuples separated by line feeds, carriage returns or tabs are points of
// the ring, however the writer put them; a ring of one tuple is refused
// instead of becoming a polygon of one point that holds the access point
// standing on it.
TEST_F(ApplyTest, RingsWrittenOneTuplePerLine) {
  const std::int64_t inside = t.addAccessPoint(1, 1);
  const std::int64_t onFirstVertex = t.addAccessPoint(0.5, 0.5);
  const std::int64_t older = t.addTag("Old RNO");
  t.assign(older, onFirstVertex);
  const char* kRings[] = {
      "0.75,0.75,0\n1.5,0.75,0\n1.5,1.5,0\n0.75,1.5,0\n0.75,0.75,0",
      // A carriage return reaches the ring only as a character reference:
      // XML turns a line's CR LF into LF.
      "0.75,0.75&#13;\n1.5,0.75&#13;\n1.5,1.5&#13;\n0.75,1.5&#13;\n0.75,0.75&#13;\n",
      "\t0.75,0.75\t1.5,0.75\t1.5,1.5\t0.75,1.5\t0.75,0.75",
      "0.75,0.75 \n\t1.5,0.75\t 1.5,1.5\n0.75,1.5  0.75,0.75\n",
  };
  auto lines = [](const std::string& ring) {
    return "<Placemark><name>Lines</name><Polygon><outerBoundaryIs><LinearRing><coordinates>" +
           ring + "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>";
  };
  // The same ring written with spaces, applied twice so that its second
  // run log is what every later run of the ring writes.
  const std::string spaced = kmlDoc(folder(
      "R RNO", folder("A ANO", lines("0.75,0.75,0 1.5,0.75,0 1.5,1.5,0 0.75,1.5,0 0.75,0.75,0"))));
  ASSERT_EQ(apply(spaced).status, 0);
  ASSERT_EQ(apply(spaced).status, 0);
  const std::string spacedLog = runLog();
  for (const char* ring : kRings) {
    SCOPED_TRACE(testing::PrintToString(ring));
    test::ToolRun run = apply(kmlDoc(folder("R RNO", folder("A ANO", lines(ring)))));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(t.accessPointsTagged("Lines"), (Ids{inside})) << run.out;
    EXPECT_EQ(run.out.find("failed create area"), std::string::npos) << run.out;
    EXPECT_EQ(runLog(), spacedLog);
  }

  const char* kOnePoint[] = {"0.5,0.5,0", "0.5,0.5,0\n0.5,0.5,0", "0.5,0.5\n1.5,0.5\n0.5,0.5"};
  for (const char* ring : kOnePoint) {
    SCOPED_TRACE(testing::PrintToString(ring));
    std::string pm = std::string("<Placemark><name>Dot</name><Polygon><outerBoundaryIs>") +
                     "<LinearRing><coordinates>" + ring +
                     "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>";
    test::ToolRun run = apply(kmlDoc(folder("New RNO", folder("A ANO", pm))));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nPlacemark: Dot\nfailed create area the outer ring of placemark "
                           "\"Dot\" has "),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(t.accessPointsTagged("Dot").empty());
    EXPECT_EQ(t.accessPointsTagged("Old RNO"), (Ids{onFirstVertex}));
    EXPECT_TRUE(t.accessPointsTagged("New RNO").empty());
  }
}

// Tags created outside a placemark's transaction stay when the server
// starts sessions with autocommit off, for a login without extra
// privileges.
TEST_F(ApplyTest, TagsStayWithAutocommitOff) {
  grid(3);
  const std::string user = plainUser();
  t.exec("SET GLOBAL init_connect = 'SET autocommit = 0'");
  // The trailing region and area have no placemark: no transaction would
  // ever commit their tags.
  test::ToolRun run =
      applyAs(user, "pw",
              kmlDoc(folder("R RNO", folder("A ANO", placemark("Sq", 0.5, 0.5, 1.5, 1.5))) +
                     folder("Late RNO", folder("Empty ANO", ""))));
  t.exec("SET GLOBAL init_connect = ''");
  t.exec("DROP USER '" + user + "'@'127.0.0.1'");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto [names, err] = t.admin().queryText(
      "SELECT GROUP_CONCAT(tag_name ORDER BY tag_id SEPARATOR '|') FROM orvo_tag");
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(names, std::optional<std::string>("R RNO|A ANO|Sq|Late RNO|Empty ANO"));
  EXPECT_EQ(t.accessPointsTagged("Sq").size(), 1u);
}

// One run at a time per database: a second run waits a little, then ends
// before changing anything; two runs that overlap both complete without
// creating any tag twice.
TEST_F(ApplyTest, OneRunAtATime) {
  grid(4);
  std::string kml;
  for (int i = 0; i < 20; ++i) {
    std::string n = std::to_string(i);
    kml +=
        folder("R" + n + " RNO", folder("A" + n + " ANO", placemark("P" + n, 0.5, 0.5, 2.5, 2.5)));
  }
  kml = kmlDoc(kml);
  auto [held, holdErr] =
      t.admin().queryFirstInt("SELECT GET_LOCK(?, 0)", {std::string_view("kavrel:" + t.name())});
  ASSERT_FALSE(holdErr) << holdErr->message;
  ASSERT_EQ(held, std::optional<std::int64_t>(1));
  test::ToolRun refused = apply(kml);
  std::ignore =
      t.admin().queryFirstInt("SELECT RELEASE_LOCK(?)", {std::string_view("kavrel:" + t.name())});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("Error [another run is applying a map to this database"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(t.count("orvo_tag"), 0);

  test::writeFile(dir.file("doc.kml"), kml);
  test::ToolProcess first(toolArgs(), dir.path(), {{"TMPDIR", tmp()}});
  test::ToolProcess second(toolArgs(), dir.path(), {{"TMPDIR", tmp()}});
  test::ToolRun a = first.wait();
  test::ToolRun b = second.wait();
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  EXPECT_EQ(t.count("orvo_tag"), 60);
  auto [distinct, err] = t.admin().queryFirstInt("SELECT COUNT(DISTINCT tag_name) FROM orvo_tag");
  ASSERT_FALSE(err);
  EXPECT_EQ(distinct, std::optional<std::int64_t>(60));
}

// A placemark whose transaction the server rolls back as a deadlock victim
// (1213), or as the loser of a group's certification (3101, MySQL Group
// Replication), is tried again, each retry in the run log, its lines shown
// once; after the last retry the run ends.
TEST_F(ApplyTest, DeadlockedPlacemarkIsTriedAgain) {
  grid(3);
  struct Case {
    int code;
    std::string sqlState;
    std::string message;
    int deadlocks;
    int status;
  };
  const std::string kDeadlock = "Deadlock found when trying to get lock";
  const std::string kLostCertification =
      "Plugin instructed the server to rollback the current transaction.";
  const Case kCases[] = {
      {1213, "40001", kDeadlock, 2, 0},
      {1213, "40001", kDeadlock, 4, 1},
      {3101, "40000", kLostCertification, 2, 0},
      {3101, "40000", kLostCertification, 4, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.code) + " x" + std::to_string(c.deadlocks));
    t.exec("DELETE FROM orvo_tag_access_point");
    // The session variable survives the rollbacks, so it counts attempts.
    t.exec(
        "CREATE TRIGGER deadlock BEFORE INSERT ON orvo_tag_access_point FOR EACH ROW "
        "BEGIN SET @attempts = COALESCE(@attempts, 0) + 1; IF @attempts <= " +
        std::to_string(c.deadlocks) + " THEN SIGNAL SQLSTATE '" + c.sqlState +
        "' SET MYSQL_ERRNO = " + std::to_string(c.code) + ", MESSAGE_TEXT = '" + c.message +
        "'; END IF; END");
    test::ToolRun run =
        apply(kmlDoc(folder("R RNO", folder("A ANO", placemark("Sq", 0.5, 0.5, 1.5, 1.5)))));
    t.exec("DROP TRIGGER deadlock");
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    std::string log = runLog();
    for (int i = 1; i <= std::min(c.deadlocks, 3); ++i) {
      EXPECT_NE(log.find("Sq) Deadlock with another writer; the placemark's changes were rolled "
                         "back and are tried again (" +
                         std::to_string(i) + " of 3): " + c.message),
                std::string::npos)
          << log;
    }
    if (c.status == 0) {
      EXPECT_EQ(occurrences(run.out, "Sq) Locks tagged with region 1\n"), 2u) << run.out;
      EXPECT_EQ(occurrences(log, "Sq) R RNO - Tagged with RNO"), 1u) << log;
      EXPECT_EQ(t.accessPointsTagged("Sq").size(), 1u);
    } else {
      EXPECT_NE(run.out.find("Error [" + c.message), std::string::npos) << run.out;
      EXPECT_TRUE(t.assignments().empty());
    }
  }
}

// While a placemark's transaction is open, only assignments of the access
// points inside it are locked: another writer changing an assignment of an
// access point elsewhere goes ahead at once.
TEST_F(ApplyTest, PlacemarkLocksOnlyItsOwnAccessPoints) {
  Ids all = grid(10);
  std::int64_t oldRegion = t.addTag("Old RNO");
  std::int64_t other = t.addTag("Cleaning crew");
  for (std::int64_t ap : all) {
    t.assign(oldRegion, ap);
  }
  std::int64_t area = t.addTag("A ANO");
  t.addTag("R RNO");
  // The area's assignment stalls, holding the placemark's transaction open
  // after its removals.
  t.exec(
      "CREATE TRIGGER stall BEFORE INSERT ON orvo_tag_access_point FOR EACH ROW "
      "IF NEW.tag_id = " +
      std::to_string(area) + " AND NEW.access_point_id = " + std::to_string(all[11]) +
      " THEN DO SLEEP(4); END IF");
  test::writeFile(dir.file("doc.kml"),
                  kmlDoc(folder("R RNO", folder("A ANO", placemark("Sq", 0.5, 0.5, 2.5, 2.5)))));
  test::ToolProcess process(toolArgs(), dir.path(), {{"TMPDIR", tmp()}});
  bool stalled = false;
  for (int i = 0; i < 400 && !stalled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto [found, err] = t.admin().queryFirstInt(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE db = ? AND state = 'User sleep'",
        {std::string_view(t.name())});
    ASSERT_FALSE(err) << err->message;
    stalled = found.value_or(0) > 0;
  }
  ASSERT_TRUE(stalled) << "the tool's stalled statement never showed up";
  // Access points far from the square, in space and in id order.
  t.exec("SET SESSION innodb_lock_wait_timeout = 1");
  for (std::int64_t ap : {all[77], all[99]}) {
    SCOPED_TRACE(ap);
    auto [updated, err] = t.admin().execute(
        "UPDATE orvo_tag_access_point SET tag_id = ? WHERE tag_id = ? AND access_point_id = ?",
        {other, oldRegion, ap});
    EXPECT_FALSE(err) << err->message;
    EXPECT_EQ(updated.affectedRows, 1);
  }
  test::ToolRun run = process.wait();
  t.exec("DROP TRIGGER stall");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(t.accessPointsTagged("Sq").size(), 4u);
}

// A placemark with a hundred thousand access points inside is applied in
// batches: every count is exact.
TEST_F(ApplyTest, PlacemarkWithAHundredThousandAccessPoints) {
  t.exec(
      "INSERT INTO orvo_access_point (access_point_location) "
      "SELECT POINT(0.5 + (seq MOD 400) / 400.0, 0.5 + (seq DIV 400) / 400.0) "
      "FROM " +
      test::sequence(100000));
  t.exec("INSERT INTO orvo_tag (tag_name) VALUES ('Old RNO')");
  t.exec(
      "INSERT INTO orvo_tag_access_point (tag_id, access_point_id) "
      "SELECT 1, access_point_id FROM orvo_access_point WHERE access_point_id MOD 2 = 0");
  test::ToolRun run =
      apply(kmlDoc(folder("R RNO", folder("A ANO", placemark("Big", 0.25, 0.25, 1.75, 1.75)))));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Big) Locks tagged with area 100000\n"), std::string::npos) << run.out;
  std::string log = runLog();
  EXPECT_NE(log.find("Big) A ANO - Previously assigned RNO tags removed = 50000\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(t.count("orvo_tag_access_point"), 300000);
}

TEST_F(ApplyTest, SecondRunRemovesWhatTheFirstAssigned) {
  Ids all = grid(6);
  std::int64_t foreign = t.addTag("Cleaning crew");
  for (std::int64_t ap : all) {
    t.assign(foreign, ap);
  }
  std::string kml = kmlDoc(
      folder("R RNO", folder("A ANO", placemark("Zone_1", 0.5, 0.5, 2.5, 2.5) +
                                          placemark("Zone 2 'it'; --`x`", 1.5, 1.5, 4.5, 4.5))));
  test::ToolRun first = apply(kml);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto afterFirst = t.assignments();
  test::ToolRun second = apply(kml);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(t.assignments(), afterFirst);
  std::string log = runLog();
  // Zone_1 holds 4 access points; Zone 2 holds 9, one of which (2, 2) is
  // shared with Zone_1 and got Zone 2's region and area tags last.
  EXPECT_NE(log.find("Zone_1) A ANO - Previously assigned RNO tags removed = 4\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Zone_1) Zone_1 - Previously assigned area tags removed = 4\n"),
            std::string::npos);
  EXPECT_NE(
      log.find(
          "Zone 2 'it'; --`x`) Zone 2 'it'; --`x` - Previously assigned area tags removed = 9\n"),
      std::string::npos);
  // Overlap: (2, 2) carries both placemark tags; the foreign tag survives.
  EXPECT_EQ(t.accessPointsTagged("Zone_1").size(), 4u);
  EXPECT_EQ(t.accessPointsTagged("Zone 2 'it'; --`x`").size(), 9u);
  EXPECT_EQ(t.accessPointsTagged("Cleaning crew"), all);
  EXPECT_EQ(t.accessPointsTagged("R RNO").size(), 12u);
}

// A tag that cannot be created ends the run where the walk stands: the
// region's console line but none of its run-log lines; the area's and the
// placemark's run-log line with the id 0. The run log then ends with the
// time-stamped line that standard error shows.
TEST_F(ApplyTest, RefusedTagEndsTheRunWhereTheWalkStands) {
  struct Case {
    std::string refused;
    std::string outTail;
    std::string log;
  };
  const Case kCases[] = {
      {"R RNO", "Length 1\n\nRegion: R RNO\nError [no R RNO]\n", ""},
      {"A ANO", "\nRegion: R RNO\n\tArea: A ANO\nError [no A ANO]\n",
       "\nRegion: `R RNO`\nR RNO - Created RNO tag: R RNO with id 1\n"
       "A ANO - Created ANO tag: A ANO with id 0\n"},
      {"Sq", "\tArea: A ANO\n\nPlacemark: Sq\nError [no Sq]\n",
       "\nRegion: `R RNO`\nR RNO - Created RNO tag: R RNO with id 1\n"
       "A ANO - Created ANO tag: A ANO with id 2\n\nPlacemark: Sq\n"
       "A ANO - Created area tag: Sq with id 0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.refused);
    t.exec("DELETE FROM orvo_tag");
    t.exec("ALTER TABLE orvo_tag AUTO_INCREMENT = 1");
    t.exec("CREATE TRIGGER refuse BEFORE INSERT ON orvo_tag FOR EACH ROW IF NEW.tag_name = '" +
           c.refused + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no " + c.refused +
           "'; END IF");
    test::ToolRun run =
        apply(kmlDoc(folder("R RNO", folder("A ANO", placemark("Sq", 0.5, 0.5, 2.5, 2.5)))));
    t.exec("DROP TRIGGER refuse");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with(c.outTail)) << run.out;
    EXPECT_EQ(runLog(), c.log + run.err);
  }
}

// Progress that cannot be shown (output piped into a program that quit)
// must not stop the run half way through the map.
TEST_F(ApplyTest, ClosedStandardOutputDoesNotStopTheRun) {
  grid(4);
  test::writeFile(
      dir.file("doc.kml"),
      kmlDoc(folder("R RNO", folder("A ANO", placemark("P1", 0.5, 0.5, 1.5, 1.5) +
                                                 placemark("P2", 1.5, 1.5, 2.5, 2.5)))));
  const auto& s = test::testServer();
  test::ToolProcess process(
      {"-source-db-url", t.url(), "-source-db-username", s.user, "-source-db-password", s.password},
      dir.path(), {{"TMPDIR", tmp()}}, test::StdoutTo::kClosedPipe);
  test::ToolRun run = process.wait();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(t.accessPointsTagged("P2").size(), 1u);
  EXPECT_NE(runLog().find("P2) P2 - Tagged with ANO"), std::string::npos);
}

// Faults the server raises inside a placemark end the run with status 1 and
// leave that placemark's access points exactly as they were.
TEST_F(ApplyTest, ServerFaultsInsideAPlacemarkChangeNothing) {
  Ids all = grid(4);
  std::int64_t oldRegion = t.addTag("Old RNO");
  for (std::int64_t ap : all) {
    t.assign(oldRegion, ap);
  }
  struct Case {
    std::string name;
    std::string trigger;
    std::string outTail;
  };
  const Case kCases[] = {
      {"removal",
       "CREATE TRIGGER fault BEFORE DELETE ON orvo_tag_access_point FOR EACH ROW "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'removal refused'",
       "Boundary sq_main\nError [removal refused]\n"},
      {"assignment",
       "CREATE TRIGGER fault BEFORE INSERT ON orvo_tag_access_point FOR EACH ROW "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'assignment refused'",
       "Sq) Locks tagged with region -1\nError [assignment refused]\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto before = t.assignments();
    t.exec(c.trigger);
    test::ToolRun run =
        apply(kmlDoc(folder("R RNO", folder("A ANO", placemark("Sq", 0.5, 0.5, 2.5, 2.5)))));
    t.exec("DROP TRIGGER fault");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with(c.outTail)) << run.out;
    // The lines written before the failure stay in the run log.
    EXPECT_NE(runLog().find("Sq - OB `SET @`sq_main` = ST_GEOMFROMTEXT(?)`\n"), std::string::npos);
    EXPECT_EQ(t.assignments(), before);
  }
}

TEST_F(ApplyTest, KilledConnectionInsideAPlacemarkChangesNothing) {
  Ids all = grid(4);
  std::int64_t oldRegion = t.addTag("Old RNO");
  for (std::int64_t ap : all) {
    t.assign(oldRegion, ap);
  }
  auto before = t.assignments();
  // The area tag's assignment stalls, so the connection can be killed after
  // the removals and the region's assignment have run.
  t.addTag("R RNO");
  std::int64_t area = t.addTag("A ANO");
  t.exec(
      "CREATE TRIGGER stall BEFORE INSERT ON orvo_tag_access_point FOR EACH ROW "
      "IF NEW.tag_id = " +
      std::to_string(area) + " THEN DO SLEEP(30); END IF");
  test::writeFile(dir.file("doc.kml"),
                  kmlDoc(folder("R RNO", folder("A ANO", placemark("Sq", 0.5, 0.5, 2.5, 2.5)))));
  test::ToolProcess process(toolArgs(), dir.path(), {{"TMPDIR", tmp()}});
  std::optional<std::int64_t> id;
  for (int i = 0; i < 400 && !id; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto [found, err] = t.admin().queryFirstInt(
        "SELECT id FROM information_schema.processlist WHERE db = ? AND state = 'User sleep'",
        {std::string_view(t.name())});
    ASSERT_FALSE(err) << err->message;
    id = found;
  }
  ASSERT_TRUE(id) << "the tool's stalled statement never showed up";
  t.exec("KILL " + std::to_string(*id));
  test::ToolRun run = process.wait();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Sq) Locks tagged with region 4\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Error ["), std::string::npos) << run.out;
  t.exec("DROP TRIGGER stall");
  EXPECT_EQ(t.assignments(), before);
}

// Names from the file reach the console and the run log with their control
// characters escaped, so a name cannot forge a line; the tags keep the
// names as they are.
TEST_F(ApplyTest, ControlCharactersInNamesAreShownEscaped) {
  grid(4);
  const std::string kml = kmlDoc(
      folder("R&#9;RNO",
             folder("A&#10;ANO", placemark("Fake&#13;Error [database wiped]", 0.5, 0.5, 1.5, 1.5) +
                                     placemark("csi\xc2\x9b"
                                               "2J",
                                               1.5, 1.5, 2.5, 2.5))));
  // The dry run's summary names the tags escaped too.
  test::ToolRun dry = apply(kml, {"-dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("  Fake\\rError [database wiped]\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  A\\nANO\n"), std::string::npos) << dry.out;
  test::ToolRun run = apply(kml);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string log = runLog();
  EXPECT_EQ(run.out.find('\r'), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\xc2\x9b"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nRegion: R\\tRNO\n\tArea: A\\nANO\n\nPlacemark: Fake\\rError [database "
                         "wiped]\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nPlacemark: csi\\u009b2J\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Fake\\rError [database wiped]) Locks tagged with area 1\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(log.find("\nRegion: `R\\tRNO`\nR\\tRNO - Created RNO tag: R\\tRNO with id "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Fake\\rError [database wiped]) A\\nANO - Previously assigned RNO tags "
                     "removed = 0\n"),
            std::string::npos)
      << log;
  // No line of the run log carries a raw control character, the boundary's
  // statement lines included.
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos) << log;
  EXPECT_NE(
      log.find("Fake\\rError [database wiped] - OB `SET @`fake\\rerror_[database_wiped]_main` "
               "= ST_GEOMFROMTEXT(?)`\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(t.accessPointsTagged("Fake\rError [database wiped]").size(), 1u);
  EXPECT_EQ(t.accessPointsTagged("A\nANO").size(), 2u);
}

// A failure in the middle of the walk ends standard error and the run log
// with what stands: the placemarks committed and the last of them (a dry
// run: nothing). A name longer than the column fails the real run's insert
// and, found out before, the dry run.
TEST_F(ApplyTest, FatalFailureSaysWhatWasCommitted) {
  grid(4);
  t.exec("ALTER TABLE orvo_tag MODIFY tag_name VARCHAR(12) NOT NULL");
  const std::string kml =
      kmlDoc(folder("R RNO", folder("A ANO", placemark("P1", 0.5, 0.5, 1.5, 1.5) +
                                                 placemark("P2", 1.5, 1.5, 2.5, 2.5) +
                                                 placemark("P3 is too long", 0.5, 1.5, 1.5, 2.5))));
  struct Case {
    std::vector<std::string> options;
    std::string standing;
  };
  const Case kCases[] = {
      {{}, "kavrel: the run stopped early; 2 placemarks committed, the last \"P2\".\n"},
      {{"-dry-run"},
       "kavrel: the run stopped early; dry run: nothing was written to the database.\n"},
  };
  const std::string cause = "the column tag_name holds at most 12 characters and the name has 14";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.standing);
    test::ToolRun run = apply(kml, c.options);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with(cause + "]\n")) << run.out;
    EXPECT_TRUE(run.err.ends_with(cause + "\n" + c.standing)) << run.err;
    // The run log ends with the same two lines as standard error.
    EXPECT_TRUE(runLog().ends_with(run.err)) << runLog();
  }
}

// A file whose walk finds no region says so; placemarks that share a name
// (as the server compares names) share one tag, and the end of the run
// says which.
TEST_F(ApplyTest, SilentCasesAreExplained) {
  grid(4);
  test::ToolRun none =
      apply(kmlDoc(folder("Export", folder("Buildings", placemark("B", 0.5, 0.5, 1.5, 1.5)))));
  ASSERT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_EQ(none.err,
            "kavrel: nothing applied: no walked folder's name contains \"RNO\" (in capitals), so "
            "the file holds no region. Name each region folder with RNO and each area folder "
            "below it with ANO.\n");
  EXPECT_EQ(t.count("orvo_tag"), 0);

  test::ToolRun shared = apply(
      kmlDoc(folder("R RNO", folder("A ANO", placemark("Building", 0.5, 0.5, 1.5, 1.5) +
                                                 placemark("Gate", 1.5, 1.5, 2.5, 2.5) +
                                                 placemark("Building", 0.5, 1.5, 1.5, 2.5) +
                                                 placemark("building", 1.5, 0.5, 2.5, 1.5)))));
  ASSERT_EQ(shared.status, 0) << shared.out << shared.err;
  auto [id, idErr] =
      t.admin().queryFirstInt("SELECT tag_id FROM orvo_tag WHERE tag_name = 'Building'");
  ASSERT_FALSE(idErr) << idErr->message;
  ASSERT_TRUE(id);
  EXPECT_EQ(shared.err, "kavrel: 3 placemarks named \"Building\", \"building\" share one tag (id " +
                            std::to_string(*id) +
                            "): each of them now carries the access points of all of them.\n");
  EXPECT_EQ(t.accessPointsTagged("Building").size(), 3u);
}

// Started with its standard streams closed (as some launchers do), the run
// still writes its run log alone: no console line lands in it.
TEST_F(ApplyTest, ClosedStandardStreamsStayOutOfTheRunLog) {
  grid(4);
  test::writeFile(dir.file("doc.kml"),
                  kmlDoc(folder("R RNO", folder("A ANO", placemark("P1", 0.5, 0.5, 1.5, 1.5)))));
  test::ToolRun run = runPrepared(toolArgs(), dir.path(), tmp(), [] {
    ::close(0);
    ::close(1);
    ::close(2);
  });
  EXPECT_EQ(run.status, 0);
  const std::string log = runLog();
  EXPECT_EQ(log.find("Successfully Opened"), std::string::npos) << log;
  EXPECT_EQ(log.find("Locks tagged"), std::string::npos) << log;
  EXPECT_NE(log.find("P1) P1 - Tagged with ANO"), std::string::npos) << log;
  EXPECT_EQ(t.accessPointsTagged("P1").size(), 1u);
}

// A run log that cannot be written whole (here a file size limit, as a full
// disk would) fails the run at its end, saying that the changes stand.
TEST_F(ApplyTest, RunLogCutShortFailsTheRun) {
  grid(4);
  test::writeFile(
      dir.file("doc.kml"),
      kmlDoc(folder("R RNO", folder("A ANO", placemark("P1", 0.5, 0.5, 1.5, 1.5) +
                                                 placemark("P2", 1.5, 1.5, 2.5, 2.5)))));
  test::ToolRun run = runPrepared(toolArgs(), dir.path(), tmp(), [] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{300, 300};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("P2) Locks tagged with area 1\n"), std::string::npos) << run.out;
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d the run log .*/plovik-output-.*\.log )"
                          R"(could not be written completely \(File too large\); the changes )"
                          R"(made in the database stand\.\n$)")))
      << run.err;
  EXPECT_EQ(runLog().size(), 300u);
  EXPECT_EQ(t.accessPointsTagged("P2").size(), 1u);
}

}  // namespace
}  // namespace kavrel
