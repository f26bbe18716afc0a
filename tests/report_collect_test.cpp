// What the report is made of: boundaries read back from the server's
// well-known binary, and the access points around the applied placemarks
// with this run's tags, on the private test server.
#include "report/report_collect.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/server_wkb.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

using test::serverWkb;

// A big-endian polygon with one ring, written by hand.
std::string bigEndianTriangle() {
  std::string wkb(1, '\0');
  auto u32 = [&wkb](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) wkb += static_cast<char>((v >> shift) & 0xFF);
  };
  auto f64 = [&wkb](double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int shift = 56; shift >= 0; shift -= 8) wkb += static_cast<char>((bits >> shift) & 0xFF);
  };
  u32(3);
  u32(1);
  u32(4);
  for (auto [x, y] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {0.0, 0.0}}) {
    f64(x);
    f64(y);
  }
  return wkb;
}

TEST(ReportCollectTest, PolygonsFromWellKnownBinary) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  auto [square, squareErr] =
      polygonsFromWkb(serverWkb(t.db(), "POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,2 1,2 2,1 1))"));
  ASSERT_FALSE(squareErr) << squareErr->message;
  ASSERT_EQ(square.size(), 1u);
  ASSERT_EQ(square[0].size(), 2u);
  EXPECT_EQ(square[0][0].size(), 5u);
  EXPECT_EQ(square[0][1][1], (Coordinate{2, 1}));

  auto [multi, multiErr] = polygonsFromWkb(serverWkb(
      t.db(),
      "MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((14.4123456789 50.08,15 50,15 51,14.4123456789 50.08)))"));
  ASSERT_FALSE(multiErr) << multiErr->message;
  ASSERT_EQ(multi.size(), 2u);
  EXPECT_EQ(multi[1][0][0], (Coordinate{14.4123456789, 50.08}));

  auto [big, bigErr] = polygonsFromWkb(bigEndianTriangle());
  ASSERT_FALSE(bigErr) << bigErr->message;
  EXPECT_EQ(big[0][0][1], (Coordinate{1, 0}));

  const std::string point = serverWkb(t.db(), "POINT(1 2)");
  const std::string collection = serverWkb(t.db(), "GEOMETRYCOLLECTION(POINT(1 2))");
  const std::string whole = serverWkb(t.db(), "POLYGON((0 0,4 0,4 4,0 0))");
  for (const std::string& bad :
       {std::string(), point, collection, whole.substr(0, whole.size() - 3), whole + "x",
        std::string("\x07\x03\x00\x00\x00", 5)}) {
    SCOPED_TRACE(bad.size());
    auto [polygons, err] = polygonsFromWkb(bad);
    EXPECT_TRUE(err);
    EXPECT_TRUE(polygons.empty());
  }
}

// The access points around the placemarks, with only this run's tags, and
// the ones inside a placemark that lost its tag marked.
TEST(ReportCollectTest, AccessPointsAroundThePlacemarks) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::int64_t inside = t.addAccessPoint(1, 1);
  std::int64_t lost = t.addAccessPoint(2, 2);
  std::int64_t nearby = t.addAccessPoint(3.5, 0.5);  // in the box, outside the polygon
  t.addAccessPoint(10, 10);                          // far away
  std::int64_t region = t.addTag("R RNO");
  std::int64_t area = t.addTag("A ANO");
  std::int64_t own = t.addTag("P");
  std::int64_t foreign = t.addTag("Cleaning crew");
  for (std::int64_t tag : {region, area, own}) t.assign(tag, inside);
  t.assign(region, lost);
  t.assign(foreign, nearby);

  Ledger ledger;
  ledger.touch(region, "R RNO", TagKind::kRegion);
  ledger.touch(area, "A ANO", TagKind::kArea);
  ledger.touch(own, "P", TagKind::kPlacemark);
  ledger.added(own, 2);
  ASSERT_FALSE(ledger.countAfter(t.db()));

  ReportCollector collector;
  const std::vector<std::int64_t> insideIds = {inside, lost};
  const std::map<std::int64_t, std::int64_t> removedPerTag;
  const std::string boundary = serverWkb(t.db(), "POLYGON((0.5 0.5,4 0.5,0.5 4,0.5 0.5))");
  collector.placemarkApplied({.name = "P",
                              .region = "R RNO",
                              .area = "A ANO",
                              .tags = {.region = region, .area = area, .placemark = own},
                              .inside = insideIds,
                              .boundaryWkb = boundary,
                              .counts = {},
                              .removedPerTag = removedPerTag});
  auto [data, err] = collector.finish(t.db(), ledger, "map.kml", true);
  ASSERT_FALSE(err) << err->message;

  EXPECT_EQ(data.source, "map.kml");
  EXPECT_TRUE(data.dryRun);
  ASSERT_EQ(data.tags.size(), 3u);
  EXPECT_EQ(data.tags[2].after, 1);
  EXPECT_EQ(data.added[2], 2);
  ASSERT_EQ(data.accessPoints.size(), 3u);
  for (const ReportAccessPoint& point : data.accessPoints) {
    SCOPED_TRACE(point.id);
    if (point.id == inside) {
      EXPECT_EQ(point.tags, (std::vector<std::int64_t>{region, area, own}));
      EXPECT_FALSE(point.missingTag);
    } else if (point.id == lost) {
      EXPECT_EQ(point.tags, (std::vector<std::int64_t>{region}));
      EXPECT_TRUE(point.missingTag);
    } else {
      EXPECT_EQ(point.id, nearby);
      EXPECT_EQ(point.x, 3.5);
      EXPECT_TRUE(point.tags.empty());
      EXPECT_FALSE(point.missingTag);
    }
  }
}

}  // namespace
}  // namespace kavrel
