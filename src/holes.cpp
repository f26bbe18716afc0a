#include "holes.h"

#include <geos_c.h>

#include <memory>
#include <optional>

#include "geos_handles.h"

namespace kavrel {
namespace {

using geos::ContextPtr;
using geos::GeometryDeleter;
using geos::GeometryPtr;

extern "C" void ignoreMessage(const char* /*message*/, void* /*userdata*/) {}

class Geos {
 public:
  Geos() : context_(GEOS_init_r()) {
    if (context_) {
      GEOSContext_setNoticeMessageHandler_r(context_.get(), ignoreMessage, nullptr);
      GEOSContext_setErrorMessageHandler_r(context_.get(), ignoreMessage, nullptr);
    }
  }

  bool ok() const { return context_ != nullptr; }

  GeometryPtr own(GEOSGeometry* geometry) const {
    return GeometryPtr(geometry, GeometryDeleter{context_.get()});
  }

  // A valid polygon read from text; null when it is anything else.
  GeometryPtr validPolygon(std::string_view text) const {
    GEOSWKTReader* reader = GEOSWKTReader_create_r(context_.get());
    if (reader == nullptr) {
      return own(nullptr);
    }
    const std::string copy(text);
    GeometryPtr polygon = own(GEOSWKTReader_read_r(context_.get(), reader, copy.c_str()));
    GEOSWKTReader_destroy_r(context_.get(), reader);
    if (!polygon || GEOSGeomTypeId_r(context_.get(), polygon.get()) != GEOS_POLYGON ||
        GEOSisValid_r(context_.get(), polygon.get()) != 1) {
      return own(nullptr);
    }
    return polygon;
  }

  // A non-empty polygon or multipolygon read from well-known binary; null
  // otherwise.
  GeometryPtr areaFromWkb(std::string_view wkb) const {
    GEOSWKBReader* reader = GEOSWKBReader_create_r(context_.get());
    if (reader == nullptr) {
      return own(nullptr);
    }
    GeometryPtr area = own(GEOSWKBReader_read_r(
        context_.get(), reader, reinterpret_cast<const unsigned char*>(wkb.data()), wkb.size()));
    GEOSWKBReader_destroy_r(context_.get(), reader);
    if (!area || GEOSisEmpty_r(context_.get(), area.get()) != 0) {
      return own(nullptr);
    }
    const int type = GEOSGeomTypeId_r(context_.get(), area.get());
    if (type != GEOS_POLYGON && type != GEOS_MULTIPOLYGON) {
      return own(nullptr);
    }
    return area;
  }

  // A point inside the part of `hole` that lies in `outer`; null when
  // they do not overlap with an area. Nothing when GEOS fails.
  std::optional<GeometryPtr> pointInOverlap(const GEOSGeometry* outer,
                                            const GEOSGeometry* hole) const {
    GEOSContextHandle_t c = context_.get();
    GeometryPtr overlap = own(GEOSIntersection_r(c, outer, hole));
    double area = 0;
    if (!overlap || GEOSArea_r(c, overlap.get(), &area) != 1) {
      return std::nullopt;
    }
    if (area <= 0) {
      return own(nullptr);
    }
    GeometryPtr point = own(GEOSPointOnSurface_r(c, overlap.get()));
    if (!point) {
      return std::nullopt;
    }
    return point;
  }

  // Whether `area` holds `point`; nothing when GEOS fails.
  std::optional<bool> holds(const GEOSGeometry* area, const GEOSGeometry* point) const {
    const char held = GEOSContains_r(context_.get(), area, point);
    if (held == 2) {
      return std::nullopt;
    }
    return held == 1;
  }

  // Outer less its holes; null when GEOS fails.
  GeometryPtr difference(const GEOSGeometry* outer, std::span<const GeometryPtr> holes) const {
    GEOSContextHandle_t c = context_.get();
    GeometryPtr result = own(GEOSGeom_clone_r(c, outer));
    for (const GeometryPtr& hole : holes) {
      if (!result) {
        break;
      }
      result = own(GEOSDifference_r(c, result.get(), hole.get()));
    }
    return result;
  }

  // The union of two areas; null when GEOS fails.
  GeometryPtr unite(GeometryPtr a, GeometryPtr b) const {
    if (!a || !b) {
      return own(nullptr);
    }
    return own(GEOSUnion_r(context_.get(), a.get(), b.get()));
  }

  // The geometry as hexadecimal well-known binary; empty when GEOS fails.
  std::string hexWkb(const GEOSGeometry* geometry) const {
    GEOSContextHandle_t c = context_.get();
    GEOSWKBWriter* writer = GEOSWKBWriter_create_r(c);
    if (writer == nullptr) {
      return "";
    }
    std::size_t size = 0;
    geos::FreePtr<unsigned char> hex(GEOSWKBWriter_writeHEX_r(c, writer, geometry, &size),
                                     geos::FreeDeleter<unsigned char>{c});
    GEOSWKBWriter_destroy_r(c, writer);
    if (!hex) {
      return "";
    }
    return {reinterpret_cast<const char*>(hex.get()), size};
  }

 private:
  ContextPtr context_;
};

}  // namespace

namespace {

// A polygon read: its outer ring and inner rings as polygons.
struct ReadPolygon {
  GeometryPtr outer;
  std::vector<GeometryPtr> holes;
};

// Every polygon read, valid; nothing when one is not.
std::optional<std::vector<ReadPolygon>> readPolygons(const Geos& geos,
                                                     std::span<const MapPolygon> polygons) {
  std::vector<ReadPolygon> read;
  read.reserve(polygons.size());
  for (const MapPolygon& rings : polygons) {
    ReadPolygon& polygon = read.emplace_back();
    polygon.outer = geos.validPolygon(rings.outer);
    if (!polygon.outer) {
      return std::nullopt;
    }
    for (const std::string& inner : rings.inner) {
      polygon.holes.push_back(geos.validPolygon(inner));
      if (!polygon.holes.back()) {
        return std::nullopt;
      }
    }
  }
  return read;
}

// The union of every outer ring less its holes; null when GEOS fails.
GeometryPtr expectedBoundary(const Geos& geos, const std::vector<ReadPolygon>& polygons) {
  GeometryPtr expected = geos.own(nullptr);
  for (const ReadPolygon& polygon : polygons) {
    GeometryPtr part = geos.difference(polygon.outer.get(), polygon.holes);
    expected = expected ? geos.unite(std::move(expected), std::move(part)) : std::move(part);
    if (!expected) {
      return expected;
    }
  }
  return expected;
}

// The boundary the rings make, computed once and only when asked for: most
// boundaries keep every hole, and then it is never needed.
class Expected {
 public:
  Expected(const Geos& geos, const std::vector<ReadPolygon>& polygons)
      : geos_(geos), polygons_(polygons), geometry_(geos.own(nullptr)) {}

  // Null when GEOS fails.
  const GEOSGeometry* get() {
    if (!computed_) {
      geometry_ = expectedBoundary(geos_, polygons_);
      computed_ = true;
    }
    return geometry_.get();
  }

 private:
  const Geos& geos_;
  const std::vector<ReadPolygon>& polygons_;
  GeometryPtr geometry_;
  bool computed_ = false;
};

// Whether `boundary` covers a point inside the hole that the rings leave
// out; nothing when the client cannot tell.
std::optional<bool> holeLost(const Geos& geos, const GEOSGeometry* boundary, Expected& expected,
                             const ReadPolygon& polygon, const GeometryPtr& hole) {
  std::optional<GeometryPtr> point = geos.pointInOverlap(polygon.outer.get(), hole.get());
  if (!point) {
    return std::nullopt;
  }
  if (!*point) {
    return false;
  }
  const std::optional<bool> held = geos.holds(boundary, point->get());
  if (!held || !*held) {
    return held;
  }
  // Covered: lost, unless another polygon of the boundary holds the point.
  const GEOSGeometry* meant = expected.get();
  if (meant == nullptr) {
    return std::nullopt;
  }
  const std::optional<bool> inside = geos.holds(meant, point->get());
  if (!inside) {
    return std::nullopt;
  }
  return !*inside;
}

}  // namespace

HoleRepair findLostHoles(std::string_view serverWkb, std::span<const MapPolygon> polygons) {
  Geos geos;
  if (!geos.ok()) {
    return {};
  }
  GeometryPtr boundary = geos.areaFromWkb(serverWkb);
  std::optional<std::vector<ReadPolygon>> read = readPolygons(geos, polygons);
  if (!boundary || !read) {
    return {};
  }
  Expected expected(geos, *read);
  HoleRepair repair;
  for (std::size_t p = 0; p < read->size(); ++p) {
    const ReadPolygon& polygon = (*read)[p];
    for (std::size_t h = 0; h < polygon.holes.size(); ++h) {
      const std::optional<bool> lost =
          holeLost(geos, boundary.get(), expected, polygon, polygon.holes[h]);
      if (!lost) {
        return {};
      }
      if (*lost) {
        repair.lost.push_back({p + 1, h + 1});
      }
    }
  }
  if (repair.lost.empty()) {
    return {};
  }
  const GEOSGeometry* kept = expected.get();
  repair.wkbHex = kept ? geos.hexWkb(kept) : "";
  if (repair.wkbHex.empty()) {
    return {};
  }
  return repair;
}

}  // namespace kavrel
