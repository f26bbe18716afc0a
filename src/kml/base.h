#pragma once

#include <string>
#include <vector>

#include "kml/shared_text.h"

// The records of a decoded KML document. Each record owns its fields and
// children by value, except that a ring's coordinates text is shared with
// its copies (see SharedText); nothing refers back to a parent. A field that no element
// filled is empty: empty text, empty list, or a record whose own fields are
// all empty. The records are built once by the decoder and only read after.
//
// Members named like their type name the type qualified (`kml::Polygon
// Polygon;`): GCC rejects the unqualified form.
//
// Destroying a tree frees the nested group lists recursively, one call chain
// per level; the decoder bounds the nesting depth (kMaxNestingDepth in
// kml/decode.h), which keeps that recursion shallow.

namespace kavrel::kml {

/// A ring of a polygon: its coordinates text exactly as decoded. A decoded
/// tree's texts sit together in one store that every ring holds a share
/// of, so the characters live as long as any ring (or copy of one) does.
struct LinearRing {
  SharedText Coordinates;
};

/// The outer boundary of a polygon: one ring.
struct OuterBoundary {
  kml::LinearRing LinearRing;
};

/// The inner boundaries (holes) of a polygon: every ring of every
/// "innerBoundaryIs" element of the polygon, in document order.
struct InnerBoundary {
  std::vector<kml::LinearRing> LinearRing;
};

/// A polygon: its outer ring and its inner rings.
struct Polygon {
  kml::OuterBoundary OuterBoundary;
  kml::InnerBoundary InnerBoundary;
};

/// A MultiGeometry element's direct "Polygon" child; decoded, never read.
/// `Polygons` holds every polygon inside the element, those of nested
/// MultiGeometry elements included, each whole and in document order; it is
/// filled only when the decoder is asked to (the -multigeometry option).
struct MultiGeometry {
  kml::Polygon Polygon;
  std::vector<kml::Polygon> Polygons;
};

/// A placemark: its name and the polygon that stands directly inside it.
/// A polygon held inside MultiGeometry lands in `MultiGeometry`, not in
/// `Polygon`.
struct Placemark {
  std::string Name;
  kml::Polygon Polygon;
  kml::MultiGeometry MultiGeometry;
  /// The local names of the placemark's direct children that are KML
  /// geometries (Point, LineString, LinearRing, Polygon, MultiGeometry,
  /// Model, Track, MultiTrack), in document order: what it held, for saying
  /// why it has no polygon.
  std::vector<std::string> Geometries;
  /// The local name of the placemark's direct child (other than Polygon)
  /// inside which the first Polygon element deeper down stood, such as
  /// "MultiGeometry"; empty when none did.
  std::string PolygonInside;
};

/// One KML Folder or Document: its name, sub-folders, sub-documents and
/// placemarks, each list in document order.
struct GroupStructure {
  std::string Name;
  std::vector<GroupStructure> Folders;
  std::vector<GroupStructure> Documents;
  std::vector<kml::Placemark> Placemarks;
};

/// The document root: the root element's direct Document and Folder
/// children, whatever the root element's name.
struct Kml {
  std::vector<GroupStructure> Documents;
  std::vector<GroupStructure> Folders;
};

}  // namespace kavrel::kml
