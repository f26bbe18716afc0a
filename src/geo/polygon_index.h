#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "geo/edge_grid.h"

namespace kavrel {

/// Decides on the client which points a polygon holds, except for points so
/// close to one of its edges that the arithmetic of the client and of the
/// database server could disagree: those are left for the server to judge.
class PolygonIndex {
 public:
  /// Where a point stands against the polygon.
  enum class Side {
    kInside,   // inside, farther than epsilon() from every edge
    kOutside,  // outside, farther than epsilon() from every edge
    kBand,     // within epsilon() of an edge or vertex: the server decides
  };

  /// The smallest rectangle holding the polygon.
  struct Envelope {
    double minX = 0;
    double minY = 0;
    double maxX = 0;
    double maxY = 0;
  };

  /// Reads a POLYGON or MULTIPOLYGON in well-known binary, as the server's
  /// ST_AsBinary writes it. Anything else (another geometry type, bytes that
  /// do not parse, an empty or invalid polygon, or one whose edges cannot be
  /// indexed within `gridBudgetBytes` of memory) is an error: the caller then
  /// lets the server decide every point.
  static Result<PolygonIndex> fromWkb(std::string_view wkb,
                                      std::size_t gridBudgetBytes = EdgeGrid::kDefaultBudgetBytes);

  PolygonIndex();
  PolygonIndex(PolygonIndex&&) noexcept;
  PolygonIndex& operator=(PolygonIndex&&) noexcept;
  PolygonIndex(const PolygonIndex&) = delete;
  PolygonIndex& operator=(const PolygonIndex&) = delete;
  ~PolygonIndex();

  /// Where (x, y) stands. Cheap enough to call for every candidate point.
  Side classify(double x, double y) const;

  /// The half-width of the band around the edges.
  double epsilon() const;

  Envelope envelope() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel
