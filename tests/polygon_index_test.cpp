// The client's side of containment: which points it decides itself, which it
// leaves to the server, and which boundaries it refuses to read.
#include "geo/polygon_index.h"

#include <geos_c.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kavrel {
namespace {

using Side = PolygonIndex::Side;

const char* sideName(Side side) {
  switch (side) {
    case Side::kInside:
      return "inside";
    case Side::kOutside:
      return "outside";
    case Side::kBand:
      return "band";
  }
  return "?";
}

/// The well-known binary of `wkt`, written by GEOS as the server would send
/// it (two dimensions, little-endian).
std::string wkbOf(const std::string& wkt) {
  struct ContextDeleter {
    void operator()(GEOSContextHandle_t c) const { GEOS_finish_r(c); }
  };
  std::unique_ptr<GEOSContextHandle_HS, ContextDeleter> owner(GEOS_init_r());
  GEOSContextHandle_t c = owner.get();
  auto dropReader = [c](GEOSWKTReader* r) { GEOSWKTReader_destroy_r(c, r); };
  auto dropWriter = [c](GEOSWKBWriter* w) { GEOSWKBWriter_destroy_r(c, w); };
  auto dropGeometry = [c](GEOSGeometry* g) { GEOSGeom_destroy_r(c, g); };
  auto dropBytes = [c](unsigned char* b) { GEOSFree_r(c, b); };
  std::unique_ptr<GEOSWKTReader, decltype(dropReader)> reader(GEOSWKTReader_create_r(c),
                                                              dropReader);
  std::unique_ptr<GEOSGeometry, decltype(dropGeometry)> geometry(
      GEOSWKTReader_read_r(c, reader.get(), wkt.c_str()), dropGeometry);
  if (!geometry) {
    ADD_FAILURE() << "test WKT does not parse: " << wkt;
    return {};
  }
  std::unique_ptr<GEOSWKBWriter, decltype(dropWriter)> writer(GEOSWKBWriter_create_r(c),
                                                              dropWriter);
  GEOSWKBWriter_setByteOrder_r(c, writer.get(), GEOS_WKB_NDR);
  std::size_t size = 0;
  std::unique_ptr<unsigned char, decltype(dropBytes)> bytes(
      GEOSWKBWriter_write_r(c, writer.get(), geometry.get(), &size), dropBytes);
  return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

PolygonIndex indexOf(const std::string& wkt) {
  auto [index, err] = PolygonIndex::fromWkb(wkbOf(wkt));
  EXPECT_FALSE(err) << wkt << ": " << err->message;
  return std::move(index);
}

struct PointCase {
  const char* what;
  double x;
  double y;
  Side expected;
};

void expectSides(const PolygonIndex& index, const std::vector<PointCase>& cases) {
  for (const PointCase& c : cases) {
    SCOPED_TRACE(c.what);
    Side side = index.classify(c.x, c.y);
    EXPECT_EQ(side, c.expected) << "(" << c.x << " " << c.y << ") is " << sideName(side)
                                << ", expected " << sideName(c.expected);
  }
}

// A square of one degree near Prague with a triangular hole whose long side
// runs diagonally, so that edges of both kinds and both rings are tried.
const char* const kHoled =
    "POLYGON((14 50, 15 50, 15 51, 14 51, 14 50),"
    " (14.2 50.2, 14.6 50.2, 14.2 50.6, 14.2 50.2))";

TEST(ContainmentTest, DecidesOnlyPointsClearOfEveryEdge) {
  PolygonIndex index = indexOf(kHoled);
  expectSides(
      index,
      {
          {"clearly inside", 14.8, 50.8, Side::kInside},
          {"inside, near the hole", 14.5, 50.5, Side::kInside},
          {"clearly outside, beyond the extent", 13.0, 50.5, Side::kOutside},
          {"clearly outside, other side", 15.5, 50.5, Side::kOutside},
          {"in the hole", 14.3, 50.3, Side::kOutside},
          {"on an outer edge", 14.5, 50.0, Side::kBand},
          {"on an outer vertex", 15.0, 51.0, Side::kBand},
          {"on the first vertex", 14.0, 50.0, Side::kBand},
          {"on a hole edge", 14.4, 50.2, Side::kBand},
          {"on a hole vertex", 14.2, 50.6, Side::kBand},
          {"on the hole's diagonal edge", 14.4, 50.4, Side::kBand},
          {"1e-12 inside an outer edge", 14.5, 50.0 + 1e-12, Side::kBand},
          {"1e-12 outside an outer edge", 14.5, 50.0 - 1e-12, Side::kBand},
          {"1e-12 outside an outer vertex", 15.0 + 1e-12, 51.0 + 1e-12, Side::kBand},
          {"1e-12 into the hole", 14.4, 50.2 + 1e-12, Side::kBand},
          {"1e-12 off the diagonal, in the hole", 14.4 - 1e-12, 50.4 - 1e-12, Side::kBand},
          {"1e-12 off the diagonal, in the polygon", 14.4 + 1e-12, 50.4 + 1e-12, Side::kBand},
          {"1e-6 inside an outer edge", 14.5, 50.0 + 1e-6, Side::kInside},
          {"1e-6 outside an outer edge", 14.5, 50.0 - 1e-6, Side::kOutside},
          {"1e-6 outside an outer vertex", 15.0 + 1e-6, 51.0, Side::kOutside},
          {"1e-6 short of a hole edge", 14.4, 50.2 - 1e-6, Side::kInside},
          {"1e-6 into the hole", 14.4, 50.2 + 1e-6, Side::kOutside},
          {"1e-6 off the diagonal, in the hole", 14.4 - 1e-6, 50.4 - 1e-6, Side::kOutside},
          {"1e-6 off the diagonal, in the polygon", 14.4 + 1e-6, 50.4 + 1e-6, Side::kInside},
          {"not a number", std::nan(""), 50.5, Side::kBand},
          {"infinite", 14.5, std::numeric_limits<double>::infinity(), Side::kBand},
      });
}

TEST(ContainmentTest, MultiPolygonPartsAndTheGapBetweenThem) {
  PolygonIndex index = indexOf(
      "MULTIPOLYGON(((14 50, 14.1 50, 14.1 50.1, 14 50.1, 14 50)),"
      " ((14.2 50, 14.3 50, 14.3 50.1, 14.2 50.1, 14.2 50)))");
  expectSides(index, {
                         {"in the first part", 14.05, 50.05, Side::kInside},
                         {"in the second part", 14.25, 50.05, Side::kInside},
                         {"in the gap, inside the extent", 14.15, 50.05, Side::kOutside},
                         {"on the first part's edge", 14.1, 50.05, Side::kBand},
                         {"on the second part's edge", 14.2, 50.05, Side::kBand},
                         {"on the second part's vertex", 14.3, 50.1, Side::kBand},
                     });
}

// Where coordinates run into millions (projected metres), neighbouring
// doubles lie about a nanometre apart: a band of a fixed 1e-9 would hold
// hardly any of them, and the server's rounding of a point a few places off
// an edge could go either way. The band must widen with the coordinates.
TEST(ContainmentTest, BandWidensWithLargeCoordinates) {
  const double x0 = 1600000;
  const double y0 = 6400000;
  PolygonIndex index = indexOf(
      "POLYGON((1600000 6400000, 1601000 6400000, 1601000 6401000,"
      " 1600000 6401000, 1600000 6400000))");
  double fewPlacesInside = y0;
  double fewPlacesOutside = y0;
  for (int i = 0; i < 8; ++i) {
    fewPlacesInside = std::nextafter(fewPlacesInside, 1e300);
    fewPlacesOutside = std::nextafter(fewPlacesOutside, -1e300);
  }
  expectSides(index,
              {
                  {"on the edge", x0 + 500, y0, Side::kBand},
                  {"eight doubles inside the edge", x0 + 500, fewPlacesInside, Side::kBand},
                  {"eight doubles outside the edge", x0 + 500, fewPlacesOutside, Side::kBand},
                  {"a millimetre inside", x0 + 500, y0 + 1e-3, Side::kInside},
                  {"a millimetre outside", x0 + 500, y0 - 1e-3, Side::kOutside},
              });
}

TEST(ContainmentTest, EnvelopeAndBandOfDegrees) {
  PolygonIndex index = indexOf(kHoled);
  PolygonIndex::Envelope box = index.envelope();
  EXPECT_EQ(box.minX, 14.0);
  EXPECT_EQ(box.minY, 50.0);
  EXPECT_EQ(box.maxX, 15.0);
  EXPECT_EQ(box.maxY, 51.0);
  // Wide enough for every disagreement seen between client and server
  // (within 7.1e-15 degrees of an edge), narrow enough to hold almost no
  // real access point (a micro-degree is about 0.1 m).
  EXPECT_GE(index.epsilon(), 1e-9);
  EXPECT_LE(index.epsilon(), 1e-7);
}

// A moved index keeps working, and an index holding nothing leaves every
// point to the server.
TEST(ContainmentTest, MovedAndEmptyIndexes) {
  PolygonIndex moved = indexOf(kHoled);
  PolygonIndex index = std::move(moved);
  EXPECT_EQ(index.classify(14.8, 50.8), Side::kInside);
  PolygonIndex other;
  other = std::move(index);
  EXPECT_EQ(other.classify(14.3, 50.3), Side::kOutside);

  PolygonIndex empty;
  EXPECT_EQ(empty.classify(14.8, 50.8), Side::kBand);
}

TEST(ContainmentTest, RefusesWhatIsNotAValidPolygon) {
  std::string square = wkbOf("POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))");
  struct Case {
    const char* what;
    std::string wkb;
    const char* messageHolds;
  };
  const std::vector<Case> cases = {
      {"garbage bytes", "this is no geometry at all", "well-known binary"},
      {"no bytes", "", "no bytes"},
      {"a polygon cut short", square.substr(0, square.size() / 2), "well-known binary"},
      {"a point", wkbOf("POINT(14.4 50.08)"), "Point"},
      {"a line", wkbOf("LINESTRING(0 0, 1 1)"), "LineString"},
      {"a collection", wkbOf("GEOMETRYCOLLECTION(POLYGON((0 0, 1 0, 1 1, 0 0)))"),
       "GeometryCollection"},
      {"an empty polygon", wkbOf("POLYGON EMPTY"), "empty"},
      {"an empty multipolygon", wkbOf("MULTIPOLYGON EMPTY"), "empty"},
      {"a bow-tie", wkbOf("POLYGON((0 0, 1 1, 1 0, 0 1, 0 0))"), "not a valid polygon"},
      {"a hole outside its shell",
       wkbOf("POLYGON((0 0, 1 0, 1 1, 0 1, 0 0), (2 2, 3 2, 3 3, 2 2))"), "not a valid polygon"},
      {"overlapping parts",
       wkbOf("MULTIPOLYGON(((0 0, 2 0, 2 2, 0 2, 0 0)), ((1 1, 3 1, 3 3, 1 3, 1 1)))"),
       "not a valid polygon"},
      {"coordinates out of any map", wkbOf("POLYGON((0 0, 1e200 0, 1e200 1e200, 0 1e200, 0 0))"),
       "too large"},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [index, err] = PolygonIndex::fromWkb(c.wkb);
    if (!err) {
      ADD_FAILURE() << "read as a polygon";
      continue;
    }
    EXPECT_NE(err->message.find(c.messageHolds), std::string::npos) << err->message;
    EXPECT_EQ(index.classify(0.5, 0.5), Side::kBand);
  }
  // GEOS reports through the index, never on the console.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kavrel
