#include "geo/polygon_index.h"

#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geo/geos_handles.h"

namespace kavrel {
namespace {

using geos::ContextPtr;
using geos::GeometryDeleter;
using geos::GeometryPtr;

using geos::PreparedDeleter;
using geos::PreparedPtr;

/// Text that GEOS allocated (GEOSisValidReason_r, GEOSGeomType_r).
using GeosTextPtr = geos::FreePtr<char>;

/// The narrowest band, for coordinates in degrees. Where the client's and
/// the server's answers were compared point by point, every disagreement
/// lay within 7.1e-15 degrees of an edge (one unit in the last place of a
/// latitude near 50): 1e-9 leaves a margin of five orders of magnitude, and
/// is still about a tenth of a millimetre on the ground, so almost no real
/// access point falls in it.
constexpr double kMinEpsilon = 1e-9;

/// The band relative to the largest coordinate. Rounding in either program
/// grows with the size of the coordinates (a double holds about 16 digits,
/// and the server turns coordinates into integers), so polygons in
/// projected metres, where coordinates reach millions, need a wider band
/// than 1e-9: 1e-12 of the largest coordinate stays more than a thousand
/// times above a few units in the last place, and at five million metres it
/// is still only five micrometres.
constexpr double kRelativeEpsilon = 1e-12;

/// Coordinates beyond this are no map's, and squared distances and the
/// products of the orientation tests would come near the end of the double
/// range: such a polygon is left to the server.
constexpr double kLargestCoordinate = 1e100;

extern "C" void keepMessage(const char* message, void* userdata) {
  auto* kept = static_cast<std::string*>(userdata);
  try {
    kept->assign(message ? message : "");
  } catch (...) {
    kept->clear();
  }
}

/// Appends the edges of one ring; false when GEOS could not hand them over.
bool addRingEdges(GEOSContextHandle_t context, const GEOSGeometry* ring,
                  std::vector<EdgeGrid::Segment>& edges) {
  const GEOSCoordSequence* points = ring ? GEOSGeom_getCoordSeq_r(context, ring) : nullptr;
  unsigned int size = 0;
  if (!points || GEOSCoordSeq_getSize_r(context, points, &size) != 1) {
    return false;
  }
  double x0 = 0;
  double y0 = 0;
  for (unsigned int i = 0; i < size; ++i) {
    double x = 0;
    double y = 0;
    if (GEOSCoordSeq_getXY_r(context, points, i, &x, &y) != 1) {
      return false;
    }
    if (i > 0) {
      edges.push_back({x0, y0, x, y});
    }
    x0 = x;
    y0 = y;
  }
  return true;
}

/// The edges of every ring of a polygon or multipolygon; nullopt when GEOS
/// could not hand them over.
std::optional<std::vector<EdgeGrid::Segment>> ringEdges(GEOSContextHandle_t context,
                                                        const GEOSGeometry* geometry) {
  std::vector<EdgeGrid::Segment> edges;
  const int polygons = GEOSGetNumGeometries_r(context, geometry);
  if (polygons < 0) {
    return std::nullopt;
  }
  for (int p = 0; p < polygons; ++p) {
    const GEOSGeometry* polygon = GEOSGetGeometryN_r(context, geometry, p);
    const int holes = polygon ? GEOSGetNumInteriorRings_r(context, polygon) : -1;
    if (holes < 0 || !addRingEdges(context, GEOSGetExteriorRing_r(context, polygon), edges)) {
      return std::nullopt;
    }
    for (int h = 0; h < holes; ++h) {
      if (!addRingEdges(context, GEOSGetInteriorRingN_r(context, polygon, h), edges)) {
        return std::nullopt;
      }
    }
  }
  return edges;
}

}  // namespace

/// One GEOS context, the prepared polygon it made, and the grid of its edges.
/// Members are destroyed in reverse order: the prepared geometries before
/// the geometries they point into, the context last. Not for use from two
/// threads at once: GEOS builds the prepared geometries' indexes lazily.
struct PolygonIndex::Impl {
  ContextPtr context;
  /// The last error or notice GEOS raised in this context; GEOS never
  /// prints them itself.
  std::string message;
  GeometryPtr polygon;
  PreparedPtr preparedPolygon;
  /// The rings' edges, for the band test.
  EdgeGrid edges;
  Envelope envelope;
  double epsilon = 0;

  /// GEOS's last message, or `fallback` when it gave none.
  std::string reason(const char* fallback) const {
    return message.empty() ? std::string(fallback) : message;
  }
};

PolygonIndex::PolygonIndex() = default;
PolygonIndex::PolygonIndex(PolygonIndex&&) noexcept = default;
PolygonIndex& PolygonIndex::operator=(PolygonIndex&&) noexcept = default;
PolygonIndex::~PolygonIndex() = default;

Result<PolygonIndex> PolygonIndex::fromWkb(std::string_view wkb, std::size_t gridBudgetBytes) {
  auto impl = std::make_unique<Impl>();
  impl->context = geos::makeContext(keepMessage, &impl->message);
  GEOSContextHandle_t context = impl->context.get();
  if (!context) {
    return {{}, makeError("cannot read the boundary: no GEOS context")};
  }

  if (wkb.empty()) {
    return {{}, makeError("cannot read the boundary: no bytes")};
  }
  const geos::WkbReaderPtr reader = geos::makeWkbReader(context);
  if (!reader) {
    return {{}, makeError("cannot read the boundary: " + impl->reason("no WKB reader"))};
  }
  impl->polygon = geos::readWkb(context, reader.get(), wkb);
  if (!impl->polygon) {
    return {{},
            makeError("cannot read the boundary as well-known binary: " +
                      impl->reason("unreadable bytes"))};
  }
  GEOSGeometry* polygon = impl->polygon.get();

  int type = GEOSGeomTypeId_r(context, polygon);
  if (type != GEOS_POLYGON && type != GEOS_MULTIPOLYGON) {
    GeosTextPtr name(GEOSGeomType_r(context, polygon), geos::FreeDeleter<char>{context});
    return {{},
            makeError(std::string("the boundary is a ") + (name ? name.get() : "geometry") +
                      ", not a Polygon or MultiPolygon")};
  }
  char empty = GEOSisEmpty_r(context, polygon);
  if (empty != 0) {
    return {{},
            makeError(empty == 1 ? "the boundary is an empty polygon"
                                 : "cannot read the boundary: " + impl->reason("emptiness"))};
  }
  char valid = GEOSisValid_r(context, polygon);
  if (valid != 1) {
    GeosTextPtr why(valid == 0 ? GEOSisValidReason_r(context, polygon) : nullptr,
                    geos::FreeDeleter<char>{context});
    return {{},
            makeError("the boundary is not a valid polygon: " +
                      (why ? std::string(why.get()) : impl->reason("validity unknown")))};
  }

  Envelope& box = impl->envelope;
  if (GEOSGeom_getXMin_r(context, polygon, &box.minX) != 1 ||
      GEOSGeom_getYMin_r(context, polygon, &box.minY) != 1 ||
      GEOSGeom_getXMax_r(context, polygon, &box.maxX) != 1 ||
      GEOSGeom_getYMax_r(context, polygon, &box.maxY) != 1) {
    return {{}, makeError("cannot read the boundary's extent: " + impl->reason("no envelope"))};
  }
  double largest = std::max(
      {std::fabs(box.minX), std::fabs(box.minY), std::fabs(box.maxX), std::fabs(box.maxY)});
  if (!std::isfinite(largest) || largest > kLargestCoordinate) {
    return {{}, makeError("the boundary's coordinates are too large to judge on the client")};
  }
  impl->epsilon = std::max(kMinEpsilon, kRelativeEpsilon * largest);

  auto edges = ringEdges(context, polygon);
  if (!edges) {
    return {{}, makeError("cannot take the boundary's rings: " + impl->reason("no rings"))};
  }
  auto [grid, gridErr] = EdgeGrid::make(std::move(*edges), impl->epsilon, gridBudgetBytes);
  if (gridErr) {
    return {{}, makeError("cannot index the boundary's edges: " + gridErr->message)};
  }
  impl->edges = std::move(grid);
  impl->preparedPolygon = PreparedPtr(GEOSPrepare_r(context, polygon), PreparedDeleter{context});
  if (!impl->preparedPolygon) {
    return {{}, makeError("cannot prepare the boundary: " + impl->reason("no prepared geometry"))};
  }

  PolygonIndex index;
  index.impl_ = std::move(impl);
  return {std::move(index), std::nullopt};
}

PolygonIndex::Side PolygonIndex::classify(double x, double y) const {
  // An index that holds no polygon, a coordinate that is not a number, and
  // any failure inside GEOS all leave the point to the server.
  if (!impl_ || !std::isfinite(x) || !std::isfinite(y)) {
    return Side::kBand;
  }
  const Impl& impl = *impl_;
  const double eps = impl.epsilon;
  const Envelope& box = impl.envelope;
  if (x < box.minX - eps || x > box.maxX + eps || y < box.minY - eps || y > box.maxY + eps) {
    return Side::kOutside;
  }
  if (impl.edges.near(x, y)) {
    return Side::kBand;
  }
  // GEOS 3.11 has no point test on bare coordinates, so each call makes one
  // point; the prepared polygon keeps its index between calls.
  GEOSContextHandle_t context = impl.context.get();
  GeometryPtr point(GEOSGeom_createPointFromXY_r(context, x, y), GeometryDeleter{context});
  if (!point) {
    return Side::kBand;
  }
  switch (GEOSPreparedContains_r(context, impl.preparedPolygon.get(), point.get())) {
    case 1:
      return Side::kInside;
    case 0:
      return Side::kOutside;
    default:
      return Side::kBand;
  }
}

double PolygonIndex::epsilon() const { return impl_ ? impl_->epsilon : 0; }

PolygonIndex::Envelope PolygonIndex::envelope() const {
  return impl_ ? impl_->envelope : Envelope{};
}

}  // namespace kavrel
