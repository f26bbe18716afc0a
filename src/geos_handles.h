#pragma once

#include <geos_c.h>

#include <memory>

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

}  // namespace kavrel::geos
