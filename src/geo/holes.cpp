#include "geo/holes.h"

#include <geos_c.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "geo/geos_handles.h"

namespace kavrel {
namespace {

using geos::ContextPtr;
using geos::GeometryDeleter;
using geos::GeometryPtr;

extern "C" void ignoreMessage(const char* /*message*/, void* /*userdata*/) {}

class Geos {
 public:
  Geos() : context_(geos::makeContext(ignoreMessage, nullptr)) {}

  bool ok() const { return context_ != nullptr; }
  GEOSContextHandle_t context() const { return context_.get(); }

  GeometryPtr own(GEOSGeometry* geometry) const {
    return GeometryPtr(geometry, GeometryDeleter{context_.get()});
  }

  // A polygon read from text, valid or not; null when it is anything else.
  GeometryPtr anyPolygon(std::string_view text) const {
    const geos::WktReaderPtr reader = geos::makeWktReader(context_.get());
    if (!reader) {
      return own(nullptr);
    }
    const std::string copy(text);
    GeometryPtr polygon = own(GEOSWKTReader_read_r(context_.get(), reader.get(), copy.c_str()));
    if (!polygon || GEOSGeomTypeId_r(context_.get(), polygon.get()) != GEOS_POLYGON) {
      return own(nullptr);
    }
    return polygon;
  }

  bool valid(const GEOSGeometry* geometry) const {
    return GEOSisValid_r(context_.get(), geometry) == 1;
  }

  // A valid polygon read from text; null when it is anything else.
  GeometryPtr validPolygon(std::string_view text) const {
    GeometryPtr polygon = anyPolygon(text);
    if (!polygon || !valid(polygon.get())) {
      return own(nullptr);
    }
    return polygon;
  }

  // The area inside a polygon that is not valid, as GEOS makes it valid
  // (the lobes of a ring that crosses itself); null when it has none or
  // GEOS fails.
  GeometryPtr insideOf(const GEOSGeometry* polygon) const {
    GEOSContextHandle_t c = context_.get();
    GeometryPtr made = own(GEOSMakeValid_r(c, polygon));
    double area = 0;
    if (!made || GEOSArea_r(c, made.get(), &area) != 1 || area <= 0) {
      return own(nullptr);
    }
    return made;
  }

  // A point inside `area`; null when GEOS fails.
  GeometryPtr pointInside(const GEOSGeometry* area) const {
    return own(GEOSPointOnSurface_r(context_.get(), area));
  }

  // `boundary` (a polygon or multipolygon) with each of `rings` added as an
  // inner ring of the polygon of it that holds the matching point of
  // `points`; null when a point lies in none of them or GEOS fails.
  GeometryPtr withRings(const GEOSGeometry* boundary, std::span<const GEOSGeometry* const> rings,
                        std::span<const GEOSGeometry* const> points) const;

  // A non-empty polygon or multipolygon read from well-known binary; null
  // otherwise.
  GeometryPtr areaFromWkb(std::string_view wkb) const {
    const geos::WkbReaderPtr reader = geos::makeWkbReader(context_.get());
    if (!reader) {
      return own(nullptr);
    }
    GeometryPtr area = geos::readWkb(context_.get(), reader.get(), wkb);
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

  // See withRings(); `placed` marks the rings put into a polygon so far.
  GeometryPtr polygonWithRings(const GEOSGeometry* polygon,
                               std::span<const GEOSGeometry* const> rings,
                               std::span<const GEOSGeometry* const> points,
                               std::vector<bool>& placed) const;

  // The geometry as hexadecimal well-known binary; empty when GEOS fails.
  std::string hexWkb(const GEOSGeometry* geometry) const {
    GEOSContextHandle_t c = context_.get();
    const geos::WkbWriterPtr writer = geos::makeWkbWriter(c);
    if (!writer) {
      return "";
    }
    std::size_t size = 0;
    geos::FreePtr<unsigned char> hex(GEOSWKBWriter_writeHEX_r(c, writer.get(), geometry, &size),
                                     geos::FreeDeleter<unsigned char>{c});
    if (!hex) {
      return "";
    }
    return {reinterpret_cast<const char*>(hex.get()), size};
  }

 private:
  ContextPtr context_;
};

// One polygon of the boundary rebuilt: its own rings cloned, then the ring
// of each point it holds that no earlier polygon took.
GeometryPtr Geos::polygonWithRings(const GEOSGeometry* polygon,
                                   std::span<const GEOSGeometry* const> rings,
                                   std::span<const GEOSGeometry* const> points,
                                   std::vector<bool>& placed) const {
  GEOSContextHandle_t c = context_.get();
  std::vector<GEOSGeometry*> holes;
  const int existing = GEOSGetNumInteriorRings_r(c, polygon);
  holes.reserve(static_cast<std::size_t>(std::max(existing, 0)) + rings.size());
  for (int i = 0; i < existing; ++i) {
    holes.push_back(GEOSGeom_clone_r(c, GEOSGetInteriorRingN_r(c, polygon, i)));
  }
  for (std::size_t k = 0; k < rings.size(); ++k) {
    if (!placed[k] && GEOSContains_r(c, polygon, points[k]) == 1) {
      holes.push_back(GEOSGeom_clone_r(c, rings[k]));
      placed[k] = true;
    }
  }
  GEOSGeometry* shell = GEOSGeom_clone_r(c, GEOSGetExteriorRing_r(c, polygon));
  const bool cloned =
      shell != nullptr && std::find(holes.begin(), holes.end(), nullptr) == holes.end();
  if (!cloned) {
    // The clones made are freed by their owners here.
    for (GEOSGeometry* ring : holes) {
      const GeometryPtr dropped = own(ring);
    }
    const GeometryPtr droppedShell = own(shell);
    return own(nullptr);
  }
  return own(GEOSGeom_createPolygon_r(c, shell, holes.data(), static_cast<unsigned>(holes.size())));
}

GeometryPtr Geos::withRings(const GEOSGeometry* boundary,
                            std::span<const GEOSGeometry* const> rings,
                            std::span<const GEOSGeometry* const> points) const {
  GEOSContextHandle_t c = context_.get();
  std::vector<bool> placed(rings.size(), false);
  if (GEOSGeomTypeId_r(c, boundary) == GEOS_POLYGON) {
    GeometryPtr rebuilt = polygonWithRings(boundary, rings, points, placed);
    const bool all = std::find(placed.begin(), placed.end(), false) == placed.end();
    return all ? std::move(rebuilt) : own(nullptr);
  }
  std::vector<GeometryPtr> parts;
  const int count = GEOSGetNumGeometries_r(c, boundary);
  for (int i = 0; i < count; ++i) {
    parts.push_back(polygonWithRings(GEOSGetGeometryN_r(c, boundary, i), rings, points, placed));
    if (!parts.back()) {
      return own(nullptr);
    }
  }
  if (std::find(placed.begin(), placed.end(), false) != placed.end()) {
    return own(nullptr);
  }
  std::vector<GEOSGeometry*> released;
  released.reserve(parts.size());
  for (GeometryPtr& part : parts) {
    released.push_back(part.release());
  }
  return own(GEOSGeom_createCollection_r(c, GEOS_MULTIPOLYGON, released.data(),
                                         static_cast<unsigned>(released.size())));
}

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

// One polygon's rings as the client reads them when some ring of the
// boundary is not a valid polygon: the outer ring when it is valid (else
// null), and each inner ring's inside (the ring itself when valid, what
// GEOS makes valid of it otherwise; null when it has no area or cannot be
// read) with whether it was valid.
struct LooseHole {
  GeometryPtr inside;
  bool valid = false;
};
struct LoosePolygon {
  GeometryPtr outer;
  std::vector<LooseHole> holes;
};

std::vector<LoosePolygon> readLoosely(const Geos& geos, std::span<const MapPolygon> polygons) {
  std::vector<LoosePolygon> read;
  read.reserve(polygons.size());
  for (const MapPolygon& rings : polygons) {
    LoosePolygon& polygon = read.emplace_back();
    polygon.outer = geos.validPolygon(rings.outer);
    for (const std::string& inner : rings.inner) {
      LooseHole& hole = polygon.holes.emplace_back();
      hole.inside = geos.anyPolygon(inner);
      hole.valid = hole.inside && geos.valid(hole.inside.get());
      if (hole.inside && !hole.valid) {
        hole.inside = geos.insideOf(hole.inside.get());
      }
    }
  }
  return read;
}

// A point inside the hole that its polygon leaves out: inside its overlap
// with the outer ring when that is valid, else anywhere inside it. Null
// when there is none (no overlap with an area) or GEOS fails.
GeometryPtr pointInHole(const Geos& geos, const LoosePolygon& polygon, const LooseHole& hole) {
  if (!polygon.outer) {
    return geos.pointInside(hole.inside.get());
  }
  std::optional<GeometryPtr> point = geos.pointInOverlap(polygon.outer.get(), hole.inside.get());
  return point ? std::move(*point) : geos.own(nullptr);
}

// Whether a polygon other than number `self` holds `point` by its valid
// outer ring and none of its holes: then the boundary covers the point by
// right.
bool heldByAnother(const Geos& geos, const std::vector<LoosePolygon>& polygons, std::size_t self,
                   const GEOSGeometry* point) {
  for (std::size_t q = 0; q < polygons.size(); ++q) {
    const LoosePolygon& other = polygons[q];
    if (q == self || !other.outer || geos.holds(other.outer.get(), point) != true) {
      continue;
    }
    const bool inHole = std::any_of(
        other.holes.begin(), other.holes.end(),
        [&](const LooseHole& h) { return h.inside && geos.holds(h.inside.get(), point) == true; });
    if (!inHole) {
      return true;
    }
  }
  return false;
}

// A lost ring that can go back into the boundary: its number, the ring and
// the point inside it.
struct Restorable {
  RingNumber number;
  const GEOSGeometry* ring;
  GeometryPtr point;
};

// Judges each inner ring on its own (see findLostHoles()) and puts the
// lost ones that are valid polygons back into the server's boundary.
HoleRepair repairOneByOne(const Geos& geos, const GEOSGeometry* boundary,
                          std::span<const MapPolygon> rings) {
  const std::vector<LoosePolygon> polygons = readLoosely(geos, rings);
  HoleRepair repair;
  std::vector<Restorable> restorable;
  for (std::size_t p = 0; p < polygons.size(); ++p) {
    for (std::size_t h = 0; h < polygons[p].holes.size(); ++h) {
      const LooseHole& hole = polygons[p].holes[h];
      GeometryPtr point = hole.inside ? pointInHole(geos, polygons[p], hole) : geos.own(nullptr);
      if (!point || geos.holds(boundary, point.get()) != true ||
          heldByAnother(geos, polygons, p, point.get())) {
        continue;
      }
      if (!hole.valid) {
        repair.unrestored.push_back({p + 1, h + 1});
        continue;
      }
      const GEOSGeometry* ring = GEOSGetExteriorRing_r(geos.context(), hole.inside.get());
      restorable.push_back({{p + 1, h + 1}, ring, std::move(point)});
    }
  }
  if (restorable.empty()) {
    return repair;
  }
  std::vector<const GEOSGeometry*> ringsBack;
  std::vector<const GEOSGeometry*> points;
  for (const Restorable& lost : restorable) {
    ringsBack.push_back(lost.ring);
    points.push_back(lost.point.get());
  }
  GeometryPtr rebuilt = geos.withRings(boundary, ringsBack, points);
  repair.wkbHex = rebuilt ? geos.hexWkb(rebuilt.get()) : "";
  repair.ringsPutBack = !repair.wkbHex.empty();
  for (const Restorable& lost : restorable) {
    (repair.wkbHex.empty() ? repair.unrestored : repair.lost).push_back(lost.number);
  }
  std::sort(repair.unrestored.begin(), repair.unrestored.end(),
            [](const RingNumber& a, const RingNumber& b) {
              return a.polygon != b.polygon ? a.polygon < b.polygon : a.ring < b.ring;
            });
  return repair;
}

}  // namespace

HoleRepair findLostHoles(std::string_view serverWkb, std::span<const MapPolygon> polygons) {
  Geos geos;
  if (!geos.ok()) {
    return {};
  }
  GeometryPtr boundary = geos.areaFromWkb(serverWkb);
  if (!boundary) {
    return {};
  }
  std::optional<std::vector<ReadPolygon>> read = readPolygons(geos, polygons);
  if (!read) {
    return repairOneByOne(geos, boundary.get(), polygons);
  }
  Expected expected(geos, *read);
  HoleRepair repair;
  for (std::size_t p = 0; p < read->size(); ++p) {
    const ReadPolygon& polygon = (*read)[p];
    for (std::size_t h = 0; h < polygon.holes.size(); ++h) {
      const std::optional<bool> lost =
          holeLost(geos, boundary.get(), expected, polygon, polygon.holes[h]);
      if (!lost) {
        return repairOneByOne(geos, boundary.get(), polygons);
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
    // The union could not be computed after all: put the lost rings back
    // one by one instead.
    return repairOneByOne(geos, boundary.get(), polygons);
  }
  return repair;
}

}  // namespace kavrel
