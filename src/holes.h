#pragma once

// Whether the server's difference kept a polygon's holes. The server's
// difference drops a hole whose area is below a few billionths of a square
// degree without a word; the polygon written with its holes as rings keeps
// them. Decided on the client with GEOS; sends nothing.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

/// The holes a difference lost, and the boundary that keeps them.
struct HoleRepair {
  /// The inner rings (counted from 1, in map order) whose inside the
  /// server's boundary still covers; empty when every hole was kept, or
  /// when the client cannot judge the rings.
  std::vector<std::size_t> lost;
  /// Outer ring less every inner ring, as computed on the client, in
  /// well-known binary written as hexadecimal digits; empty when nothing
  /// was lost.
  std::string wkbHex;
};

/// Compares the server's boundary `serverWkb` (its ST_AsBinary) with the
/// rings it was made from, each a "POLYGON((...))" text of one ring. For
/// each inner ring whose overlap with the outer polygon has an area, a
/// point inside that overlap must lie outside the boundary; a ring for
/// which it does not was lost. Rings the client cannot read or that are
/// not valid polygons, and a boundary that is empty or not a polygon or
/// multipolygon, give an empty answer: the server's boundary then stands.
HoleRepair findLostHoles(std::string_view serverWkb, std::string_view outerRing,
                         std::span<const std::string> innerRings);

}  // namespace kavrel
