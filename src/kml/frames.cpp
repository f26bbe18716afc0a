#include "kml/frames.h"

#include <cstring>

namespace kavrel::kml {
namespace {

bool equals(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace

// The part of an element name after its last ':'.
const char* localName(const char* name) {
  const char* local = name;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == ':') {
      local = c + 1;
    }
  }
  return local;
}

Element classify(const char* local) {
  switch (local[0]) {
    case 'D':
      return equals(local, "Document") ? Element::kDocument : Element::kOther;
    case 'F':
      return equals(local, "Folder") ? Element::kFolder : Element::kOther;
    case 'n':
      return equals(local, "name") ? Element::kName : Element::kOther;
    case 'P':
      if (equals(local, "Placemark")) {
        return Element::kPlacemark;
      }
      return equals(local, "Polygon") ? Element::kPolygon : Element::kOther;
    case 'M':
      return equals(local, "MultiGeometry") ? Element::kMultiGeometry : Element::kOther;
    case 'o':
      return equals(local, "outerBoundaryIs") ? Element::kOuterBoundaryIs : Element::kOther;
    case 'i':
      return equals(local, "innerBoundaryIs") ? Element::kInnerBoundaryIs : Element::kOther;
    case 'L':
      return equals(local, "LinearRing") ? Element::kLinearRing : Element::kOther;
    case 'c':
      return equals(local, "coordinates") ? Element::kCoordinates : Element::kOther;
    default:
      return Element::kOther;
  }
}

// The KML geometries a placemark can hold (gx:Track and gx:MultiTrack by
// their local names).
bool isGeometry(const char* local) {
  static constexpr const char* kGeometries[] = {"Point",   "LineString",    "LinearRing",
                                                "Polygon", "MultiGeometry", "Model",
                                                "Track",   "MultiTrack"};
  for (const char* geometry : kGeometries) {
    if (equals(local, geometry)) {
      return true;
    }
  }
  return false;
}

// The frame that a child element `child` of `parent` fills, or nullopt when
// the child is skipped. A list field gets a new entry; a single field is
// decoded into again.
// A record that does not fit in `budget` gives a frame whose record is null.
std::optional<Frame> childFrame(const Frame& parent, Element child, const DecodeOptions& options,
                                MemoryBudget& budget) {
  switch (parent.kind) {
    case Target::kRoot: {
      auto& root = as<kml::Kml>(parent);
      if (child == Element::kFolder) {
        return Frame{Target::kGroup, appendCounted(root.Folders, budget)};
      }
      if (child == Element::kDocument) {
        return Frame{Target::kGroup, appendCounted(root.Documents, budget)};
      }
      return std::nullopt;
    }
    case Target::kGroup: {
      auto& group = as<kml::GroupStructure>(parent);
      switch (child) {
        case Element::kName:
          return Frame{Target::kName, &group.Name};
        case Element::kFolder:
          return Frame{Target::kGroup, appendCounted(group.Folders, budget)};
        case Element::kDocument:
          return Frame{Target::kGroup, appendCounted(group.Documents, budget)};
        case Element::kPlacemark:
          return Frame{Target::kPlacemark, appendCounted(group.Placemarks, budget)};
        default:
          return std::nullopt;
      }
    }
    case Target::kPlacemark: {
      auto& placemark = as<kml::Placemark>(parent);
      if (child == Element::kName) {
        return Frame{Target::kName, &placemark.Name};
      }
      if (child == Element::kPolygon) {
        return Frame{Target::kPolygon, &placemark.Polygon};
      }
      if (child == Element::kMultiGeometry) {
        return Frame{options.multiGeometryPolygons ? Target::kAllPolygons : Target::kMultiGeometry,
                     &placemark.MultiGeometry};
      }
      return std::nullopt;
    }
    case Target::kPolygon: {
      auto& polygon = as<kml::Polygon>(parent);
      if (child == Element::kOuterBoundaryIs) {
        return Frame{Target::kOuterBounary, &polygon.OuterBoundary};
      }
      if (child == Element::kInnerBoundaryIs) {
        return Frame{Target::kInnerBounary, &polygon.InnerBoundary};
      }
      return std::nullopt;
    }
    case Target::kOuterBounary:
      if (child != Element::kLinearRing) {
        return std::nullopt;
      }
      return Frame{Target::kLinearRing, &as<kml::OuterBoundary>(parent).LinearRing};
    case Target::kInnerBounary:
      if (child != Element::kLinearRing) {
        return std::nullopt;
      }
      return Frame{Target::kLinearRing,
                   appendCounted(as<kml::InnerBoundary>(parent).LinearRing, budget)};
    case Target::kLinearRing:
      if (child != Element::kCoordinates) {
        return std::nullopt;
      }
      return Frame{Target::kCoordinates, &as<kml::LinearRing>(parent).Coordinates};
    case Target::kMultiGeometry:
      if (child != Element::kPolygon) {
        return std::nullopt;
      }
      return Frame{Target::kPolygon, &as<kml::MultiGeometry>(parent).Polygon};
    case Target::kAllPolygons:
      // Each polygon whole, in document order; a nested MultiGeometry adds
      // its polygons to the same list.
      if (child == Element::kPolygon) {
        return Frame{Target::kPolygon,
                     appendCounted(as<kml::MultiGeometry>(parent).Polygons, budget)};
      }
      if (child == Element::kMultiGeometry) {
        return Frame{Target::kAllPolygons, parent.record};
      }
      return std::nullopt;
    case Target::kName:
    case Target::kCoordinates:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kavrel::kml
