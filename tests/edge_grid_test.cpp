// The grid that tells which points lie near a polygon's edges, against the
// plain answer: the distance to every segment, one by one.
#include "geo/edge_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kavrel {
namespace {

using Segment = EdgeGrid::Segment;

bool nearAny(const std::vector<Segment>& segments, double x, double y, double eps) {
  for (const Segment& s : segments) {
    const double dx = s.x1 - s.x0;
    const double dy = s.y1 - s.y0;
    const double length2 = dx * dx + dy * dy;
    double t = length2 > 0 ? ((x - s.x0) * dx + (y - s.y0) * dy) / length2 : 0;
    t = std::fmax(0, std::fmin(1, t));
    if (std::hypot(x - (s.x0 + t * dx), y - (s.y0 + t * dy)) <= eps) {
      return true;
    }
  }
  return false;
}

// A closed ring around (cx, cy): `n` vertices at radii varying between
// `low` and `high` times `radius`, so that long spikes cross many cells.
std::vector<Segment> ring(std::mt19937& rng, double cx, double cy, double radius, int n, double low,
                          double high) {
  std::uniform_real_distribution<double> r(low, high);
  std::vector<Segment> segments;
  double firstX = 0;
  double firstY = 0;
  double lastX = 0;
  double lastY = 0;
  for (int i = 0; i < n; ++i) {
    const double angle = 2 * std::numbers::pi * i / n;
    const double x = cx + radius * r(rng) * std::cos(angle);
    const double y = cy + radius * r(rng) * std::sin(angle);
    if (i == 0) {
      firstX = x;
      firstY = y;
    } else {
      segments.push_back({lastX, lastY, x, y});
    }
    lastX = x;
    lastY = y;
  }
  segments.push_back({lastX, lastY, firstX, firstY});
  return segments;
}

// A comb: a spine along x in [0, 1] and `teeth` teeth reaching to x = 1000,
// each `pitch` high with a gap as high between teeth, as one ring. Every
// tooth has two edges across the whole width.
std::vector<Segment> comb(int teeth, double pitch) {
  std::vector<Segment> segments;
  segments.reserve(static_cast<std::size_t>(teeth) * 4 + 2);
  double lastX = 0;
  double lastY = 0;
  auto to = [&](double x, double y) {
    segments.push_back({lastX, lastY, x, y});
    lastX = x;
    lastY = y;
  };
  for (int i = 0; i < teeth; ++i) {
    const double y = 2 * pitch * i;
    to(1, y);
    to(1000, y);
    to(1000, y + pitch);
    to(1, y + pitch);
  }
  to(0, 2 * pitch * teeth);
  to(0, 0);
  return segments;
}

// Points spread over the extent, plus points laid at set distances from the
// segments (on them, at their ends, just inside and just outside the band):
// the grid must agree with the plain answer on every one.
TEST(EdgeGrid, AgreesWithTheDistanceToEverySegment) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    double eps;
    std::size_t budget = EdgeGrid::kDefaultBudgetBytes;
  };
  std::mt19937 rng(7);
  std::vector<Case> cases = {
      {"smooth ring, degrees", ring(rng, 14.4, 50.08, 0.01, 200, 0.95, 1.05), 1e-9},
      {"spiky ring, degrees", ring(rng, 14.4, 50.08, 0.01, 2000, 0.1, 1.0), 1e-9},
      // Room for the segments and a few cells only: the grid turns coarse.
      {"spiky ring, tight budget", ring(rng, 14.4, 50.08, 0.01, 400, 0.1, 1.0), 1e-9,
       400 * sizeof(Segment) + 8000},
      {"few long edges", ring(rng, 0, 0, 1, 5, 1, 1), 1e-3},
      // Cells shaped by the cost of the long teeth: few columns, many rows.
      {"comb of long teeth", comb(300, 1e-4), 1e-9},
      {"projected metres", ring(rng, 1.6e6, 6.4e6, 2000, 300, 0.3, 1.0), 6.4e-6},
      {"horizontal and vertical",
       {{0, 0, 10, 0}, {10, 0, 10, 5}, {10, 5, 0, 5}, {0, 5, 0, 0}, {3, 3, 3, 3}},
       0.01},
      {"one vertical line", {{2, 0, 2, 7}}, 0.5},
      {"no width at all", {{1, 1, 1, 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [grid, err] = EdgeGrid::make(c.segments, c.eps, c.budget);
    ASSERT_FALSE(err) << err->message;
    EXPECT_LE(grid.memoryBytes(), c.budget);
    double minX = INFINITY;
    double minY = INFINITY;
    double maxX = -INFINITY;
    double maxY = -INFINITY;
    for (const Segment& s : c.segments) {
      minX = std::fmin(minX, std::fmin(s.x0, s.x1));
      maxX = std::fmax(maxX, std::fmax(s.x0, s.x1));
      minY = std::fmin(minY, std::fmin(s.y0, s.y1));
      maxY = std::fmax(maxY, std::fmax(s.y0, s.y1));
    }
    const double padX = (maxX - minX) * 0.1 + c.eps * 3;
    const double padY = (maxY - minY) * 0.1 + c.eps * 3;
    std::uniform_real_distribution<double> ux(minX - padX, maxX + padX);
    std::uniform_real_distribution<double> uy(minY - padY, maxY + padY);
    std::vector<std::pair<double, double>> points;
    for (int i = 0; i < 5000; ++i) {
      points.emplace_back(ux(rng), uy(rng));
    }
    std::uniform_real_distribution<double> along(0, 1);
    std::uniform_real_distribution<double> turn(0, 2 * std::numbers::pi);
    for (const Segment& s : c.segments) {
      for (double factor : {0.0, 0.5, 0.999, 1.001, 2.0}) {
        const double t = along(rng);
        const double angle = turn(rng);
        const double d = c.eps * factor;
        points.emplace_back(s.x0 + t * (s.x1 - s.x0) + d * std::cos(angle),
                            s.y0 + t * (s.y1 - s.y0) + d * std::sin(angle));
        points.emplace_back(s.x1 + d * std::cos(angle), s.y1 + d * std::sin(angle));
      }
    }
    int disagreements = 0;
    int nearCount = 0;
    for (const auto& [x, y] : points) {
      const bool expected = nearAny(c.segments, x, y, c.eps);
      nearCount += expected ? 1 : 0;
      if (grid.near(x, y) != expected && ++disagreements <= 5) {
        ADD_FAILURE() << "point (" << x << ", " << y << "): grid says " << !expected;
      }
    }
    EXPECT_EQ(disagreements, 0);
    EXPECT_GT(nearCount, 0);  // the laid points reach the band
  }
  EXPECT_FALSE(EdgeGrid().near(0, 0));
}

// 600,000 teeth: laid out one cell per segment, up to 4,096 columns, every
// long edge would enter every column, and the cells' lists would hold more
// entries than a 32-bit count reaches. The grid stays within its budget
// and still finds exactly the points near the teeth's edges.
TEST(EdgeGrid, CombOfLongEdgesStaysWithinItsBudget) {
  constexpr int kTeeth = 600000;
  constexpr double kPitch = 1e-4;
  constexpr double kEps = 1e-9;
  std::vector<Segment> segments = comb(kTeeth, kPitch);
  const double height = 2 * kPitch * kTeeth;
  const double oneCellPerSegment =
      std::ceil(std::sqrt(static_cast<double>(segments.size()) * 1000 / height));
  ASSERT_GT(2.0 * kTeeth * std::min(oneCellPerSegment, 4096.0), 4294967296.0);

  auto [grid, err] = EdgeGrid::make(std::move(segments), kEps);
  ASSERT_FALSE(err) << err->message;
  EXPECT_LE(grid.memoryBytes(), EdgeGrid::kDefaultBudgetBytes);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> tooth(0, kTeeth - 1);
  std::uniform_real_distribution<double> across(2, 999);
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    const double x = across(rng);
    const double edge = 2 * kPitch * tooth(rng) + (i % 2 ? kPitch : 0);
    EXPECT_TRUE(grid.near(x, edge + 0.5 * kEps));
    EXPECT_TRUE(grid.near(x, edge - 0.5 * kEps));
    EXPECT_FALSE(grid.near(x, edge + 3 * kEps));
    EXPECT_FALSE(grid.near(x, edge - 3 * kEps));
    EXPECT_FALSE(grid.near(x, edge + kPitch / 2));
  }
}

// A budget that cannot hold even the segments in one cell is refused, with
// nothing kept; the caller then leaves the polygon to the server.
TEST(EdgeGrid, RefusesABudgetTooSmallForOneCell) {
  std::vector<Segment> segments = comb(1000, 1e-3);
  const std::size_t bytes = segments.size() * sizeof(Segment);
  for (std::size_t budget : {std::size_t{0}, bytes / 2, bytes, bytes + 16}) {
    SCOPED_TRACE(budget);
    auto [grid, err] = EdgeGrid::make(segments, 1e-9, budget);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find("memory budget of " + std::to_string(budget) + " bytes"),
              std::string::npos)
        << err->message;
    EXPECT_FALSE(grid.near(500, 0));
  }
  // One cell and its list just fit.
  auto [grid, err] = EdgeGrid::make(segments, 1e-9, bytes + 12 + 4 * segments.size() + 1);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(grid.columns() * grid.rows(), 1);
  EXPECT_TRUE(grid.near(500, 0));
  EXPECT_FALSE(grid.near(500, 5e-4));
}

}  // namespace
}  // namespace kavrel
