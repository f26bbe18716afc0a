#include "report/report_data.h"

#include <cmath>

namespace kavrel {
namespace {

// Coordinates further from zero (whose differences could overflow), NaN and
// infinities are left out of both files; the server holds none of them.
constexpr double kLargestCoordinate = 1e300;

}  // namespace

bool usableCoordinate(double value) {
  return std::isfinite(value) && std::fabs(value) <= kLargestCoordinate;
}

bool usableCoordinate(const Coordinate& c) {
  return usableCoordinate(c[0]) && usableCoordinate(c[1]);
}

}  // namespace kavrel
