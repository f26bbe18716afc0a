// Boundary construction in the connection, on the private test server, for
// the paths that go on after a failure.
#include "boundary.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "output.h"
#include "placemark.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

kml::Placemark square(const std::string& name, double x0, double y0, double x1, double y1) {
  auto p = [](double x, double y) { return std::to_string(x) + "," + std::to_string(y) + ",0 "; };
  kml::Placemark pm;
  pm.Name = name;
  pm.Polygon.OuterBounary.LinearRing.Coordinates =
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
  test::TempDir dir;
  logFile = LogFile(::open(dir.file("run.log").c_str(), O_RDWR | O_CREAT, 0644));
  std::int64_t inside = t.addAccessPoint(1, 1);
  std::int64_t region = t.addTag("R RNO");
  std::int64_t area = t.addTag("A ANO");
  kml::Placemark malformed = square("block 7", 0.5, 0.5, 1.5, 1.5);
  malformed.Polygon.OuterBounary.LinearRing.Coordinates = "0.5,0.5 1.5,0.5";

  ::testing::internal::CaptureStdout();
  handlePlacemark(t.db(), "A ANO", area, "R RNO", region, {square("Block-7", 0.5, 0.5, 1.5, 1.5)});
  // "block 7" maps to the same variable as "Block-7".
  std::string name = handlePlacemark(t.db(), "A ANO", area, "R RNO", region, {malformed});
  std::string out = ::testing::internal::GetCapturedStdout();
  logFile = LogFile();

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
  std::int64_t inside = t.addAccessPoint(1, 1);
  std::int64_t region = t.addTag("R RNO");
  std::int64_t area = t.addTag("A ANO");
  ::testing::internal::CaptureStdout();
  std::string name =
      handlePlacemark(t.db(), "A ANO", area, "R RNO", region, {square("Sq", 0.5, 0.5, 1.5, 1.5)});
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
  t.addAccessPoint(1, 1);
  const std::string names[] = {std::string(80, 'x'), "Gate \xF0\x9F\x9A\xAA north",
                               std::string(70, 'y') + "\xF0\x9F\x98\x80"};
  for (const std::string& placemarkName : names) {
    SCOPED_TRACE(placemarkName);
    ::testing::internal::CaptureStdout();
    auto [variable, err] =
        buildBoundaryForPlacemark(t.db(), square(placemarkName, 0.5, 0.5, 1.5, 1.5));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err);
    EXPECT_EQ(out, "");
    auto [wkt, wktErr] = t.db().queryText("SELECT ST_ASTEXT(@`" + variable + "`)");
    ASSERT_FALSE(wktErr) << wktErr->message;
    EXPECT_TRUE(wkt.has_value());
  }
}

}  // namespace
}  // namespace kavrel
