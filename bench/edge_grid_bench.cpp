// Benchmark of the edge grid on combs of long teeth (prints figures, asserts
// nothing): for each size it builds the grid within the default memory
// budget and prints the time to build it, its shape, the memory it holds,
// and the time per query for points near and between the teeth. Polygons
// like these once asked for more list entries than a 32-bit count holds.
//
// Build and run: cmake --build <dir> --target edge_grid_bench &&
//                <dir>/edge_grid_bench [queries]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "geo/edge_grid.h"

namespace {

using kavrel::EdgeGrid;
using Clock = std::chrono::steady_clock;

// A spine along x in [0, 1] and `teeth` teeth to x = 1000, each `pitch`
// high with a gap as high between them, as one ring.
std::vector<EdgeGrid::Segment> comb(int teeth, double pitch) {
  std::vector<EdgeGrid::Segment> segments;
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

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int queries = argc > 1 ? std::atoi(argv[1]) : 200000;
  std::printf("%9s %10s %10s %9s %9s %11s %10s\n", "teeth", "edges", "build ms", "columns", "rows",
              "memory MiB", "ns/query");
  for (int teeth : {10000, 100000, 300000, 600000, 1200000}) {
    const double pitch = 1e-4;
    std::vector<EdgeGrid::Segment> segments = comb(teeth, pitch);
    const std::size_t edges = segments.size();
    auto start = Clock::now();
    auto [grid, err] = EdgeGrid::make(std::move(segments), 1e-9);
    const double buildMs = millisecondsSince(start);
    if (err) {
      std::printf("%9d %10zu %10.0f  not indexed: %s\n", teeth, edges, buildMs,
                  err->message.c_str());
      continue;
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> x(2, 999);
    std::uniform_real_distribution<double> y(0, 2 * pitch * teeth);
    std::size_t near = 0;
    start = Clock::now();
    for (int i = 0; i < queries; ++i) {
      near += grid.near(x(rng), y(rng)) ? 1U : 0U;
    }
    const double nsPerQuery = millisecondsSince(start) * 1e6 / queries;
    std::printf("%9d %10zu %10.0f %9lld %9lld %11.1f %10.0f\n", teeth, edges, buildMs,
                static_cast<long long>(grid.columns()), static_cast<long long>(grid.rows()),
                static_cast<double>(grid.memoryBytes()) / (1 << 20), nsPerQuery);
    std::fflush(stdout);
    if (near > static_cast<std::size_t>(queries)) {
      return 1;
    }
  }
  return 0;
}
