#include "report/report_data_block.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "report/report_text.h"

namespace kavrel {
namespace {

// Coordinates the HTML page embeds are integers of this many degrees (or,
// for a map in other units, of each unit: fewer where the map spans so much
// that the integers would no longer be exact in JavaScript).
constexpr double kUnitsPerDegree = 1e7;
constexpr double kLargestUnits = 1e15;

// Turns coordinates into the page's integers: units of 1e-7 from the
// smallest coordinates. A map whose coordinates are not all degrees
// (projected, in metres for one) is "plane": the page draws it without
// turning degrees of longitude into distance, in units that keep its whole
// span exact.
class Quantizer {
 public:
  explicit Quantizer(const ReportData& data) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double minX = kInf, minY = kInf, maxX = -kInf, maxY = -kInf;
    auto see = [&](const Coordinate& c) {
      if (!usableCoordinate(c)) {
        return;
      }
      minX = std::min(minX, c[0]);
      minY = std::min(minY, c[1]);
      maxX = std::max(maxX, c[0]);
      maxY = std::max(maxY, c[1]);
      plane_ = plane_ || std::fabs(c[0]) > 180 || std::fabs(c[1]) > 90;
    };
    for (const ReportPlacemark& placemark : data.placemarks) {
      for (const PolygonRings& polygon : placemark.polygons) {
        for (const Ring& ring : polygon) {
          std::for_each(ring.begin(), ring.end(), see);
        }
      }
    }
    for (const ReportAccessPoint& point : data.accessPoints) {
      see({point.x, point.y});
    }
    if (std::isfinite(minX)) {
      originX_ = minX;
      originY_ = minY;
      const double span = std::max(maxX - minX, maxY - minY);
      while (span * units_ > kLargestUnits) {
        units_ /= 10;
      }
    }
  }
  double originX() const { return originX_; }
  double originY() const { return originY_; }
  bool plane() const { return plane_; }
  /// The size of one unit in the map's coordinates.
  double unit() const { return 1 / units_; }
  std::int64_t x(double lon) const { return std::llround((lon - originX_) * units_); }
  std::int64_t y(double lat) const { return std::llround((lat - originY_) * units_); }

 private:
  double originX_ = 0;
  double originY_ = 0;
  double units_ = kUnitsPerDegree;
  bool plane_ = false;
};

// One ring as [x0, y0, dx1, dy1, ...]; the closing point is left out (the
// page closes every ring).
void appendQuantizedRing(std::string& out, const Ring& ring, const Quantizer& q) {
  std::size_t count = ring.size();
  if (count > 1 && ring.front() == ring.back()) {
    --count;
  }
  out += '[';
  std::int64_t lastX = 0, lastY = 0;
  ListSeparator points(out);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t x = q.x(ring[i][0]), y = q.y(ring[i][1]);
    points.next();
    appendInt(out, x - lastX);
    out += ',';
    appendInt(out, y - lastY);
    lastX = x;
    lastY = y;
  }
  out += ']';
}

void appendQuantizedPolygons(std::string& out, const ReportPlacemark& placemark,
                             const Quantizer& q) {
  out += '[';
  ListSeparator polygons(out);
  for (const PolygonRings& polygon : placemark.polygons) {
    if (polygon.empty() || polygon.front().size() < 3 ||
        !std::all_of(polygon.front().begin(), polygon.front().end(),
                     [](const Coordinate& c) { return usableCoordinate(c); })) {
      continue;
    }
    polygons.next();
    out += '[';
    ListSeparator rings(out);
    for (const Ring& ring : polygon) {
      if (ring.size() < 3 || !std::all_of(ring.begin(), ring.end(), [](const Coordinate& c) {
            return usableCoordinate(c);
          })) {
        continue;
      }
      rings.next();
      appendQuantizedRing(out, ring, q);
    }
    out += ']';
  }
  out += ']';
}

class TagIndex {
 public:
  explicit TagIndex(const std::vector<TouchedTag>& tags) {
    for (std::size_t i = 0; i < tags.size(); ++i) {
      index_.emplace(tags[i].id, static_cast<std::int64_t>(i));
    }
  }
  std::int64_t of(std::int64_t id) const {
    auto it = index_.find(id);
    return it == index_.end() ? -1 : it->second;
  }

 private:
  std::map<std::int64_t, std::int64_t> index_;
};

int kindCode(TagKind kind) {
  switch (kind) {
    case TagKind::kRegion:
      return 0;
    case TagKind::kArea:
      return 1;
    case TagKind::kPlacemark:
      return 2;
  }
  return 2;
}

std::int64_t entry(const std::vector<std::int64_t>& values, std::size_t i) {
  return i < values.size() ? values[i] : 0;
}

void appendTags(std::string& out, const ReportData& data) {
  out += "\"tags\":[";
  ListSeparator list(out);
  for (std::size_t i = 0; i < data.tags.size(); ++i) {
    const TouchedTag& tag = data.tags[i];
    list.next();
    out += '[';
    appendInt(out, tag.id);
    out += ',';
    appendJsonString(out, tag.name, true);
    for (std::int64_t value : {std::int64_t{kindCode(tag.kind)}, tag.before, tag.after,
                               entry(data.removed, i), entry(data.added, i)}) {
      out += ',';
      appendInt(out, value);
    }
    out += ']';
  }
  out += ']';
}

void appendPlacemarks(std::string& out, const ReportData& data, const TagIndex& tags,
                      const Quantizer& q) {
  out += "\"pm\":[";
  ListSeparator list(out, ",\n");
  for (const ReportPlacemark& placemark : data.placemarks) {
    list.next();
    out += "{\"n\":";
    appendJsonString(out, placemark.name, true);
    out += ",\"rn\":";
    appendJsonString(out, placemark.region, true);
    out += ",\"an\":";
    appendJsonString(out, placemark.area, true);
    out += ",\"r\":";
    appendInt(out, tags.of(placemark.regionTag));
    out += ",\"a\":";
    appendInt(out, tags.of(placemark.areaTag));
    out += ",\"p\":";
    appendInt(out, tags.of(placemark.placemarkTag));
    out += ",\"c\":[";
    ListSeparator counts(out);
    for (std::int64_t count : placemark.counts.inStatementOrder()) {
      counts.next();
      appendInt(out, count);
    }
    out += "],\"i\":";
    appendInt(out, static_cast<std::int64_t>(placemark.inside.size()));
    out += ",\"g\":";
    appendQuantizedPolygons(out, placemark, q);
    out += '}';
  }
  out += ']';
}

void appendAccessPoints(std::string& out, const ReportData& data, const TagIndex& tags,
                        const Quantizer& q) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < data.accessPoints.size(); ++i) {
    const ReportAccessPoint& point = data.accessPoints[i];
    if (usableCoordinate(point.x) && usableCoordinate(point.y)) {
      order.push_back(i);
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return data.accessPoints[a].id < data.accessPoints[b].id;
  });
  // The distinct tag sets, each as its indices in `tags`.
  std::map<std::vector<std::int64_t>, std::size_t> setIndex;
  std::vector<const std::vector<std::int64_t>*> sets;
  std::vector<std::size_t> setOf;
  setOf.reserve(order.size());
  for (std::size_t i : order) {
    std::vector<std::int64_t> indices;
    for (std::int64_t id : data.accessPoints[i].tags) {
      if (std::int64_t index = tags.of(id); index >= 0) {
        indices.push_back(index);
      }
    }
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    auto [it, inserted] = setIndex.emplace(std::move(indices), sets.size());
    if (inserted) {
      sets.push_back(&it->first);
    }
    setOf.push_back(it->second);
  }
  out += "\"sets\":[";
  ListSeparator setList(out);
  for (const std::vector<std::int64_t>* set : sets) {
    setList.next();
    out += '[';
    ListSeparator indices(out);
    for (std::int64_t index : *set) {
      indices.next();
      appendInt(out, index);
    }
    out += ']';
  }
  out += "],\n\"ap\":{\"id\":[";
  std::int64_t lastId = 0;
  ListSeparator ids(out);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::int64_t id = data.accessPoints[order[k]].id;
    ids.next();
    // Differences of ascending ids are small; the first id is written whole.
    appendInt(out, k == 0 ? id
                          : static_cast<std::int64_t>(static_cast<std::uint64_t>(id) -
                                                      static_cast<std::uint64_t>(lastId)));
    lastId = id;
  }
  out += "],\n\"xy\":[";
  ListSeparator xy(out);
  for (std::size_t k : order) {
    const ReportAccessPoint& point = data.accessPoints[k];
    xy.next();
    appendInt(out, q.x(point.x));
    out += ',';
    appendInt(out, q.y(point.y));
  }
  out += "],\n\"s\":[";
  ListSeparator setIndices(out);
  for (std::size_t set : setOf) {
    setIndices.next();
    appendInt(out, static_cast<std::int64_t>(set));
  }
  out += "],\n\"m\":[";
  ListSeparator missing(out);
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (!data.accessPoints[order[k]].missingTag) {
      continue;
    }
    missing.next();
    appendInt(out, static_cast<std::int64_t>(k));
  }
  out += "]}";
}

}  // namespace

std::string reportDataBlock(const ReportData& data) {
  const TagIndex tags(data.tags);
  const Quantizer q(data);
  std::string out;
  out.reserve(64 + data.accessPoints.size() * 28);
  out += R"({"v":1,"o":[)";
  appendDouble(out, q.originX());
  out += ',';
  appendDouble(out, q.originY());
  out += "],\n";
  if (q.plane()) {
    out += R"("plane":1,"u":)";
    appendDouble(out, q.unit());
    out += ",\n";
  }
  appendTags(out, data);
  out += ",\n";
  appendPlacemarks(out, data, tags, q);
  out += ",\n";
  appendAccessPoints(out, data, tags, q);
  out += "}";
  return out;
}

}  // namespace kavrel
