#pragma once

// Which element fills which field of which record: the element names the
// decoder knows, the frames of the open elements, and the frame a child
// element gets in its parent's record.

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>

#include "kml/base.h"
#include "kml/decode.h"
#include "kml/memory_budget.h"
#include "kml/shared_text.h"

namespace kavrel::kml {

// The element names the records are filled from.
enum class Element : unsigned char {
  kOther,
  kDocument,
  kFolder,
  kName,
  kPlacemark,
  kPolygon,
  kMultiGeometry,
  kOuterBoundaryIs,
  kInnerBoundaryIs,
  kLinearRing,
  kCoordinates,
};

// What an open element fills; kName and kCoordinates collect character data,
// into a string and into a ring's coordinates text.
enum class Target : unsigned char {
  kRoot,
  kGroup,
  kPlacemark,
  kPolygon,
  kOuterBounary,
  kInnerBounary,
  kLinearRing,
  kMultiGeometry,
  kAllPolygons,  // a MultiGeometry whose every polygon, nested ones included, is kept
  kName,
  kCoordinates,
};

/// Whether an element of `target` collects character data.
inline bool collectsText(Target target) {
  return target == Target::kName || target == Target::kCoordinates;
}

// Frames hold pointers to the records of the open elements; a record only
// gains list entries while it is the innermost open record, so the entries
// its open ancestors point to never move.
struct Frame {
  Target kind;
  void* record;
};

/// The part of an element name after its last ':'.
const char* localName(const char* name);

/// The element that the local name `local` names (kOther for any other).
Element classify(const char* local);

/// Whether `local` names a KML geometry a placemark can hold (gx:Track and
/// gx:MultiTrack by their local names).
bool isGeometry(const char* local);

// Whether a frame of `kind` points to a record of type T: what `as` relies on
// when it casts the record back.
template <class T>
bool holdsRecord(Target kind) {
  if constexpr (std::is_same_v<T, kml::Kml>) {
    return kind == Target::kRoot;
  } else if constexpr (std::is_same_v<T, kml::GroupStructure>) {
    return kind == Target::kGroup;
  } else if constexpr (std::is_same_v<T, kml::Placemark>) {
    return kind == Target::kPlacemark;
  } else if constexpr (std::is_same_v<T, kml::Polygon>) {
    return kind == Target::kPolygon;
  } else if constexpr (std::is_same_v<T, kml::OuterBoundary>) {
    return kind == Target::kOuterBounary;
  } else if constexpr (std::is_same_v<T, kml::InnerBoundary>) {
    return kind == Target::kInnerBounary;
  } else if constexpr (std::is_same_v<T, kml::LinearRing>) {
    return kind == Target::kLinearRing;
  } else if constexpr (std::is_same_v<T, kml::MultiGeometry>) {
    return kind == Target::kMultiGeometry || kind == Target::kAllPolygons;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return kind == Target::kName;
  } else {
    static_assert(std::is_same_v<T, SharedText>, "no frame holds this record");
    return kind == Target::kCoordinates;
  }
}

template <class T>
T& as(const Frame& frame) {
  assert(holdsRecord<T>(frame.kind));
  return *static_cast<T*>(frame.record);
}

// The frame that a child element `child` of `parent` fills, or nullopt when
// the child is skipped. A list field gets a new entry; a single field is
// decoded into again.
// A record that does not fit in `budget` gives a frame whose record is null.
std::optional<Frame> childFrame(const Frame& parent, Element child, const DecodeOptions& options,
                                MemoryBudget& budget);

}  // namespace kavrel::kml
