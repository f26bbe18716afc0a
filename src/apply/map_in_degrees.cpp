#include "apply/map_in_degrees.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "apply/walk.h"

namespace kavrel {
namespace {

// The longitude and latitude ranges MySQL accepts for a geographic
// reference system in degrees: longitude (-180, 180], latitude [-90, 90].
bool inDegreeRanges(double longitude, double latitude) {
  return longitude > -180 && longitude <= 180 && latitude >= -90 && latitude <= 90;
}

// The first point of a ring's coordinates text outside the degree ranges,
// as "(x y)"; empty when there is none. The text is split as the polygon's
// statement splits it: at XML's white space, a piece without a comma
// skipped, the first two comma-separated fields of the others.
std::string firstPointOutOfRange(std::string_view coordinates) {
  std::size_t pos = 0;
  while (pos < coordinates.size()) {
    const std::size_t end = std::min(coordinates.find_first_of(" \t\n\r", pos), coordinates.size());
    const std::string_view piece = coordinates.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t comma = piece.find(',');
    if (comma == std::string_view::npos) {
      continue;
    }
    const std::string_view first = piece.substr(0, comma);
    std::string_view second = piece.substr(comma + 1);
    second = second.substr(0, second.find(','));
    double x = 0;
    double y = 0;
    const auto [xEnd, xEc] = std::from_chars(first.data(), first.data() + first.size(), x);
    const auto [yEnd, yEc] = std::from_chars(second.data(), second.data() + second.size(), y);
    if (xEc != std::errc() || yEc != std::errc() || xEnd != first.data() + first.size() ||
        yEnd != second.data() + second.size()) {
      continue;  // the server judges fields that are not numbers
    }
    if (!inDegreeRanges(x, y)) {
      // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "(" + s.
      std::string point = "(";
      point += first;
      point += ' ';
      point += second;
      point += ')';
      return point;
    }
  }
  return "";
}

// The polygons of a placemark that a run builds: its own, and with
// -multigeometry those inside its MultiGeometry.
std::vector<const kml::Polygon*> builtPolygons(const kml::Placemark& placemark,
                                               bool multiGeometry) {
  std::vector<const kml::Polygon*> polygons{&placemark.Polygon};
  if (multiGeometry) {
    for (const kml::Polygon& polygon : placemark.MultiGeometry.Polygons) {
      polygons.push_back(&polygon);
    }
  }
  return polygons;
}

// Stops the walk at the first placemark with a point outside the ranges.
class DegreeRangeVisitor final : public WalkVisitor {
 public:
  DegreeRangeVisitor(bool multiGeometry, std::uint32_t srid)
      : multiGeometry_(multiGeometry), srid_(srid) {}
  std::optional<Error> region(const kml::GroupStructure& /*group*/) override {
    return std::nullopt;
  }
  std::optional<Error> area(const kml::GroupStructure& /*group*/) override { return std::nullopt; }
  std::optional<Error> placemarks(const std::vector<kml::Placemark>& found) override {
    for (const kml::Placemark& placemark : found) {
      for (const kml::Polygon* polygon : builtPolygons(placemark, multiGeometry_)) {
        std::string point = firstPointOutOfRange(polygon->OuterBoundary.LinearRing.Coordinates);
        for (std::size_t i = 0; point.empty() && i < polygon->InnerBoundary.LinearRing.size();
             ++i) {
          point = firstPointOutOfRange(polygon->InnerBoundary.LinearRing[i].Coordinates);
        }
        if (!point.empty()) {
          return refusal(placemark, point);
        }
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<Error> refusal(const kml::Placemark& placemark, const std::string& point) const {
    return makeError("placemark \"" + placemark.Name + "\" has the point " + point +
                     ", outside longitude (-180, 180] and latitude [-90, 90]: the access points' "
                     "locations (" +
                     std::string(kLocationColumn) + ") have SRID " + std::to_string(srid_) +
                     ", longitude and latitude in degrees, and the map's coordinates must be "
                     "too");
  }

  bool multiGeometry_;
  std::uint32_t srid_;
};

}  // namespace

std::optional<Error> checkMapInDegrees(const std::vector<kml::GroupStructure>& groups,
                                       bool multiGeometry, const LocationSql& location) {
  if (location.srid() == 0) {
    return std::nullopt;
  }
  DegreeRangeVisitor visitor(multiGeometry, location.srid());
  return walkMap(groups, visitor);
}

std::optional<Error> checkMapInDegrees(const WalkedGroups& walked, bool multiGeometry,
                                       const LocationSql& location) {
  for (const std::vector<kml::GroupStructure>* groups : walked.lists()) {
    if (auto err = checkMapInDegrees(*groups, multiGeometry, location)) {
      return err;
    }
  }
  return std::nullopt;
}

}  // namespace kavrel
