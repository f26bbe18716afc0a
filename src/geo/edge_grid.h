#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"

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

  /// The memory a grid may take unless told otherwise: the segments, the
  /// cells and their lists together.
  static constexpr std::size_t kDefaultBudgetBytes = std::size_t{256} << 20;

  EdgeGrid() = default;

  /// A grid over `segments` for the distance `epsilon` (>= 0), taking at
  /// most `budgetBytes` of memory. All coordinates must be finite. Long
  /// edges pass through many cells, so the grid is made coarser along the
  /// axis that costs most until its lists fit; when not even one cell fits
  /// (or a count would pass 2^32), it is an error and nothing is kept.
  static Result<EdgeGrid> make(std::vector<Segment> segments, double epsilon,
                               std::size_t budgetBytes = kDefaultBudgetBytes);

  /// True when (x, y) lies within epsilon of a segment, ends included.
  bool near(double x, double y) const;

  /// The memory the grid holds, in bytes.
  std::size_t memoryBytes() const;

  /// The grid's columns and rows (0 for a grid without segments).
  std::int64_t columns() const { return columns_; }
  std::int64_t rows() const { return rows_; }

 private:
  /// The column or row of a coordinate, clamped to the grid.
  std::int64_t column(double x) const;
  std::int64_t row(double y) const;

  /// Lays out `columns` x `rows` cells over the segments' widened extent.
  void shape(std::int64_t columns, std::int64_t rows);

  /// Calls onCell(cell) for every cell that segment `s`, widened by the
  /// margin, passes through: row by row, the part of it within the row.
  template <typename OnCell>
  void forEachCell(const Segment& s, OnCell&& onCell) const;

  /// How many list entries the current shape needs, counted exactly; stops
  /// counting and returns a number above `limit` as soon as it passes it.
  std::uint64_t countEntries(std::uint64_t limit) const;

  /// Fills the cells' lists for the current shape; `entries` is what
  /// countEntries found.
  void fill(std::uint64_t entries);

  std::vector<Segment> segments_;
  double epsilon_ = 0;
  double margin_ = 0;
  double width_ = 1;
  double height_ = 1;
  double originX_ = 0;
  double originY_ = 0;
  double cellWidth_ = 1;
  double cellHeight_ = 1;
  std::int64_t columns_ = 0;
  std::int64_t rows_ = 0;
  /// Cell c lists the segments cellSegments_[cellStart_[c] .. cellStart_[c + 1]).
  /// Both fit 32 bits: make() refuses a grid whose entries or segments would not.
  std::vector<std::uint32_t> cellStart_;
  std::vector<std::uint32_t> cellSegments_;
};

}  // namespace kavrel
