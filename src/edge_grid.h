#pragma once

#include <cstdint>
#include <vector>

namespace kavrel {

/// Tells whether a point lies within a given distance of any of a set of
/// segments (the edges of a polygon's rings), at the cost of a few
/// segments per query: a uniform grid over the segments' extent lists, for
/// each cell, the segments whose box, widened by that distance, overlaps
/// the cell. A point then needs only the segments of its own cell.
class EdgeGrid {
 public:
  struct Segment {
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
  };

  EdgeGrid() = default;

  /// A grid over `segments` for the distance `epsilon` (>= 0). All
  /// coordinates must be finite.
  EdgeGrid(std::vector<Segment> segments, double epsilon);

  /// True when (x, y) lies within epsilon of a segment, ends included.
  bool near(double x, double y) const;

 private:
  /// The column or row of a coordinate, clamped to the grid.
  std::int64_t column(double x) const;
  std::int64_t row(double y) const;

  std::vector<Segment> segments_;
  double epsilon_ = 0;
  double originX_ = 0;
  double originY_ = 0;
  double cellWidth_ = 1;
  double cellHeight_ = 1;
  std::int64_t columns_ = 0;
  std::int64_t rows_ = 0;
  /// Cell c lists the segments cellSegments_[cellStart_[c] .. cellStart_[c + 1]).
  std::vector<std::uint32_t> cellStart_;
  std::vector<std::uint32_t> cellSegments_;
};

}  // namespace kavrel
