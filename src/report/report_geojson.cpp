// The report's GeoJSON file: a FeatureCollection with one feature per
// placemark and one per access point.

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>

#include "report/report.h"
#include "report/report_text.h"

namespace kavrel {
namespace {

// Twice the signed area of a closed ring: positive when counter-clockwise.
double signedArea2(const Ring& ring) {
  double sum = 0;
  if (ring.empty()) {
    return 0;
  }
  const Coordinate base = ring.front();
  for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
    const double x0 = ring[i][0] - base[0], y0 = ring[i][1] - base[1];
    const double x1 = ring[i + 1][0] - base[0], y1 = ring[i + 1][1] - base[1];
    sum += x0 * y1 - x1 * y0;
  }
  return sum;
}

// `ring` closed and turned counter-clockwise (`outer`) or clockwise;
// nullopt when a point is not usable or fewer than four positions remain.
std::optional<Ring> orientedRing(const Ring& ring, bool outer) {
  if (!std::all_of(ring.begin(), ring.end(),
                   [](const Coordinate& c) { return usableCoordinate(c); })) {
    return std::nullopt;
  }
  Ring out = ring;
  if (!out.empty() && out.front() != out.back()) {
    out.push_back(out.front());
  }
  if (out.size() < 4) {
    return std::nullopt;
  }
  const double area = signedArea2(out);
  if ((outer && area < 0) || (!outer && area > 0)) {
    std::reverse(out.begin(), out.end());
  }
  return out;
}

// The polygons of `placemark` as GeoJSON wants them: outer rings usable and
// counter-clockwise, holes clockwise; a polygon whose outer ring is not
// usable is left out, and so is a hole that is not.
std::vector<PolygonRings> geojsonPolygons(const ReportPlacemark& placemark) {
  std::vector<PolygonRings> out;
  for (const PolygonRings& polygon : placemark.polygons) {
    if (polygon.empty()) {
      continue;
    }
    std::optional<Ring> outer = orientedRing(polygon.front(), true);
    if (!outer) {
      continue;
    }
    PolygonRings rings{std::move(*outer)};
    for (std::size_t i = 1; i < polygon.size(); ++i) {
      if (std::optional<Ring> hole = orientedRing(polygon[i], false)) {
        rings.push_back(std::move(*hole));
      }
    }
    out.push_back(std::move(rings));
  }
  return out;
}

void appendPosition(std::string& out, const Coordinate& c) {
  out += '[';
  appendDouble(out, c[0]);
  out += ',';
  appendDouble(out, c[1]);
  out += ']';
}

void appendPolygonCoordinates(std::string& out, const PolygonRings& polygon) {
  out += '[';
  ListSeparator rings(out);
  for (const Ring& ring : polygon) {
    rings.next();
    out += '[';
    ListSeparator positions(out);
    for (const Coordinate& position : ring) {
      positions.next();
      appendPosition(out, position);
    }
    out += ']';
  }
  out += ']';
}

void appendGeometry(std::string& out, const std::vector<PolygonRings>& polygons) {
  if (polygons.empty()) {
    out += "null";
  } else if (polygons.size() == 1) {
    out += R"({"type":"Polygon","coordinates":)";
    appendPolygonCoordinates(out, polygons.front());
    out += '}';
  } else {
    out += R"({"type":"MultiPolygon","coordinates":[)";
    ListSeparator list(out);
    for (const PolygonRings& polygon : polygons) {
      list.next();
      appendPolygonCoordinates(out, polygon);
    }
    out += "]}";
  }
}

void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

constexpr std::string_view kCountNames[6] = {"removedRegion", "removedArea", "removedPlacemark",
                                             "addedRegion",   "addedArea",   "addedPlacemark"};

void appendPlacemarkFeature(std::string& out, const ReportPlacemark& placemark) {
  out += R"({"type":"Feature","geometry":)";
  appendGeometry(out, geojsonPolygons(placemark));
  out += R"(,"properties":{"kind":"placemark","name":)";
  appendJsonString(out, placemark.name, false);
  out += R"(,"region":)";
  appendJsonString(out, placemark.region, false);
  out += R"(,"area":)";
  appendJsonString(out, placemark.area, false);
  const std::pair<std::string_view, std::int64_t> ids[] = {
      {"regionTag", placemark.regionTag},
      {"areaTag", placemark.areaTag},
      {"placemarkTag", placemark.placemarkTag}};
  for (const auto& [key, value] : ids) {
    out += ',';
    appendKey(out, key);
    appendInt(out, value);
  }
  const std::array<std::int64_t, 6> counts = placemark.counts.inStatementOrder();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    out += ',';
    appendKey(out, kCountNames[i]);
    appendInt(out, counts[i]);
  }
  out += R"(,"inside":)";
  appendInt(out, static_cast<std::int64_t>(placemark.inside.size()));
  out += "}}";
}

void appendPointFeature(std::string& out, const ReportAccessPoint& point,
                        const std::map<std::int64_t, const TouchedTag*>& tagsById) {
  out += R"({"type":"Feature","geometry":{"type":"Point","coordinates":)";
  appendPosition(out, {point.x, point.y});
  out += R"(},"properties":{"kind":"accessPoint","id":)";
  appendInt(out, point.id);
  out += R"(,"tags":[)";
  ListSeparator names(out);
  for (std::int64_t id : point.tags) {
    auto it = tagsById.find(id);
    if (it == tagsById.end()) {
      continue;
    }
    names.next();
    appendJsonString(out, it->second->name, false);
  }
  out += R"(],"missingTag":)";
  out += point.missingTag ? "true" : "false";
  out += "}}";
}

}  // namespace

std::string reportGeojson(const ReportData& data) {
  std::map<std::int64_t, const TouchedTag*> tagsById;
  for (const TouchedTag& tag : data.tags) {
    tagsById.emplace(tag.id, &tag);
  }
  std::string out;
  out.reserve(64 + data.accessPoints.size() * 120);
  out += R"({"type":"FeatureCollection","features":[)";
  ListSeparator features(out, ",\n", "\n");
  for (const ReportPlacemark& placemark : data.placemarks) {
    features.next();
    appendPlacemarkFeature(out, placemark);
  }
  for (const ReportAccessPoint& point : data.accessPoints) {
    if (!usableCoordinate(point.x) || !usableCoordinate(point.y)) {
      continue;
    }
    features.next();
    appendPointFeature(out, point, tagsById);
  }
  out += "\n]}\n";
  return out;
}

}  // namespace kavrel
