// The report of a run: a self-contained HTML map and a GeoJSON file.
//
// The HTML page carries its data as one JSON block (a `<script>` of type
// application/json that the page's own script parses) and draws it on a
// canvas; it asks nothing of any other address, and its Content Security
// Policy forbids it to. Text from the map and the database (names) only ever
// reaches the page as JSON strings in that block, with `<`, `>` and `&`
// escaped so that no name can end the block, and is put into the page with
// textContent, never as markup. The title and the source, written as markup,
// are HTML-escaped. Each name is isolated for bidirectional text (a <bdi>
// in tooltips, unicode-bidi: isolate in the legend, isolate marks in the
// legend's native tooltips), so that a direction mark in one name cannot
// reorder the text around it.
//
// The embedded data, compact for large runs (coordinates are integers in
// units of 1e-7 degrees, or of `u`, from the origin `o`):
//   v      format version (1)
//   o      [longitude, latitude] of the origin
//   plane  1 when the map's coordinates are not all degrees (a projected
//          map): the page then draws x and y as they are, and
//   u      the size of one unit in the map's coordinates (only with plane;
//          1e-7 otherwise)
//   tags   [[id, name, kind (0 region, 1 area, 2 placemark), before, after,
//            removed, added], ...] in the run's order
//   pm     placemarks: {n: name, rn: region, an: area, r/a/p: index in tags of
//          the region, area and placemark tag (-1 when not among them),
//          c: the six counts, i: access points inside, g: polygons, each a
//          list of rings, each ring [x0, y0, dx1, dy1, ...] (deltas after
//          the first point)}
//   sets   the distinct sets of this run's tags that access points carry, as
//          indices in tags
//   ap     access points in ascending id: id (the first id, then the
//          differences), xy ([x, y, ...] per point), s (index in sets per
//          point), m (positions of the points missing their placemark tag)
//
// What the page shows: placemark polygons filled in a pale shade of their
// area's colour (palette by the area's place among the run's area tags),
// holes left open (even-odd fill), every polygon of a region stroked with a
// thick line in the region's colour under the fills so that each region is
// outlined; the access points as dots in their area's colour (a region's
// colour when they carry a region tag but no area tag, grey when they carry
// none of the run's tags; smaller where they would cover the map); points
// missing their placemark's tag larger with a red ring. After the first draw, <body> gets
// data-view="scale offsetX offsetY cosLat0": a point (lon, lat) is drawn at canvas CSS pixel
// (offsetX + lon * cosLat0 * scale, offsetY - lat * scale); data-canvas
// "left top width height" places the canvas in the page (CSS pixels); both
// are set again after every draw (a resized window is fitted anew until
// the map is panned or zoomed);
// data-load-ms and data-draw-ms give the time the script took to read the
// data and the first draw's time (until the canvas has finished it),
// data-ready-ms the time from the start of the page's loading to the end of
// that draw; data-ready="1" says the page is drawn.

#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <string_view>
#include <system_error>

#include "report_page_text.h"
#include "report_path.h"
#include "text.h"

namespace kavrel {
namespace {

// Coordinates the HTML page embeds are integers of this many degrees (or,
// for a map in other units, of each unit: fewer where the map spans so much
// that the integers would no longer be exact in JavaScript).
constexpr double kUnitsPerDegree = 1e7;
constexpr double kLargestUnits = 1e15;
// Coordinates further from zero (whose differences could overflow), NaN and
// infinities are left out of both files; the server holds none of them.
constexpr double kLargestCoordinate = 1e300;

void appendInt(std::string& out, std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// The shortest text that reads back as exactly `value` (finite only).
void appendDouble(std::string& out, double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void appendHex4(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kDigits[(value >> shift) & 0xf];
  }
}

// `text` as a JSON string. Invalid UTF-8 becomes U+FFFD, so the result is
// always valid JSON. With `inScript`, `<`, `>` and `&` are escaped as well,
// and so are U+2028 and U+2029, so the string can stand inside a <script>
// element (no "</script>" nor "<!--" can appear) and be read as JavaScript.
void appendJsonString(std::string& out, std::string_view text, bool inScript) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8At(text, pos);
    const bool special =
        ch.codePoint < 0x20 || ch.codePoint == 0x7f ||
        (inScript && (ch.codePoint == '<' || ch.codePoint == '>' || ch.codePoint == '&' ||
                      ch.codePoint == 0x2028 || ch.codePoint == 0x2029));
    if (!ch.valid) {
      out += inScript ? R"(\ufffd)" : "\xef\xbf\xbd";
    } else if (ch.codePoint == '"' || ch.codePoint == '\\') {
      out += '\\';
      out += text[pos];
    } else if (ch.codePoint == '\n') {
      out += R"(\n)";
    } else if (ch.codePoint == '\t') {
      out += R"(\t)";
    } else if (special) {
      appendHex4(out, ch.codePoint);
    } else {
      out.append(text.substr(pos, ch.length));
    }
    pos += ch.length;
  }
  out += '"';
}

// `text` escaped for HTML text and attribute values; invalid UTF-8 becomes
// U+FFFD.
std::string htmlEscaped(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8At(text, pos);
    if (!ch.valid) {
      out += "\xef\xbf\xbd";
    } else if (ch.codePoint == '&') {
      out += "&amp;";
    } else if (ch.codePoint == '<') {
      out += "&lt;";
    } else if (ch.codePoint == '>') {
      out += "&gt;";
    } else if (ch.codePoint == '"') {
      out += "&quot;";
    } else if (ch.codePoint == '\'') {
      out += "&#39;";
    } else if (ch.codePoint < 0x20 && ch.codePoint != '\t' && ch.codePoint != '\n') {
      out += ' ';
    } else {
      out.append(text.substr(pos, ch.length));
    }
    pos += ch.length;
  }
  return out;
}

bool usable(double value) { return std::isfinite(value) && std::fabs(value) <= kLargestCoordinate; }
bool usable(const Coordinate& c) { return usable(c[0]) && usable(c[1]); }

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
  if (!std::all_of(ring.begin(), ring.end(), [](const Coordinate& c) { return usable(c); })) {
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
  for (std::size_t r = 0; r < polygon.size(); ++r) {
    if (r > 0) {
      out += ',';
    }
    out += '[';
    for (std::size_t i = 0; i < polygon[r].size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      appendPosition(out, polygon[r][i]);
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
    for (std::size_t p = 0; p < polygons.size(); ++p) {
      if (p > 0) {
        out += ',';
      }
      appendPolygonCoordinates(out, polygons[p]);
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
  for (std::size_t i = 0; i < 6; ++i) {
    out += ',';
    appendKey(out, kCountNames[i]);
    appendInt(out, placemark.counts[i]);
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
  bool first = true;
  for (std::int64_t id : point.tags) {
    auto it = tagsById.find(id);
    if (it == tagsById.end()) {
      continue;
    }
    if (!first) {
      out += ',';
    }
    first = false;
    appendJsonString(out, it->second->name, false);
  }
  out += R"(],"missingTag":)";
  out += point.missingTag ? "true" : "false";
  out += "}}";
}

// --- The HTML page's data block.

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
      if (!usable(c)) {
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
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t x = q.x(ring[i][0]), y = q.y(ring[i][1]);
    if (i > 0) {
      out += ',';
    }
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
  bool firstPolygon = true;
  for (const PolygonRings& polygon : placemark.polygons) {
    if (polygon.empty() || polygon.front().size() < 3 ||
        !std::all_of(polygon.front().begin(), polygon.front().end(),
                     [](const Coordinate& c) { return usable(c); })) {
      continue;
    }
    if (!firstPolygon) {
      out += ',';
    }
    firstPolygon = false;
    out += '[';
    bool firstRing = true;
    for (const Ring& ring : polygon) {
      if (ring.size() < 3 ||
          !std::all_of(ring.begin(), ring.end(), [](const Coordinate& c) { return usable(c); })) {
        continue;
      }
      if (!firstRing) {
        out += ',';
      }
      firstRing = false;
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
  for (std::size_t i = 0; i < data.tags.size(); ++i) {
    const TouchedTag& tag = data.tags[i];
    if (i > 0) {
      out += ',';
    }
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
  for (std::size_t i = 0; i < data.placemarks.size(); ++i) {
    const ReportPlacemark& placemark = data.placemarks[i];
    if (i > 0) {
      out += ",\n";
    }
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
    for (std::size_t c = 0; c < placemark.counts.size(); ++c) {
      if (c > 0) {
        out += ',';
      }
      appendInt(out, placemark.counts[c]);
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
    if (usable(point.x) && usable(point.y)) {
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
  for (std::size_t s = 0; s < sets.size(); ++s) {
    if (s > 0) {
      out += ',';
    }
    out += '[';
    for (std::size_t k = 0; k < sets[s]->size(); ++k) {
      if (k > 0) {
        out += ',';
      }
      appendInt(out, (*sets[s])[k]);
    }
    out += ']';
  }
  out += "],\n\"ap\":{\"id\":[";
  std::int64_t lastId = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::int64_t id = data.accessPoints[order[k]].id;
    if (k > 0) {
      out += ',';
    }
    // Differences of ascending ids are small; the first id is written whole.
    appendInt(out, k == 0 ? id
                          : static_cast<std::int64_t>(static_cast<std::uint64_t>(id) -
                                                      static_cast<std::uint64_t>(lastId)));
    lastId = id;
  }
  out += "],\n\"xy\":[";
  for (std::size_t k = 0; k < order.size(); ++k) {
    const ReportAccessPoint& point = data.accessPoints[order[k]];
    if (k > 0) {
      out += ',';
    }
    appendInt(out, q.x(point.x));
    out += ',';
    appendInt(out, q.y(point.y));
  }
  out += "],\n\"s\":[";
  for (std::size_t k = 0; k < setOf.size(); ++k) {
    if (k > 0) {
      out += ',';
    }
    appendInt(out, static_cast<std::int64_t>(setOf[k]));
  }
  out += "],\n\"m\":[";
  bool first = true;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (!data.accessPoints[order[k]].missingTag) {
      continue;
    }
    if (!first) {
      out += ',';
    }
    first = false;
    appendInt(out, static_cast<std::int64_t>(k));
  }
  out += "]}";
}

std::string dataBlock(const ReportData& data) {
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

// The page's script (report/page.js) reads the data block, projects longitude x as
// x * cos(lat0) (lat0: the middle latitude of everything shown; a plane map
// keeps x as it is) and latitude as is, fits everything into the canvas, and draws: background,
// region outlines, placemark fills (even-odd, so holes stay open), the outline of the placemarks
// under the pointer, then the dots stamped into one image (fast for hundreds of thousands), then
// the rings of the points missing their tag. Hover finds a dot through a grid of buckets, else the
// topmost placemark under the pointer.
// `page` with each `{{name}}` replaced by the value of that name in
// `values`, in one pass: a value is never searched for placeholders, so no
// name from the map can bring in the script or the data. A placeholder
// without a value stays as it is.
std::string filledPage(std::string_view page,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values,
                       std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  std::size_t pos = 0;
  while (pos < page.size()) {
    const std::size_t open = page.find("{{", pos);
    const std::size_t close = open == std::string_view::npos ? open : page.find("}}", open + 2);
    if (close == std::string_view::npos) {
      break;
    }
    out.append(page.substr(pos, open - pos));
    const std::string_view name = page.substr(open + 2, close - open - 2);
    const auto* value = std::find_if(values.begin(), values.end(),
                                     [&](const auto& entry) { return entry.first == name; });
    if (value == values.end()) {
      out.append(page.substr(open, close + 2 - open));
    } else {
      out.append(value->second);
    }
    pos = close + 2;
  }
  out.append(page.substr(std::min(pos, page.size())));
  return out;
}

// Writes `content` to a new file beside `path` and returns its name.
Result<std::string> writeTemporary(const std::string& path, const std::string& content) {
  auto failure = [&](int error) {
    return Result<std::string>{{},
                               Error{"cannot write the report " + path + ": " +
                                     std::error_code(error, std::system_category()).message()}};
  };
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = nextTemporaryPathBeside(path);
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      return failure(errno);
    }
  }
  if (fd < 0) {
    return failure(EEXIST);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      close(fd);
      unlink(temporary.c_str());
      return failure(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return failure(error);
  }
  return {temporary, std::nullopt};
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != suffix[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string geojsonPathFor(const std::string& htmlPath) {
  const std::size_t slash = htmlPath.rfind('/');
  const std::string_view name =
      std::string_view(htmlPath).substr(slash == std::string::npos ? 0 : slash + 1);
  for (std::string_view extension : {".html", ".htm"}) {
    // The extension alone (a file named ".html") is a name, not an extension.
    if (name.size() > extension.size() && endsWithNoCase(name, extension)) {
      return htmlPath.substr(0, htmlPath.size() - extension.size()) + ".geojson";
    }
  }
  return htmlPath + ".geojson";
}

std::string reportHtml(const ReportData& data) {
  const std::string source = htmlEscaped(data.source);
  const std::string block = dataBlock(data);
  constexpr std::string_view kDryTitle = " (dry run \xe2\x80\x94 nothing was written)";
  constexpr std::string_view kDryNote =
      "<p class=\"dry\">Dry run \xe2\x80\x94 nothing was written</p>\n";
  return filledPage(
      kPageHtml,
      {{"source", source},
       {"dry-title", data.dryRun ? kDryTitle : ""},
       {"dry-note", data.dryRun ? kDryNote : ""},
       {"style", kPageCss},
       {"data", block},
       {"script", kPageJs}},
      block.size() + kPageHtml.size() + kPageCss.size() + kPageJs.size() + 2 * source.size() + 200);
}

std::string reportGeojson(const ReportData& data) {
  std::map<std::int64_t, const TouchedTag*> tagsById;
  for (const TouchedTag& tag : data.tags) {
    tagsById.emplace(tag.id, &tag);
  }
  std::string out;
  out.reserve(64 + data.accessPoints.size() * 120);
  out += R"({"type":"FeatureCollection","features":[)";
  bool first = true;
  auto next = [&] {
    out += first ? "\n" : ",\n";
    first = false;
  };
  for (const ReportPlacemark& placemark : data.placemarks) {
    next();
    appendPlacemarkFeature(out, placemark);
  }
  for (const ReportAccessPoint& point : data.accessPoints) {
    if (!usable(point.x) || !usable(point.y)) {
      continue;
    }
    next();
    appendPointFeature(out, point, tagsById);
  }
  out += "\n]}\n";
  return out;
}

std::optional<Error> writeReport(const ReportData& data, const std::string& htmlPath) {
  const std::string geojsonPath = geojsonPathFor(htmlPath);
  auto [htmlTemporary, htmlErr] = writeTemporary(htmlPath, reportHtml(data));
  if (htmlErr) {
    return htmlErr;
  }
  auto [geojsonTemporary, geojsonErr] = writeTemporary(geojsonPath, reportGeojson(data));
  if (geojsonErr) {
    unlink(htmlTemporary.c_str());
    return geojsonErr;
  }
  // Both files are complete before either replaces what was there; the
  // GeoJSON goes first, so that no new page ever stands beside an old or
  // missing GeoJSON.
  for (const auto& [temporary, path] :
       {std::pair{geojsonTemporary, geojsonPath}, std::pair{htmlTemporary, htmlPath}}) {
    if (rename(temporary.c_str(), path.c_str()) != 0) {
      const int error = errno;
      unlink(htmlTemporary.c_str());
      unlink(geojsonTemporary.c_str());
      return Error{"cannot write the report " + path + ": " +
                   std::error_code(error, std::system_category()).message()};
    }
  }
  return std::nullopt;
}

}  // namespace kavrel
