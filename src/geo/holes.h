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
  /// The boundary that keeps them, in well-known binary written as
  /// hexadecimal digits; empty when nothing was lost. When every ring is a
  /// valid polygon, the union of every polygon's outer ring less its inner
  /// rings, as computed on the client; otherwise the server's boundary with
  /// each lost ring put back into the polygon that holds it.
  std::string wkbHex;
  /// Inner rings the server's boundary lost that cannot be put back (a
  /// ring that is not a valid polygon itself, or a boundary the client
  /// cannot rebuild): the boundary covers their inside.
  std::vector<RingNumber> unrestored;
  /// Whether `wkbHex` is the server's boundary with the lost rings put back
  /// (some ring was not a valid polygon) rather than computed from the rings.
  bool ringsPutBack = false;
};

/// Compares the server's boundary `serverWkb` (its ST_AsBinary) with the
/// polygons it was made from: the union of each outer ring less its inner
/// rings. For each inner ring whose overlap with its outer ring has an
/// area, a point inside that overlap that the union leaves out must lie
/// outside the boundary; a ring for which it does not was lost.
///
/// When some ring is not a valid polygon (a self-intersecting outer ring, a
/// hole of no area or one that crosses itself), or GEOS fails on the union,
/// each inner ring is judged on its own: a point inside it
/// (inside its overlap with a valid outer ring), unless another polygon's
/// valid outer ring holds it outside that polygon's holes, must lie outside
/// the boundary. A lost ring that is a valid polygon is put back into the
/// server's polygon that holds the point, as an inner ring of it; one that
/// is not (its inside is what the client makes valid of it) is listed in
/// `unrestored`, as is every lost ring when the boundary cannot be rebuilt.
/// A hole without an area is never lost. A boundary that is empty or not a
/// polygon or multipolygon gives an empty answer: the server's boundary
/// then stands.
HoleRepair findLostHoles(std::string_view serverWkb, std::span<const MapPolygon> polygons);

}  // namespace kavrel
