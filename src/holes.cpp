#include "holes.h"

#include <geos_c.h>

#include <memory>
#include <optional>

namespace kavrel {
namespace {

// Each GEOS object is owned with the context that made it, which frees it.

struct ContextDeleter {
  void operator()(GEOSContextHandle_t context) const { GEOS_finish_r(context); }
};
using ContextPtr = std::unique_ptr<GEOSContextHandle_HS, ContextDeleter>;

struct GeometryDeleter {
  GEOSContextHandle_t context = nullptr;
  void operator()(GEOSGeometry* geometry) const { GEOSGeom_destroy_r(context, geometry); }
};
using GeometryPtr = std::unique_ptr<GEOSGeometry, GeometryDeleter>;

struct BufferDeleter {
  GEOSContextHandle_t context = nullptr;
  void operator()(unsigned char* bytes) const { GEOSFree_r(context, bytes); }
};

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

  // Whether `boundary` covers a point inside the part of `hole` that lies
  // in `outer`; nothing when the client cannot tell.
  std::optional<bool> coversInside(const GEOSGeometry* boundary, const GEOSGeometry* outer,
                                   const GEOSGeometry* hole) const {
    GEOSContextHandle_t c = context_.get();
    GeometryPtr overlap = own(GEOSIntersection_r(c, outer, hole));
    double area = 0;
    if (!overlap || GEOSArea_r(c, overlap.get(), &area) != 1) {
      return std::nullopt;
    }
    if (area <= 0) {
      return false;
    }
    GeometryPtr point = own(GEOSPointOnSurface_r(c, overlap.get()));
    if (!point) {
      return std::nullopt;
    }
    const char covered = GEOSContains_r(c, boundary, point.get());
    if (covered == 2) {
      return std::nullopt;
    }
    return covered == 1;
  }

  // Outer less every hole, as hexadecimal well-known binary; empty when
  // GEOS fails.
  std::string difference(GeometryPtr outer, std::span<const GeometryPtr> holes) const {
    GEOSContextHandle_t c = context_.get();
    for (const GeometryPtr& hole : holes) {
      outer = own(GEOSDifference_r(c, outer.get(), hole.get()));
      if (!outer) {
        return "";
      }
    }
    GEOSWKBWriter* writer = GEOSWKBWriter_create_r(c);
    if (writer == nullptr) {
      return "";
    }
    std::size_t size = 0;
    std::unique_ptr<unsigned char, BufferDeleter> hex(
        GEOSWKBWriter_writeHEX_r(c, writer, outer.get(), &size), BufferDeleter{c});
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

HoleRepair findLostHoles(std::string_view serverWkb, std::string_view outerRing,
                         std::span<const std::string> innerRings) {
  Geos geos;
  if (!geos.ok()) {
    return {};
  }
  GeometryPtr boundary = geos.areaFromWkb(serverWkb);
  GeometryPtr outer = geos.validPolygon(outerRing);
  if (!boundary || !outer) {
    return {};
  }
  std::vector<GeometryPtr> holes;
  HoleRepair repair;
  for (std::size_t i = 0; i < innerRings.size(); ++i) {
    holes.push_back(geos.validPolygon(innerRings[i]));
    if (!holes.back()) {
      return {};
    }
    const std::optional<bool> covered =
        geos.coversInside(boundary.get(), outer.get(), holes.back().get());
    if (!covered) {
      return {};
    }
    if (*covered) {
      repair.lost.push_back(i + 1);
    }
  }
  if (repair.lost.empty()) {
    return {};
  }
  repair.wkbHex = geos.difference(std::move(outer), holes);
  if (repair.wkbHex.empty()) {
    return {};
  }
  return repair;
}

}  // namespace kavrel
