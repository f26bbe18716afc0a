#pragma once

#include <geos_c.h>

#include <memory>
#include <string_view>

// Owners of GEOS handles. Every object is freed through the context that
// made it, so each deleter carries that context.

namespace kavrel::geos {

struct ContextDeleter {
  void operator()(GEOSContextHandle_t context) const { GEOS_finish_r(context); }
};
/// A reentrant GEOS context, finished when it goes away.
using ContextPtr = std::unique_ptr<GEOSContextHandle_HS, ContextDeleter>;

struct GeometryDeleter {
  GEOSContextHandle_t context = nullptr;
  void operator()(GEOSGeometry* geometry) const { GEOSGeom_destroy_r(context, geometry); }
};
/// A geometry made in a context.
using GeometryPtr = std::unique_ptr<GEOSGeometry, GeometryDeleter>;

/// Memory GEOS allocated for a result (text, well-known binary or hex).
template <class T>
struct FreeDeleter {
  GEOSContextHandle_t context = nullptr;
  void operator()(T* memory) const { GEOSFree_r(context, memory); }
};
template <class T>
using FreePtr = std::unique_ptr<T, FreeDeleter<T>>;

struct PreparedDeleter {
  GEOSContextHandle_t context = nullptr;
  void operator()(const GEOSPreparedGeometry* prepared) const {
    GEOSPreparedGeom_destroy_r(context, prepared);
  }
};
/// A prepared geometry made in a context.
using PreparedPtr = std::unique_ptr<const GEOSPreparedGeometry, PreparedDeleter>;

struct WkbReaderDeleter {
  GEOSContextHandle_t context = nullptr;
  void operator()(GEOSWKBReader* reader) const { GEOSWKBReader_destroy_r(context, reader); }
};
/// A well-known-binary reader made in a context.
using WkbReaderPtr = std::unique_ptr<GEOSWKBReader, WkbReaderDeleter>;

struct WkbWriterDeleter {
  GEOSContextHandle_t context = nullptr;
  void operator()(GEOSWKBWriter* writer) const { GEOSWKBWriter_destroy_r(context, writer); }
};
/// A well-known-binary writer made in a context.
using WkbWriterPtr = std::unique_ptr<GEOSWKBWriter, WkbWriterDeleter>;

struct WktReaderDeleter {
  GEOSContextHandle_t context = nullptr;
  void operator()(GEOSWKTReader* reader) const { GEOSWKTReader_destroy_r(context, reader); }
};
/// A well-known-text reader made in a context.
using WktReaderPtr = std::unique_ptr<GEOSWKTReader, WktReaderDeleter>;

/// A new context whose errors and notices go to `handler` with `userdata`
/// (GEOS never prints them itself then); null when GEOS cannot make one.
inline ContextPtr makeContext(GEOSMessageHandler_r handler, void* userdata) {
  ContextPtr context(GEOS_init_r());
  if (context) {
    GEOSContext_setErrorMessageHandler_r(context.get(), handler, userdata);
    GEOSContext_setNoticeMessageHandler_r(context.get(), handler, userdata);
  }
  return context;
}

inline WkbReaderPtr makeWkbReader(GEOSContextHandle_t context) {
  return WkbReaderPtr(GEOSWKBReader_create_r(context), WkbReaderDeleter{context});
}

inline WkbWriterPtr makeWkbWriter(GEOSContextHandle_t context) {
  return WkbWriterPtr(GEOSWKBWriter_create_r(context), WkbWriterDeleter{context});
}

inline WktReaderPtr makeWktReader(GEOSContextHandle_t context) {
  return WktReaderPtr(GEOSWKTReader_create_r(context), WktReaderDeleter{context});
}

/// The geometry `reader` reads from the well-known binary `wkb`; null when
/// it cannot read it (the context's handler has the reason).
inline GeometryPtr readWkb(GEOSContextHandle_t context, GEOSWKBReader* reader,
                           std::string_view wkb) {
  return GeometryPtr(
      GEOSWKBReader_read_r(context, reader, reinterpret_cast<const unsigned char*>(wkb.data()),
                           wkb.size()),
      GeometryDeleter{context});
}

}  // namespace kavrel::geos
