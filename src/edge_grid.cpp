#include "edge_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kavrel {
namespace {

/// At most this many cells per side: 16 million cells in all at the very
/// most, far above what a polygon's few thousand segments ask for.
constexpr double kMaxCellsPerSide = 4096;

double squaredDistance(const EdgeGrid::Segment& s, double x, double y) {
  const double dx = s.x1 - s.x0;
  const double dy = s.y1 - s.y0;
  const double length2 = dx * dx + dy * dy;
  double t = length2 > 0 ? ((x - s.x0) * dx + (y - s.y0) * dy) / length2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = x - (s.x0 + t * dx);
  const double ey = y - (s.y0 + t * dy);
  return ex * ex + ey * ey;
}

/// The index of the cell holding `v` along one axis, clamped to the grid.
std::int64_t cellOf(double v, double origin, double size, std::int64_t count) {
  const double at = std::floor((v - origin) / size);
  if (!(at > 0)) {
    return 0;
  }
  return at >= static_cast<double>(count - 1) ? count - 1 : static_cast<std::int64_t>(at);
}

}  // namespace

std::int64_t EdgeGrid::column(double x) const { return cellOf(x, originX_, cellWidth_, columns_); }

std::int64_t EdgeGrid::row(double y) const { return cellOf(y, originY_, cellHeight_, rows_); }

EdgeGrid::EdgeGrid(std::vector<Segment> segments, double epsilon)
    : segments_(std::move(segments)), epsilon_(epsilon) {
  if (segments_.empty()) {
    return;
  }
  double minX = std::numeric_limits<double>::infinity();
  double minY = minX;
  double maxX = -minX;
  double maxY = -minX;
  for (const Segment& s : segments_) {
    minX = std::min({minX, s.x0, s.x1});
    maxX = std::max({maxX, s.x0, s.x1});
    minY = std::min({minY, s.y0, s.y1});
    maxY = std::max({maxY, s.y0, s.y1});
  }
  // Ranges are widened by twice epsilon: one for the band, one to absorb
  // the rounding of the clipping below, which is far smaller.
  const double margin = 2 * epsilon_;
  originX_ = minX - margin;
  originY_ = minY - margin;
  double width = (maxX - minX) + 2 * margin;
  double height = (maxY - minY) + 2 * margin;
  width = width > 0 ? width : 1;
  height = height > 0 ? height : 1;
  // About one cell per segment, shaped like the extent.
  const auto cells = static_cast<double>(segments_.size());
  const double across =
      std::clamp(std::ceil(std::sqrt(cells * width / height)), 1.0, kMaxCellsPerSide);
  const double down = std::clamp(std::ceil(cells / across), 1.0, kMaxCellsPerSide);
  columns_ = static_cast<std::int64_t>(across);
  rows_ = static_cast<std::int64_t>(down);
  cellWidth_ = width / across;
  cellHeight_ = height / down;

  // Visits every cell that a segment, widened by the margin, passes
  // through: row by row, the part of the segment within the row's band.
  auto visit = [&](auto&& onCell) {
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      const Segment& s = segments_[i];
      const std::int64_t firstRow = row(std::min(s.y0, s.y1) - margin);
      const std::int64_t lastRow = row(std::max(s.y0, s.y1) + margin);
      for (std::int64_t r = firstRow; r <= lastRow; ++r) {
        const double low = originY_ + static_cast<double>(r) * cellHeight_ - margin;
        const double high = originY_ + static_cast<double>(r + 1) * cellHeight_ + margin;
        double left = std::min(s.x0, s.x1);
        double right = std::max(s.x0, s.x1);
        if (s.y1 != s.y0) {
          // Where the segment enters and leaves the band; a band it misses
          // keeps the nearer end, which only adds a cell.
          double ta = std::clamp((low - s.y0) / (s.y1 - s.y0), 0.0, 1.0);
          double tb = std::clamp((high - s.y0) / (s.y1 - s.y0), 0.0, 1.0);
          const double xa = s.x0 + ta * (s.x1 - s.x0);
          const double xb = s.x0 + tb * (s.x1 - s.x0);
          left = std::min(xa, xb);
          right = std::max(xa, xb);
        }
        const std::int64_t lastColumn = column(right + margin);
        for (std::int64_t c = column(left - margin); c <= lastColumn; ++c) {
          onCell(static_cast<std::size_t>(r * columns_ + c), static_cast<std::uint32_t>(i));
        }
      }
    }
  };
  cellStart_.assign(static_cast<std::size_t>(columns_ * rows_) + 1, 0);
  visit([&](std::size_t cell, std::uint32_t) { ++cellStart_[cell + 1]; });
  for (std::size_t c = 1; c < cellStart_.size(); ++c) {
    cellStart_[c] += cellStart_[c - 1];
  }
  cellSegments_.resize(cellStart_.back());
  std::vector<std::uint32_t> filled(cellStart_.begin(), cellStart_.end() - 1);
  visit([&](std::size_t cell, std::uint32_t segment) { cellSegments_[filled[cell]++] = segment; });
}

bool EdgeGrid::near(double x, double y) const {
  if (segments_.empty()) {
    return false;
  }
  const auto cell = static_cast<std::size_t>(row(y) * columns_ + column(x));
  const double limit = epsilon_ * epsilon_;
  for (std::uint32_t i = cellStart_[cell]; i < cellStart_[cell + 1]; ++i) {
    if (squaredDistance(segments_[cellSegments_[i]], x, y) <= limit) {
      return true;
    }
  }
  return false;
}

}  // namespace kavrel
