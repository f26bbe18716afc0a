// Boundary construction in the connection, on the private test server, for
// the paths that go on after a failure.
#include "apply/boundary.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "apply/placemark.h"
#include "apply/server_run.h"
#include "base/output.h"
#include "geo/geometry.h"
#include "support/mysql_stand_in.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

kml::Placemark square(const std::string& name, double x0, double y0, double x1, double y1) {
  auto p = [](double x, double y) { return std::to_string(x) + "," + std::to_string(y) + ",0 "; };
  kml::Placemark pm;
  pm.Name = name;
  pm.Polygon.OuterBoundary.LinearRing.Coordinates =
      p(x0, y0) + p(x1, y0) + p(x1, y1) + p(x0, y1) + p(x0, y0);
  return pm;
}

// When a placemark's outer ring gives no polygon, its variable must not keep
// the polygon of an earlier placemark whose name maps to the same variable:
// the later placemark then touches no access point at all. (This server
// turns a malformed ring into NULL; others refuse the statement, and the
// variable is then reset to NULL.)
TEST(BoundaryTest, MalformedOuterRingNeverReusesAnEarlierPolygon) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  RunOutput output;
  test::TempDir dir;
  output.runLog() = LogFile(::open(dir.file("run.log").c_str(), O_RDWR | O_CREAT, 0644));
  std::int64_t inside = t.addAccessPoint(1, 1);
  std::int64_t region = t.addTag("R RNO");
  std::int64_t area = t.addTag("A ANO");
  kml::Placemark malformed = square("block 7", 0.5, 0.5, 1.5, 1.5);
  malformed.Polygon.OuterBoundary.LinearRing.Coordinates = "0.5,0.5 1.5,0.5";

  RunStanding standing;
  ServerRun server;
  RunContext run{t.db(), output, standing, server};
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(
      applyPlacemarks(run, "A ANO", area, "R RNO", region, {square("Block-7", 0.5, 0.5, 1.5, 1.5)})
          .err);
  // "block 7" maps to the same variable as "Block-7".
  std::string name = applyPlacemarks(run, "A ANO", area, "R RNO", region, {malformed}).value;
  std::string out = ::testing::internal::GetCapturedStdout();
  output.runLog() = LogFile();

  EXPECT_EQ(name, "block_7_main");
  EXPECT_NE(out.find("block 7) Locks tagged with area 0\n"), std::string::npos) << out;
  EXPECT_EQ(t.accessPointsTagged("Block-7"), (std::vector<std::int64_t>{inside}));
  EXPECT_EQ(t.accessPointsTagged("R RNO"), (std::vector<std::int64_t>{inside}));
  EXPECT_TRUE(t.accessPointsTagged("block 7").empty());
  std::string log = test::readFile(dir.file("run.log"));
  EXPECT_NE(log.find("block 7) A ANO - Previously assigned RNO tags removed = 0\n"),
            std::string::npos)
      << log;
}

// A placemark's polygon is let go once its access points are done, so a
// long run does not keep every polygon in the server session's memory.
TEST(BoundaryTest, BoundaryIsClearedAfterItsPlacemark) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  RunOutput output;
  std::int64_t inside = t.addAccessPoint(1, 1);
  std::int64_t region = t.addTag("R RNO");
  std::int64_t area = t.addTag("A ANO");
  RunStanding standing;
  ServerRun server;
  RunContext run{t.db(), output, standing, server};
  ::testing::internal::CaptureStdout();
  std::string name =
      applyPlacemarks(run, "A ANO", area, "R RNO", region, {square("Sq", 0.5, 0.5, 1.5, 1.5)})
          .value;
  std::ignore = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.accessPointsTagged("Sq"), (std::vector<std::int64_t>{inside}));
  auto [isNull, err] = t.db().queryFirstInt("SELECT @`" + name + "` IS NULL");
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(isNull, std::optional<std::int64_t>(1));
}

// Names the server would refuse as user variables (too long, or holding a
// character outside the Basic Multilingual Plane) still build a boundary.
TEST(BoundaryTest, LongAndEmojiNamesBuildABoundary) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  RunOutput output;
  t.addAccessPoint(1, 1);
  const std::string names[] = {std::string(80, 'x'), "Gate \xF0\x9F\x9A\xAA north",
                               std::string(70, 'y') + "\xF0\x9F\x98\x80"};
  for (const std::string& placemarkName : names) {
    SCOPED_TRACE(placemarkName);
    ::testing::internal::CaptureStdout();
    auto [variable, err] =
        buildBoundaryForPlacemark(t.db(), output, square(placemarkName, 0.5, 0.5, 1.5, 1.5));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err);
    EXPECT_EQ(out, "");
    auto [wkt, wktErr] = t.db().queryText("SELECT ST_ASTEXT(@`" + variable + "`)");
    ASSERT_FALSE(wktErr) << wktErr->message;
    EXPECT_TRUE(wkt.has_value());
  }
}

// A refused inner ring prints its own console line and comes back as an
// error marked as shown, so the run's fatal path adds no "Error [...]" line;
// nothing ends the process here.
TEST(BoundaryTest, RefusedInnerRingIsReturnedAfterItsConsoleText) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  RunOutput output;
  kml::Placemark pm = square("Sq", 0.5, 0.5, 1.5, 1.5);
  pm.Polygon.InnerBoundary.LinearRing.push_back({kml::SharedText("0.6,0.6 0.7,0.7")});
  ::testing::internal::CaptureStdout();
  auto [variable, err] = buildBoundaryForPlacemark(t.db(), output, pm);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->consoleShown);
  EXPECT_NE(err->message.find("inner ring 1 of placemark \"Sq\""), std::string::npos)
      << err->message;
  EXPECT_EQ(out, "Failed to create inner boundary for sq_main. " + err->message);
}

// The text of a square ring from (x, y) with side `side`, written with
// every digit a double holds.
std::string exact(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

std::string squareRing(double x, double y, double side) {
  auto p = [](double a, double b) { return exact(a) + "," + exact(b) + " "; };
  return p(x, y) + p(x + side, y) + p(x + side, y + side) + p(x, y + side) + p(x, y);
}

// Whether the boundary in `variable` holds the point (x, y), as the server
// decides it.
std::int64_t serverHolds(Connection& db, const std::string& variable, double x, double y) {
  auto [holds, err] = db.queryFirstInt("SELECT ST_Contains(@`" + variable + "`, POINT(?, ?))",
                                       {exact(x), exact(y)});
  EXPECT_FALSE(err) << err->message;
  return holds.value_or(-1);
}

// The server's difference drops holes of a few billionths of a square
// degree and less; the boundary is then set again from the rings, so the
// holes stay holes, and the run log says so. A hole the server keeps
// changes nothing.
TEST(BoundaryTest, SmallHolesAreKept) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  RunOutput output;
  test::TempDir dir;
  output.runLog() = LogFile(::open(dir.file("run.log").c_str(), O_RDWR | O_CREAT, 0644));
  struct HoleCase {
    double side;  // the hole's area is side * side
    bool dropped;
  };
  // 1e-9 and 1e-12 square degrees, then a hole of a hundredth.
  const HoleCase kHoles[] = {{std::sqrt(1e-9), true}, {1e-6, true}, {0.1, false}};
  kml::Placemark pm = square("Ward", 70.0, 20.0, 71.0, 21.0);
  for (std::size_t i = 0; i < std::size(kHoles); ++i) {
    pm.Polygon.InnerBoundary.LinearRing.push_back(
        {kml::SharedText(squareRing(70.2 + 0.2 * static_cast<double>(i), 20.5, kHoles[i].side))});
  }
  // What the server's own difference makes of the small holes.
  auto [plainRings, plainErr] = t.db().queryFirstInt(
      "SELECT ST_NumInteriorRings(ST_DIFFERENCE(ST_GEOMFROMTEXT('POLYGON((70 20,71 20,71 21,70 "
      "21,70 20))'), ST_GEOMFROMTEXT(?)))",
      {std::string_view("POLYGON((70.2 20.5,70.2000001 20.5,70.2000001 20.5000001,70.2 "
                        "20.5000001,70.2 20.5))")});
  ASSERT_FALSE(plainErr) << plainErr->message;
  EXPECT_EQ(plainRings, std::optional<std::int64_t>(0)) << "the server keeps small holes now";

  ::testing::internal::CaptureStdout();
  auto [variable, err] = buildBoundaryForPlacemark(t.db(), output, pm);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "=== Ward\nUsing outerboundary\n");
  for (std::size_t i = 0; i < std::size(kHoles); ++i) {
    SCOPED_TRACE(i);
    const double middle = kHoles[i].side / 2;
    EXPECT_EQ(
        serverHolds(t.db(), variable, 70.2 + 0.2 * static_cast<double>(i) + middle, 20.5 + middle),
        0);
  }
  EXPECT_EQ(serverHolds(t.db(), variable, 70.1, 20.1), 1);
  auto [rings, ringsErr] = t.db().queryFirstInt("SELECT ST_NumInteriorRings(@`" + variable + "`)");
  ASSERT_FALSE(ringsErr) << ringsErr->message;
  EXPECT_EQ(rings, std::optional<std::int64_t>(3));

  output.runLog() = LogFile();
  const std::string log = test::readFile(dir.file("run.log"));
  const std::string holesLine =
      "Ward - HOLES `SET @`ward_main` = ST_GEOMFROMWKB(UNHEX(?))` (the server dropped inner ring "
      "1, 2 of placemark \"Ward\"; the boundary is set again from its rings with every hole "
      "kept)\n";
  const std::size_t lastDiff = log.find("Ward:2_tmp - DIFF `");
  const std::size_t holes = log.find(holesLine);
  const std::size_t fin = log.find("Ward - FIN `POLYGON(");
  EXPECT_NE(holes, std::string::npos) << log;
  EXPECT_LT(lastDiff, holes) << log;
  EXPECT_LT(holes, fin) << log;
  // The FIN line shows the boundary with its three holes.
  EXPECT_EQ(std::count(log.begin() + static_cast<std::ptrdiff_t>(fin), log.end(), '('), 5) << log;

  // Holes the server keeps: no second setting.
  kml::Placemark kept = square("Kept", 70.0, 20.0, 71.0, 21.0);
  kept.Polygon.InnerBoundary.LinearRing.push_back({kml::SharedText(squareRing(70.2, 20.5, 0.1))});
  output.runLog() = LogFile(::open(dir.file("kept.log").c_str(), O_RDWR | O_CREAT, 0644));
  ::testing::internal::CaptureStdout();
  std::ignore = buildBoundaryForPlacemark(t.db(), output, kept);
  std::ignore = ::testing::internal::GetCapturedStdout();
  output.runLog() = LogFile();
  EXPECT_EQ(test::readFile(dir.file("kept.log")).find("HOLES"), std::string::npos);
}

// The server's union drops small holes too: a MultiGeometry's boundary
// keeps the holes of each of its polygons.
TEST(BoundaryTest, SmallHolesSurviveTheUnionOfAMultiGeometry) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  RunOutput output;
  test::TempDir dir;
  output.runLog() = LogFile(::open(dir.file("run.log").c_str(), O_RDWR | O_CREAT, 0644));
  kml::Placemark pm;
  pm.Name = "Campus";
  for (const double x : {70.0, 72.0}) {
    kml::Polygon& polygon = pm.MultiGeometry.Polygons.emplace_back();
    polygon.OuterBoundary.LinearRing.Coordinates = squareRing(x, 20.0, 1.0);
    polygon.InnerBoundary.LinearRing.push_back({kml::SharedText(squareRing(x + 0.5, 20.5, 1e-6))});
  }
  ::testing::internal::CaptureStdout();
  auto [variable, err] = buildBoundaryForPlacemark(t.db(), output, pm, {true, 0});
  std::ignore = ::testing::internal::GetCapturedStdout();
  output.runLog() = LogFile();
  EXPECT_FALSE(err);
  EXPECT_EQ(serverHolds(t.db(), variable, 70.5000005, 20.5000005), 0);
  EXPECT_EQ(serverHolds(t.db(), variable, 72.5000005, 20.5000005), 0);
  EXPECT_EQ(serverHolds(t.db(), variable, 72.1, 20.1), 1);
  const std::string log = test::readFile(dir.file("run.log"));
  EXPECT_NE(log.find("(the server dropped inner ring 1 of polygon 1, 1 of polygon 2 of placemark "
                     "\"Campus\";"),
            std::string::npos)
      << log;
  EXPECT_LT(log.find("Campus:1_part - UNION `"), log.find("Campus - HOLES `")) << log;
}

// A ring that is not a valid polygon on the client (an outer ring that
// crosses itself, a hole of no area, a hole that crosses itself) leaves the
// other rings to be judged one by one: each small hole the server dropped
// is put back into the server's boundary, and a dropped hole that is not a
// valid polygon itself is named on the console and in the run log as
// lost, its access points tagged.
TEST(BoundaryTest, SmallHolesAreKeptBesideRingsThatAreNotValidPolygons) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  const std::string bowtie = "70,20 71,21 71,20 70,21 70,20";  // crosses itself at (70.5, 20.5)
  const std::string square = squareRing(70.0, 20.0, 1.0);
  const std::string smallHole = squareRing(70.2, 20.4, 1e-6);  // dropped by the server
  struct Point {
    double x;
    double y;
    std::int64_t held;
  };
  struct Case {
    const char* name;
    std::string outer;
    std::vector<std::string> holes;
    const char* putBack;  // the rings listed on the HOLES line; "" for none
    const char* lost;     // the rings said to be lost; "" for none
    std::vector<Point> points;
  };
  const Case cases[] = {
      {"outer ring crossing itself",
       bowtie,
       {smallHole},
       "1",
       "",
       {{70.2000005, 20.4000005, 0}, {70.1, 20.4, 1}, {70.9, 20.4, 1}}},
      {"hole of no area",
       square,
       {"70.5,20.5 70.6,20.5 70.7,20.5 70.5,20.5", smallHole},
       "2",
       "",
       {{70.2000005, 20.4000005, 0}, {70.6, 20.6, 1}}},
      {"hole crossing itself, dropped too",
       square,
       {smallHole, "70.5,20.5 70.5000001,20.5000001 70.5000001,20.5 70.5,20.5000001 70.5,20.5"},
       "1",
       "2",
       {{70.2000005, 20.4000005, 0}, {70.50000005, 20.50000002, 1}, {70.6, 20.6, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kml::Placemark pm;
    pm.Name = "Ward";
    pm.Polygon.OuterBoundary.LinearRing.Coordinates = c.outer;
    for (const std::string& hole : c.holes) {
      pm.Polygon.InnerBoundary.LinearRing.push_back({kml::SharedText(hole)});
    }
    RunOutput output;
    test::TempDir dir;
    output.runLog() = LogFile(::open(dir.file("run.log").c_str(), O_RDWR | O_CREAT, 0644));
    ::testing::internal::CaptureStdout();
    auto [variable, err] = buildBoundaryForPlacemark(t.db(), output, pm);
    const std::string out = ::testing::internal::GetCapturedStdout();
    output.runLog() = LogFile();
    ASSERT_FALSE(err) << err->message;
    for (const Point& point : c.points) {
      EXPECT_EQ(serverHolds(t.db(), variable, point.x, point.y), point.held)
          << point.x << " " << point.y;
    }
    const std::string log = test::readFile(dir.file("run.log"));
    const std::string holesLine =
        "Ward - HOLES `SET @`ward_main` = ST_GEOMFROMWKB(UNHEX(?))` (the server dropped inner "
        "ring " +
        std::string(c.putBack) +
        " of placemark \"Ward\"; the boundary is set again as the server made it with those rings "
        "put back)\n";
    EXPECT_NE(log.find(holesLine), std::string::npos) << log;
    EXPECT_LT(log.find(holesLine), log.find("Ward - FIN `")) << log;
    const std::string lostConsole =
        "The server dropped inner ring " + std::string(c.lost) +
        " of placemark \"Ward\" and it could not be put back: the access points inside it are "
        "tagged with the placemark\n";
    const std::string lostLog =
        "Ward - HOLES LOST (the server dropped inner ring " + std::string(c.lost) +
        " of placemark \"Ward\" and it could not be put back: the access points inside it are "
        "tagged)\n";
    const std::string bars(c.holes.size(), '=');
    if (std::string(c.lost).empty()) {
      EXPECT_EQ(out, bars + " Ward\nUsing outerboundary\n");
      EXPECT_EQ(log.find("HOLES LOST"), std::string::npos) << log;
    } else {
      EXPECT_EQ(out, bars + " Ward\nUsing outerboundary\n" + lostConsole);
      EXPECT_NE(log.find(lostLog), std::string::npos) << log;
      EXPECT_LT(log.find("Ward - FIN `"), log.find(lostLog)) << log;
    }
  }
}

// A ring whose statement would be larger than the server takes is refused
// before it is sent, naming the limit and the size: an outer ring on the
// outer ring's path (the placemark touches nothing), a ring within the
// limit as before.
TEST(BoundaryTest, RingLargerThanTheServerTakesIsNotSent) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  RunOutput output;
  test::TempDir dir;
  output.runLog() = LogFile(::open(dir.file("run.log").c_str(), O_RDWR | O_CREAT, 0644));
  kml::Placemark big = square("Big", 0.5, 0.5, 1.5, 1.5);
  std::string ring;
  for (int i = 0; i < 100; ++i) {
    ring += "0.50000000000" + std::to_string(i) + ",0.5 ";
  }
  ring += "1.5,1.5 0.50000000000,0.5";
  big.Polygon.OuterBoundary.LinearRing.Coordinates = ring;
  const std::size_t size = createGeometryAreaSQL("big_main", ring).polygon.size();
  ASSERT_GT(size + 64, 2048u);

  ::testing::internal::CaptureStdout();
  auto [variable, err] = buildBoundaryForPlacemark(t.db(), output, big, {false, 2048});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "failed create area the outer ring of placemark \"Big\" is " +
                     std::to_string(size) +
                     " bytes of polygon text, more than the server takes in one statement "
                     "(max_allowed_packet = 2048 bytes)");
  auto [isNull, nullErr] = t.db().queryFirstInt("SELECT @`" + variable + "` IS NULL");
  ASSERT_FALSE(nullErr) << nullErr->message;
  EXPECT_EQ(isNull, std::optional<std::int64_t>(1));

  // The same ring with the server's own limit, read as a run reads it.
  auto [limit, limitErr] = readPacketLimit(t.db());
  ASSERT_FALSE(limitErr) << limitErr->message;
  EXPECT_GT(limit, 2048u);
  ::testing::internal::CaptureStdout();
  std::ignore = buildBoundaryForPlacemark(t.db(), output, big, {false, limit});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  output.runLog() = LogFile();
}

// A ring that crosses itself (a bow tie), from (x, y) with side `side`.
std::string bowTieRing(double x, double y, double side) {
  auto p = [](double a, double b) { return exact(a) + "," + exact(b) + " "; };
  return p(x, y) + p(x + side, y + side) + p(x + side, y) + p(x, y + side) + p(x, y);
}

// A bow tie with a hole in each wing, or with -multigeometry two bow ties.
kml::Placemark crossedPlacemark(bool multiGeometry) {
  kml::Placemark pm;
  pm.Name = "Bow Tie";
  if (multiGeometry) {
    for (const double x : {0.0, 20.0}) {
      pm.MultiGeometry.Polygons.emplace_back().OuterBoundary.LinearRing.Coordinates =
          bowTieRing(x, 0, 10);
    }
    return pm;
  }
  pm.Polygon.OuterBoundary.LinearRing.Coordinates = bowTieRing(0, 0, 10);
  pm.Polygon.InnerBoundary.LinearRing.push_back({kml::SharedText(squareRing(1, 4, 1))});
  pm.Polygon.InnerBoundary.LinearRing.push_back({kml::SharedText(squareRing(8, 4, 1))});
  return pm;
}

// MariaDB computes a difference and a union of rings that cross themselves
// and goes on; the run goes on on MySQL too, which refuses them (3037 or
// 3040): the placemark's boundary then fails as a refused outer ring does,
// naming the placemark, and is left NULL, so it touches no access point.
// Any other refusal of a difference still ends the run.
TEST(BoundaryTest, CrossedRingsFailTheBoundaryButNotTheRun) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  RunOutput output;
  for (const bool multiGeometry : {false, true}) {
    SCOPED_TRACE(multiGeometry ? "MariaDB, union" : "MariaDB, difference");
    ::testing::internal::CaptureStdout();
    auto [variable, err] = buildBoundaryForPlacemark(
        t.db(), output, crossedPlacemark(multiGeometry), {multiGeometry, 0});
    std::ignore = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << err->message;
    EXPECT_EQ(variable, "bow_tie_main");
  }

  struct Case {
    const char* name;
    bool multiGeometry;
    const char* refusedStatement;
    std::uint16_t code;
    const char* message;
    bool runGoesOn;
  };
  const Case cases[] = {
      {"difference, overlay error", false, "ST_DIFFERENCE", 3040,
       "Geometry overlay calculation error: geometry data is invalid in function st_difference.",
       true},
      {"difference, invalid data", false, "ST_DIFFERENCE", 3037,
       "Invalid GIS data provided to function st_difference.", true},
      {"union, invalid data", true, "ST_UNION", 3037,
       "Invalid GIS data provided to function st_union.", true},
      {"difference, another error", false, "ST_DIFFERENCE", 1105, "Unknown error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MySqlStandInOptions options;
    options.greetingMethod = "mysql_native_password";
    options.rules = {
        {c.refusedStatement, test::StandInReply::error(c.code, "HY000", c.message)},
        {"IS NULL", test::StandInReply::table({"n"}, {test::StandInColumn::kInt}, {{"0"}})},
    };
    test::MySqlStandIn standIn(options);
    ASSERT_NE(standIn.port(), 0u);
    std::string out;
    Result<std::string> built;
    {
      auto [address, addressErr] = parseDbAddress(
          "tcp(127.0.0.1:" + std::to_string(standIn.port()) + ")/acs?timeout=10s&tls=false");
      ASSERT_FALSE(addressErr);
      auto [db, openErr] = Connection::open(address, "kavrel", "pw");
      ASSERT_FALSE(openErr) << openErr->message;
      ::testing::internal::CaptureStdout();
      built = buildBoundaryForPlacemark(db, output, crossedPlacemark(c.multiGeometry),
                                        {c.multiGeometry, 0});
      out = ::testing::internal::GetCapturedStdout();
    }
    standIn.finish();
    const std::vector<std::string> executed = standIn.executed();
    const bool readBack = std::any_of(executed.begin(), executed.end(), [](const std::string& sql) {
      return sql.find("ST_ASTEXT") != std::string::npos;
    });
    if (!c.runGoesOn) {
      ASSERT_TRUE(built.err);
      EXPECT_TRUE(built.err->consoleShown);
      EXPECT_EQ(out, "Failed to create difference for bow_tie_main from 0_tmp. Unknown error");
      continue;
    }
    EXPECT_FALSE(built.err) << built.err->message;
    EXPECT_EQ(built.value, "bow_tie_main");
    EXPECT_EQ(out,
              std::string("failed create area the server could not compute the boundary of "
                          "placemark \"Bow Tie\": its rings cross themselves or each other (") +
                  c.message + ")");
    ASSERT_FALSE(executed.empty());
    EXPECT_EQ(executed.back(), "SET @`bow_tie_main` = NULL");
    EXPECT_FALSE(readBack);
    // Nothing more is computed once the boundary has failed (the second
    // hole is not subtracted).
    EXPECT_EQ(std::count_if(executed.begin(), executed.end(),
                            [&c](const std::string& sql) {
                              return sql.find(c.refusedStatement) != std::string::npos;
                            }),
              1);
  }
}

}  // namespace
}  // namespace kavrel
