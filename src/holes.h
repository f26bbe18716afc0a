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

/// One polygon as the map gives it: each ring a "POLYGON((...))" text of
/// that ring alone.
struct MapPolygon {
  std::string outer;
  std::vector<std::string> inner;
};

/// An inner ring, by the number of its polygon and its own number among
/// that polygon's inner rings, both counted from 1 in map order.
struct RingNumber {
  std::size_t polygon = 0;
  std::size_t ring = 0;
};

/// The holes the server's boundary lost, and the boundary that keeps them.
struct HoleRepair {
  /// The inner rings whose inside the server's boundary covers although
  /// the boundary should leave it out; empty when every hole was kept, or
  /// when the client cannot judge the rings.
  std::vector<RingNumber> lost;
  /// The union of every polygon's outer ring less its inner rings, as
  /// computed on the client, in well-known binary written as hexadecimal
  /// digits; empty when nothing was lost.
  std::string wkbHex;
};

/// Compares the server's boundary `serverWkb` (its ST_AsBinary) with the
/// polygons it was made from: the union of each outer ring less its inner
/// rings. For each inner ring whose overlap with its outer ring has an
/// area, a point inside that overlap that the union leaves out must lie
/// outside the boundary; a ring for which it does not was lost. Rings the
/// client cannot read or that are not valid polygons, and a boundary that
/// is empty or not a polygon or multipolygon, give an empty answer: the
/// server's boundary then stands.
HoleRepair findLostHoles(std::string_view serverWkb, std::span<const MapPolygon> polygons);

}  // namespace kavrel
