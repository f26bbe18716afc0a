#include "geo/edge_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace kavrel {
namespace {

/// At most this many cells per side: 16 million cells in all at the very
/// most, far above what a polygon's few thousand segments ask for.
constexpr std::int64_t kMaxCellsPerSide = 4096;

/// Cells shaped by the cost of long edges: at most this many in all.
constexpr std::int64_t kMaxCells = kMaxCellsPerSide * kMaxCellsPerSide;

/// Each halving of a side takes one step; both sides reach one cell long
/// before this.
constexpr int kMaxShapeSteps = 64;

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

/// The bytes the cell table takes while the lists are filled: the starts
/// and the fill positions, one 32-bit count each per cell.
std::uint64_t cellTableBytes(std::int64_t columns, std::int64_t rows) {
  const auto cells = static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(rows);
  return (2 * cells + 1) * sizeof(std::uint32_t);
}

Error tooLarge(std::size_t segments, std::size_t budgetBytes) {
  return Error{"the edge grid of " + std::to_string(segments) +
               " edges does not fit its memory budget of " + std::to_string(budgetBytes) +
               " bytes"};
}

}  // namespace

std::int64_t EdgeGrid::column(double x) const { return cellOf(x, originX_, cellWidth_, columns_); }

std::int64_t EdgeGrid::row(double y) const { return cellOf(y, originY_, cellHeight_, rows_); }

void EdgeGrid::shape(std::int64_t columns, std::int64_t rows) {
  columns_ = columns;
  rows_ = rows;
  cellWidth_ = width_ / static_cast<double>(columns);
  cellHeight_ = height_ / static_cast<double>(rows);
}

template <typename OnCell>
void EdgeGrid::forEachCell(const Segment& s, OnCell&& onCell) const {
  const double margin = margin_;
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
      onCell(static_cast<std::size_t>(r * columns_ + c));
    }
  }
}

std::uint64_t EdgeGrid::countEntries(std::uint64_t limit) const {
  std::uint64_t entries = 0;
  for (const Segment& s : segments_) {
    forEachCell(s, [&entries](std::size_t) { ++entries; });
    if (entries > limit) {
      return entries;
    }
  }
  return entries;
}

void EdgeGrid::fill(std::uint64_t entries) {
  const auto cells = static_cast<std::size_t>(columns_ * rows_);
  cellStart_.assign(cells + 1, 0);
  for (const Segment& s : segments_) {
    forEachCell(s, [this](std::size_t cell) { ++cellStart_[cell + 1]; });
  }
  for (std::size_t c = 1; c < cellStart_.size(); ++c) {
    cellStart_[c] += cellStart_[c - 1];
  }
  cellSegments_.resize(static_cast<std::size_t>(entries));
  std::vector<std::uint32_t> filled(cellStart_.begin(), cellStart_.end() - 1);
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const auto segment = static_cast<std::uint32_t>(i);
    forEachCell(segments_[i], [&](std::size_t cell) { cellSegments_[filled[cell]++] = segment; });
  }
}

Result<EdgeGrid> EdgeGrid::make(std::vector<Segment> segments, double epsilon,
                                std::size_t budgetBytes) {
  EdgeGrid grid;
  grid.segments_ = std::move(segments);
  grid.epsilon_ = epsilon;
  if (grid.segments_.empty()) {
    return {std::move(grid), std::nullopt};
  }
  // The budget counts the segments as they are held.
  grid.segments_.shrink_to_fit();
  const std::size_t count = grid.segments_.size();
  const std::uint64_t segmentBytes = std::uint64_t{grid.segments_.capacity()} * sizeof(Segment);
  if (count > std::numeric_limits<std::uint32_t>::max() || segmentBytes >= budgetBytes) {
    return {{}, tooLarge(count, budgetBytes)};
  }
  double minX = std::numeric_limits<double>::infinity();
  double minY = minX;
  double maxX = -minX;
  double maxY = -minX;
  // How far the edges reach along each axis, all together: a grid with c
  // columns puts about sumX * c / width list entries along the rows.
  double sumX = 0;
  double sumY = 0;
  for (const Segment& s : grid.segments_) {
    minX = std::min({minX, s.x0, s.x1});
    maxX = std::max({maxX, s.x0, s.x1});
    minY = std::min({minY, s.y0, s.y1});
    maxY = std::max({maxY, s.y0, s.y1});
    sumX += std::fabs(s.x1 - s.x0);
    sumY += std::fabs(s.y1 - s.y0);
  }
  // Ranges are widened by twice epsilon: one for the band, one to absorb
  // the rounding of the clipping, which is far smaller.
  grid.margin_ = 2 * epsilon;
  grid.originX_ = minX - grid.margin_;
  grid.originY_ = minY - grid.margin_;
  const double width = (maxX - minX) + 2 * grid.margin_;
  const double height = (maxY - minY) + 2 * grid.margin_;
  grid.width_ = width > 0 ? width : 1;
  grid.height_ = height > 0 ? height : 1;

  // About one cell per segment, shaped like the extent.
  const auto cells = static_cast<double>(count);
  const double across = std::clamp(std::ceil(std::sqrt(cells * grid.width_ / grid.height_)), 1.0,
                                   static_cast<double>(kMaxCellsPerSide));
  const double down =
      std::clamp(std::ceil(cells / across), 1.0, static_cast<double>(kMaxCellsPerSide));
  auto columns = static_cast<std::int64_t>(across);
  auto rows = static_cast<std::int64_t>(down);
  // Long edges (a comb of full-width teeth) would enter many cells each:
  // then the cells are shaped by what crossing them costs instead. With
  // `perColumn` entries for each column and `perRow` for each row, the
  // same number of cells costs least with columns / rows = perRow /
  // perColumn; a side may then exceed the usual limit.
  const double perColumn = sumX / grid.width_;
  const double perRow = sumY / grid.height_;
  if (perColumn * across + perRow * down > 4 * cells) {
    const double many = std::min(cells, static_cast<double>(kMaxCells));
    const double wide = std::clamp(
        std::round(std::sqrt(many * std::max(perRow, 1.0) / std::max(perColumn, 1.0))), 1.0, many);
    columns = static_cast<std::int64_t>(wide);
    rows = static_cast<std::int64_t>(std::clamp(std::ceil(many / wide), 1.0, many));
  }

  for (int step = 0; step < kMaxShapeSteps; ++step) {
    grid.shape(columns, rows);
    const std::uint64_t fixed = segmentBytes + cellTableBytes(columns, rows);
    bool fits = fixed < budgetBytes;
    std::uint64_t entries = 0;
    if (fits) {
      const std::uint64_t limit = std::min<std::uint64_t>(
          (budgetBytes - fixed) / sizeof(std::uint32_t), std::numeric_limits<std::uint32_t>::max());
      // A rough figure first, so that a hopeless shape costs no count: a
      // segment enters at most about one cell per column and two per row
      // it crosses, and at least one cell per column or row it crosses, so
      // the exact count is no less than about a quarter of this.
      const double estimate = cells + sumX / grid.cellWidth_ + 2 * sumY / grid.cellHeight_;
      fits = estimate <= 4 * static_cast<double>(limit) || (columns == 1 && rows == 1);
      if (fits) {
        entries = grid.countEntries(limit);
        fits = entries <= limit;
      }
    }
    if (fits) {
      grid.fill(entries);
      return {std::move(grid), std::nullopt};
    }
    // Coarser along the axis whose edges cross the most cells; when that
    // axis costs far more than the other, the other gets finer, so that
    // the cells stay about as many and each lists few segments.
    const double alongRows = sumX / grid.cellWidth_;
    const double alongColumns = sumY / grid.cellHeight_;
    if (columns > 1 && (alongRows >= alongColumns || rows == 1)) {
      columns = (columns + 1) / 2;
      if (4 * alongColumns <= alongRows && rows <= kMaxCellsPerSide / 2 && fixed < budgetBytes) {
        rows *= 2;
      }
    } else if (rows > 1) {
      rows = (rows + 1) / 2;
      if (4 * alongRows <= alongColumns && columns <= kMaxCellsPerSide / 2 && fixed < budgetBytes) {
        columns *= 2;
      }
    } else {
      break;
    }
  }
  return {{}, tooLarge(count, budgetBytes)};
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

std::size_t EdgeGrid::memoryBytes() const {
  return segments_.capacity() * sizeof(Segment) +
         (cellStart_.capacity() + cellSegments_.capacity()) * sizeof(std::uint32_t);
}

}  // namespace kavrel
