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
#include <limits>
#include <map>
#include <string_view>
#include <system_error>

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

constexpr std::string_view kHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
)html";

constexpr std::string_view kStyle = R"css(<style>
html,body{margin:0;height:100%;overflow:hidden}
body{display:flex;font:13px/1.35 "DejaVu Sans",sans-serif;color:#222;background:#fff}
#map{position:relative;flex:1 1 auto;min-width:0;background:#f4f3ef}
#map canvas{position:absolute;left:0;top:0;width:100%;height:100%;display:block;cursor:grab}
#map canvas.dragging{cursor:grabbing}
#tip{position:absolute;z-index:2;pointer-events:none;background:rgba(255,255,255,.96);border:1px solid #777;
  border-radius:3px;padding:4px 7px;white-space:pre;box-shadow:0 1px 4px rgba(0,0,0,.25);max-width:420px;overflow:hidden}
#help{position:absolute;left:8px;bottom:6px;color:#666;font-size:11px;pointer-events:none}
aside{flex:0 0 300px;overflow:auto;border-left:1px solid #ccc;padding:10px 12px;box-sizing:border-box;background:#fff}
h1{font-size:15px;margin:0 0 2px}
.src{font-weight:bold;word-break:break-all;margin:0 0 4px}
.dry{color:#a61e1e;font-weight:bold;margin:0 0 4px}
.sum{color:#444;margin:0 0 8px}
.keys{margin:0 0 10px;color:#444}
.key{display:flex;align-items:center;gap:6px;margin:2px 0}
.key canvas{flex:0 0 auto}
.row{display:grid;grid-template-columns:14px minmax(0,1fr) 46px 50px 42px;gap:0 4px;align-items:start;padding:1px 2px;border-radius:2px}
.row:hover{background:#eef2ff}
.row .nm{overflow-wrap:anywhere;unicode-bidi:isolate}
.row .sw{margin-top:2px}
.row .n{text-align:right;font-variant-numeric:tabular-nums}
.row .rm{text-align:right;color:#a61e1e;font-variant-numeric:tabular-nums}
.row .ad{text-align:right;color:#2b8a3e;font-variant-numeric:tabular-nums}
.hd{color:#666;font-size:11px;border-bottom:1px solid #ddd;margin-bottom:2px}
.hd:hover{background:none}
.sw{width:12px;height:12px;box-sizing:border-box;border-radius:2px}
.k0{font-weight:bold;margin-top:6px}
.k0 .sw{border:3px solid;background:none}
.k1 .nm{padding-left:6px}
.k2 .nm{padding-left:16px;color:#333}
.k2 .sw{width:8px;height:8px;justify-self:end;opacity:.55}
.other{margin-top:10px;color:#666;font-size:11px}
</style>
)css";

// The page's script. It reads the data block, projects longitude x as
// x * cos(lat0) (lat0: the middle latitude of everything shown; a plane map
// keeps x as it is) and latitude as is, fits everything into the canvas, and draws: background,
// region outlines, placemark fills (even-odd, so holes stay open), the outline of the placemarks
// under the pointer, then the dots stamped into one image (fast for hundreds of thousands), then
// the rings of the points missing their tag. Hover finds a dot through a grid of buckets, else the
// topmost placemark under the pointer.
constexpr std::string_view kScript = R"js(<script>
(function () {
"use strict";
var started = performance.now();
var D = JSON.parse(document.getElementById("kavrel-data").textContent);
var UNIT = D.u || 1e-7;
var AREA = ["#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#e377c2",
            "#17becf", "#bcbd22", "#3b5bdb", "#f59f00", "#0b7285", "#862e9c"];
var REGION = ["#343a40", "#a61e4d", "#087f5b", "#1864ab", "#7c5a00", "#5f3dc4"];
var GREY = "#8d8d8d", BG = "#f4f3ef", MISSING = "#e03131";
var FILL = 0.35, DOT = 3, HIT = 6, MARGIN = 20;
var tags = D.tags, pm = D.pm, ap = D.ap, sets = D.sets;

function rgb(hex) { var v = parseInt(hex.slice(1), 16); return [v >> 16 & 255, v >> 8 & 255, v & 255]; }
function css(c) { return "rgb(" + c[0] + "," + c[1] + "," + c[2] + ")"; }
function mix(a, b, t) { return [0, 1, 2].map(function (k) { return Math.round(a[k] + (b[k] - a[k]) * t); }); }
var bgRgb = rgb(BG);

// Colours of tags: areas and regions by their place among the run's areas and regions.
var ordinal = [], seen = [0, 0, 0];
tags.forEach(function (t, i) { ordinal[i] = seen[t[2]]++; });
function tagRgb(i) {
  if (i < 0) return rgb(REGION[0]);
  var t = tags[i];
  return rgb(t[2] === 1 ? AREA[ordinal[i] % AREA.length] : REGION[ordinal[i] % REGION.length]);
}

// The dots' colours: one class per tag set.
var classes = [rgb(GREY)];
var setClass = sets.map(function (set) {
  var area = -1, region = -1;
  set.forEach(function (i) {
    if (tags[i][2] === 1 && area < 0) area = i;
    if (tags[i][2] === 0 && region < 0) region = i;
  });
  var pick = area >= 0 ? area : region;
  if (pick < 0) return 0;
  classes.push(tagRgb(pick));
  return classes.length - 1;
});
var little = new Uint8Array(new Uint32Array([0x01020304]).buffer)[0] === 4;
function packed(c) {
  return little ? ((255 << 24) | (c[2] << 16) | (c[1] << 8) | c[0]) >>> 0
                : ((c[0] << 24) | (c[1] << 16) | (c[2] << 8) | 255) >>> 0;
}
var fillPx = new Uint32Array(classes.map(packed));
var rimPx = new Uint32Array(classes.map(function (c) { return packed(mix(c, [0, 0, 0], 0.45)); }));

// Coordinates: units of 1e-7 degrees from the origin, x later times cos(lat0).
var n = ap.s.length, X = new Float64Array(n), Y = new Float64Array(n), ids = new Float64Array(n);
var cls = new Uint16Array(n);
var minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
function see(x, y) {
  if (x < minX) minX = x; if (x > maxX) maxX = x;
  if (y < minY) minY = y; if (y > maxY) maxY = y;
}
var id = 0;
for (var i = 0; i < n; i++) {
  X[i] = ap.xy[2 * i]; Y[i] = ap.xy[2 * i + 1]; see(X[i], Y[i]);
  id = i === 0 ? ap.id[0] : id + ap.id[i]; ids[i] = id;
  cls[i] = setClass[ap.s[i]];
}
pm.forEach(function (p) {
  p.rings = [];
  p.g.forEach(function (poly) {
    poly.forEach(function (ring) {
      var a = new Float64Array(ring.length), x = 0, y = 0;
      for (var j = 0; j < ring.length; j += 2) { x += ring[j]; y += ring[j + 1]; a[j] = x; a[j + 1] = y; see(x, y); }
      p.rings.push(a);
    });
  });
});
var lat0 = minY <= maxY ? D.o[1] + (minY + maxY) / 2 * UNIT : 0;
var cosLat0 = D.plane ? 1 : Math.cos(lat0 * Math.PI / 180);
for (i = 0; i < n; i++) X[i] *= cosLat0;
minX *= cosLat0; maxX *= cosLat0;
pm.forEach(function (p) {
  p.box = [Infinity, Infinity, -Infinity, -Infinity];
  p.rings.forEach(function (a) {
    for (var j = 0; j < a.length; j += 2) {
      a[j] *= cosLat0;
      p.box[0] = Math.min(p.box[0], a[j]); p.box[2] = Math.max(p.box[2], a[j]);
      p.box[1] = Math.min(p.box[1], a[j + 1]); p.box[3] = Math.max(p.box[3], a[j + 1]);
    }
  });
  var area = p.a >= 0 ? tagRgb(p.a) : rgb(GREY);
  p.edge = css(area);
  p.tint = css(mix(bgRgb, area, FILL));
});

// Regions: the placemarks of each, stroked together under the fills.
var regions = [], regionOf = {};
pm.forEach(function (p) {
  var key = p.r >= 0 ? "t" + p.r : "n" + p.rn;
  if (!(key in regionOf)) { regionOf[key] = regions.length; regions.push({colour: css(tagRgb(p.r)), list: []}); }
  regions[regionOf[key]].list.push(p);
});

// Drawing order of the dots: grey ones first, so coloured ones stay on top.
var order = new Int32Array(n), k = 0;
for (i = 0; i < n; i++) if (cls[i] === 0) order[k++] = i;
for (i = 0; i < n; i++) if (cls[i] !== 0) order[k++] = i;
var missing = ap.m;

// A grid of buckets over the dots for hover.
var G = Math.max(1, Math.min(512, Math.ceil(Math.sqrt(n / 2))));
var gx0 = minX, gy0 = minY;
var gw = Math.max((maxX - minX) / G, 1e-9), gh = Math.max((maxY - minY) / G, 1e-9);
var cellStart = new Int32Array(G * G + 1), cellItems = new Int32Array(n);
function cellOf(x, y) {
  var cx = Math.min(G - 1, Math.max(0, Math.floor((x - gx0) / gw)));
  var cy = Math.min(G - 1, Math.max(0, Math.floor((y - gy0) / gh)));
  return cy * G + cx;
}
var cellIdx = new Int32Array(n);
for (i = 0; i < n; i++) { cellIdx[i] = cellOf(X[i], Y[i]); cellStart[cellIdx[i] + 1]++; }
for (i = 0; i < G * G; i++) cellStart[i + 1] += cellStart[i];
var fillAt = cellStart.slice(0, G * G);
for (i = 0; i < n; i++) cellItems[fillAt[cellIdx[i]]++] = i;
cellIdx = fillAt = null;

var map = document.getElementById("map"), cv = document.getElementById("canvas");
var ctx = cv.getContext("2d"), tip = document.getElementById("tip");
var view = {s: 1, tx: 0, ty: 0}, moved = false, highlight = null, hot = null;
var layer = null, lctx = null, img = null, buf = null, stampFor = "", inner = [], rim = [];
var loadMs = performance.now() - started;

function size() {
  var dpr = window.devicePixelRatio || 1;
  cv.width = Math.max(1, Math.round(map.clientWidth * dpr));
  cv.height = Math.max(1, Math.round(map.clientHeight * dpr));
}
function fit() {
  var W = map.clientWidth, H = map.clientHeight;
  if (!(minX <= maxX)) { view = {s: 1, tx: W / 2, ty: H / 2}; return; }
  var bw = maxX - minX, bh = maxY - minY;
  if (bw === 0 && bh === 0) { bw = bh = 1000; }
  var s = Math.min(bw > 0 ? (W - 2 * MARGIN) / bw : Infinity, bh > 0 ? (H - 2 * MARGIN) / bh : Infinity);
  if (!(s > 0) || !isFinite(s)) s = 1;
  view = {s: s, tx: W / 2 - (minX + maxX) / 2 * s, ty: H / 2 + (minY + maxY) / 2 * s};
}

// Adds the rings of `p` to the path of `g`, leaving out vertices less than
// 0.7 pixels from the last one kept: a ring of 2,000 vertices seen whole
// spans a few dozen pixels, and the canvas strokes the few kept far faster.
function trace(g, p, s, tx, ty) {
  p.rings.forEach(function (a) {
    var lx = tx + a[0] * s, ly = ty - a[1] * s, m = a.length;
    g.moveTo(lx, ly);
    for (var j = 2; j < m; j += 2) {
      var x = tx + a[j] * s, y = ty - a[j + 1] * s;
      if (j + 2 < m && Math.abs(x - lx) < 0.7 && Math.abs(y - ly) < 0.7) continue;
      g.lineTo(x, y);
      lx = x; ly = y;
    }
    g.closePath();
  });
}
function visible(p, s, tx, ty, w, h, pad) {
  return p.rings.length > 0 && tx + p.box[2] * s >= -pad && tx + p.box[0] * s <= w + pad &&
         ty - p.box[1] * s >= -pad && ty - p.box[3] * s <= h + pad;
}
function stamps(w, R) {
  var key = w + "/" + R;
  if (key === stampFor) return;
  stampFor = key; inner = []; rim = [];
  for (var dy = -R; dy <= R; dy++) for (var dx = -R; dx <= R; dx++) {
    var d = dx * dx + dy * dy;
    if (d > R * R + R * 0.8) continue;
    (d <= (R - 1) * (R - 1) + (R - 1) * 0.8 ? inner : rim).push(dy * w + dx, dx, dy);
  }
}
function stamp(list, colour, cx, cy, w, h, safe) {
  var base = cy * w + cx;
  for (var j = 0; j < list.length; j += 3) {
    if (!safe) { var x = cx + list[j + 1], y = cy + list[j + 2]; if (x < 0 || y < 0 || x >= w || y >= h) continue; }
    buf[base + list[j]] = colour;
  }
}

// The map is drawn in three layers: the polygons and the dots, each kept
// in a canvas of its own until the view changes, and on top of them the
// outline of the placemarks under the pointer and the rings of the points
// missing their tag, so that hover costs two copies and a few strokes.
var base = null, bctx = null, drawnFor = "", dotR = 1;
function draw() {
  var dpr = window.devicePixelRatio || 1, w = cv.width, h = cv.height;
  var s = view.s * dpr, tx = view.tx * dpr, ty = view.ty * dpr, pad = 8 * dpr;
  var key = [w, h, s, tx, ty].join(" ");
  if (key !== drawnFor) {
    paintPolygons(w, h, s, tx, ty, dpr, pad);
    paintDots(w, h, s, tx, ty, dpr);
    drawnFor = key;
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.drawImage(base, 0, 0);
  if (highlight) {
    ctx.beginPath();
    highlight.forEach(function (p) { if (visible(p, s, tx, ty, w, h, pad)) trace(ctx, p, s, tx, ty); });
    ctx.lineJoin = "round";
    ctx.lineWidth = 2.5 * dpr;
    ctx.strokeStyle = "#000";
    ctx.stroke();
  }
  ctx.drawImage(layer, 0, 0);
  // Points missing their placemark's tag: bigger, ringed in red.
  missing.forEach(function (i) {
    var cx = tx + X[i] * s, cy = ty - Y[i] * s;
    if (cx < -20 || cy < -20 || cx > w + 20 || cy > h + 20) return;
    ctx.beginPath();
    ctx.arc(cx, cy, Math.max(dotR, 2 * dpr) + 1.5 * dpr, 0, 2 * Math.PI);
    ctx.fillStyle = css(classes[cls[i]]);
    ctx.fill();
    ctx.beginPath();
    ctx.arc(cx, cy, Math.max(dotR, 3 * dpr) + 4 * dpr, 0, 2 * Math.PI);
    ctx.lineWidth = 2.5 * dpr;
    ctx.strokeStyle = MISSING;
    ctx.stroke();
  });
  publish();
}
function paintPolygons(w, h, s, tx, ty, dpr, pad) {
  if (!base || base.width !== w || base.height !== h) {
    base = document.createElement("canvas");
    base.width = w; base.height = h;
    bctx = base.getContext("2d");
  }
  var g = bctx;
  g.fillStyle = BG;
  g.fillRect(0, 0, w, h);
  g.lineJoin = "round";
  // One path per placemark: the canvas strokes one path of a whole
  // region's rings many times slower.
  regions.forEach(function (r) {
    g.lineWidth = 6 * dpr;
    g.strokeStyle = r.colour;
    r.list.forEach(function (p) {
      if (!visible(p, s, tx, ty, w, h, pad)) return;
      g.beginPath();
      trace(g, p, s, tx, ty);
      g.stroke();
    });
  });
  g.lineWidth = dpr;
  pm.forEach(function (p) {
    if (!visible(p, s, tx, ty, w, h, pad)) return;
    g.beginPath();
    trace(g, p, s, tx, ty);
    g.fillStyle = p.tint;
    g.fill("evenodd");
    g.strokeStyle = p.edge;
    g.stroke();
  });
}
// The dots, stamped into an image of their own.
function paintDots(w, h, s, tx, ty, dpr) {
  if (!layer || layer.width !== w || layer.height !== h) {
    layer = document.createElement("canvas");
    layer.width = w; layer.height = h;
    lctx = layer.getContext("2d");
    img = lctx.createImageData(w, h);
    buf = new Uint32Array(img.data.buffer);
  }
  buf.fill(0);
  // Where dots would cover more than half the map, they shrink (to one and
  // a half pixels at least) and lose their rims.
  var shown = 0;
  for (var k = 0; k < n; k++) {
    var qx = tx + X[k] * s, qy = ty - Y[k] * s;
    if (qx >= 0 && qy >= 0 && qx < w && qy < h) shown++;
  }
  var radius = Math.max(1.5, Math.min(DOT, Math.sqrt(0.5 * w * h / (dpr * dpr) / (Math.PI * Math.max(shown, 1)))));
  var R = Math.max(1, Math.round(radius * dpr)), rims = R >= 3;
  dotR = R;
  stamps(w, R);
  for (k = 0; k < n; k++) {
    var i = order[k];
    var cx = Math.round(tx + X[i] * s), cy = Math.round(ty - Y[i] * s);
    if (cx < -R || cy < -R || cx >= w + R || cy >= h + R) continue;
    var safe = cx >= R && cy >= R && cx < w - R && cy < h - R;
    stamp(rim, rims ? rimPx[cls[i]] : fillPx[cls[i]], cx, cy, w, h, safe);
    stamp(inner, fillPx[cls[i]], cx, cy, w, h, safe);
  }
  lctx.putImageData(img, 0, 0);
}
// Tells tests and benchmarks where the map now stands.
function publish() {
  var r = cv.getBoundingClientRect(), scale = view.s / UNIT;
  document.body.setAttribute("data-view", [scale, view.tx - D.o[0] * cosLat0 * scale, view.ty + D.o[1] * scale, cosLat0].join(" "));
  document.body.setAttribute("data-canvas", [r.left, r.top, r.width, r.height].join(" "));
}

var pending = false;
function redraw() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(function () { pending = false; draw(); });
}

// Hover: the nearest dot within reach, else the topmost placemark.
function nearestDot(x, y, r) {
  if (n === 0) return -1;
  var c0 = cellOf(x - r, y - r), c1 = cellOf(x + r, y + r);
  var x0 = c0 % G, y0 = (c0 - x0) / G, x1 = c1 % G, y1 = (c1 - x1) / G;
  var best = -1, bestD = r * r;
  for (var cy = y0; cy <= y1; cy++) for (var cx = x0; cx <= x1; cx++) {
    var c = cy * G + cx;
    for (var j = cellStart[c]; j < cellStart[c + 1]; j++) {
      var i = cellItems[j], dx = X[i] - x, dy = Y[i] - y, d = dx * dx + dy * dy;
      if (d <= bestD) { bestD = d; best = i; }
    }
  }
  return best;
}
function inside(p, x, y) {
  if (x < p.box[0] || x > p.box[2] || y < p.box[1] || y > p.box[3]) return false;
  var odd = false;
  p.rings.forEach(function (a) {
    var m = a.length;
    for (var j = 0, q = m - 2; j < m; q = j, j += 2) {
      var yj = a[j + 1], yq = a[q + 1];
      if ((yj > y) !== (yq > y) && x < (a[q] - a[j]) * (y - yj) / (yq - yj) + a[j]) odd = !odd;
    }
  });
  return odd;
}
function placemarkAt(x, y) {
  for (var j = pm.length - 1; j >= 0; j--) if (inside(pm[j], x, y)) return pm[j];
  return null;
}
function tagName(i) { return i >= 0 ? tags[i][1] : ""; }
// A tooltip is a list of parts: plain text, and names, each shown in a
// <bdi> of its own so that direction marks in a name (a right-to-left
// override, say) reach no further than the name.
function named(text) { return {name: text}; }
function dotText(i) {
  var parts = ["Access point " + ids[i]];
  var set = sets[ap.s[i]];
  if (set.length === 0) parts.push("\nno tag of this run");
  set.forEach(function (t) { parts.push("\n" + ["region", "area", "placemark"][tags[t][2]] + ": ", named(tags[t][1])); });
  if (missingSet[i]) parts.push("\ninside a placemark but without its tag");
  return parts;
}
var missingSet = new Uint8Array(n);
missing.forEach(function (i) { missingSet[i] = 1; });
function placemarkText(p) {
  return [named(p.n), "\n", named(p.r >= 0 ? tagName(p.r) : p.rn), " \u203a ",
          named(p.a >= 0 ? tagName(p.a) : p.an), "\n" + p.i + " access points inside"];
}
function showTip(parts, mx, my) {
  tip.textContent = "";
  parts.forEach(function (part) {
    tip.appendChild(typeof part === "string" ? document.createTextNode(part) : el("bdi", "", part.name));
  });
  tip.hidden = false;
  var W = map.clientWidth, H = map.clientHeight;
  var left = mx + 14, top = my + 14;
  if (left + tip.offsetWidth > W) left = Math.max(0, mx - 14 - tip.offsetWidth);
  if (top + tip.offsetHeight > H) top = Math.max(0, my - 14 - tip.offsetHeight);
  tip.style.left = left + "px";
  tip.style.top = top + "px";
}
function hover(mx, my) {
  var x = (mx - view.tx) / view.s, y = (view.ty - my) / view.s;
  var d = nearestDot(x, y, HIT / view.s);
  var p = d < 0 ? placemarkAt(x, y) : null;
  if (d >= 0) showTip(dotText(d), mx, my);
  else if (p) showTip(placemarkText(p), mx, my);
  else tip.hidden = true;
  if (p !== hot) { hot = p; highlight = p ? [p] : null; redraw(); }
}

var drag = null;
function local(e) { var r = cv.getBoundingClientRect(); return [e.clientX - r.left, e.clientY - r.top]; }
cv.addEventListener("mousedown", function (e) {
  if (e.button !== 0) return;
  drag = {x: e.clientX, y: e.clientY, tx: view.tx, ty: view.ty};
  cv.classList.add("dragging");
  tip.hidden = true;
  e.preventDefault();
});
window.addEventListener("mousemove", function (e) {
  if (drag) {
    view.tx = drag.tx + e.clientX - drag.x; view.ty = drag.ty + e.clientY - drag.y;
    moved = true; redraw(); return;
  }
  var m = local(e);
  if (m[0] < 0 || m[1] < 0 || m[0] > map.clientWidth || m[1] > map.clientHeight) { tip.hidden = true; return; }
  hover(m[0], m[1]);
});
window.addEventListener("mouseup", function () { drag = null; cv.classList.remove("dragging"); });
cv.addEventListener("mouseleave", function () { if (!drag) tip.hidden = true; if (hot) { hot = highlight = null; redraw(); } });
cv.addEventListener("wheel", function (e) {
  e.preventDefault();
  var m = local(e), f = Math.exp(-e.deltaY * (e.deltaMode === 1 ? 0.05 : 0.0015));
  view.tx = m[0] - (m[0] - view.tx) * f; view.ty = m[1] - (m[1] - view.ty) * f; view.s *= f;
  moved = true; redraw();
}, {passive: false});
cv.addEventListener("dblclick", function () { fit(); moved = false; redraw(); });
window.addEventListener("resize", function () { size(); if (!moved) fit(); redraw(); });

// The legend: regions, their areas, their placemarks, from the placemarks' tags.
function el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function signed(v, sign) { return v > 0 ? sign + v : "0"; }
function row(i) {
  var t = tags[i], r = el("div", "row k" + t[2]), sw = el("span", "sw");
  if (t[2] === 0) sw.style.borderColor = css(tagRgb(i));
  else if (t[2] === 1) sw.style.background = css(tagRgb(i));
  else sw.style.background = "#888";
  r.appendChild(sw);
  r.appendChild(el("span", "nm", t[1]));
  r.appendChild(el("span", "n", t[4] >= 0 ? String(t[4]) : "?"));
  r.appendChild(el("span", "rm", signed(t[5], "\u2212")));
  r.appendChild(el("span", "ad", signed(t[6], "+")));
  r.title = "\u2068" + t[1] + "\u2069\nbefore the run: " + (t[3] >= 0 ? t[3] : "?") + ", after: " + (t[4] >= 0 ? t[4] : "?") +
            "\nremoved: " + t[5] + ", added: " + t[6];
  var mine = pm.filter(function (p) { return p.r === i || p.a === i || p.p === i; });
  r.addEventListener("mouseenter", function () { highlight = mine.length ? mine : null; redraw(); });
  r.addEventListener("mouseleave", function () { highlight = null; redraw(); });
  return r;
}
function legend() {
  var box = document.getElementById("legend"), shown = new Uint8Array(tags.length);
  var hd = el("div", "row hd");
  ["", "tag", "after", "removed", "added"].forEach(function (t) { hd.appendChild(el("span", t === "tag" ? "nm" : "n", t)); });
  box.appendChild(hd);
  var linked = {};
  pm.forEach(function (p) { linked[p.r + "/" + p.a] = 1; linked[p.r + "/" + p.a + "/" + p.p] = 1; });
  function add(i) { shown[i] = 1; box.appendChild(row(i)); }
  tags.forEach(function (r, ri) {
    if (r[2] !== 0) return;
    add(ri);
    tags.forEach(function (a, ai) {
      if (a[2] !== 1 || !linked[ri + "/" + ai]) return;
      add(ai);
      tags.forEach(function (p, pi) { if (p[2] === 2 && linked[ri + "/" + ai + "/" + pi]) add(pi); });
    });
  });
  var rest = [];
  tags.forEach(function (t, i) { if (!shown[i]) rest.push(i); });
  if (rest.length) {
    box.appendChild(el("div", "other", "Tags of this run on no placemark shown"));
    rest.forEach(function (i) { box.appendChild(row(i)); });
  }
}
function keys() {
  var box = document.getElementById("keys");
  function key(text, paint) {
    var k = el("div", "key"), c = document.createElement("canvas");
    c.width = 18; c.height = 18; c.style.width = "18px"; c.style.height = "18px";
    var g = c.getContext("2d"); paint(g);
    k.appendChild(c); k.appendChild(el("span", "", text)); box.appendChild(k);
  }
  function dot(g, colour, r) { g.beginPath(); g.arc(9, 9, r, 0, 2 * Math.PI); g.fillStyle = colour; g.fill(); }
  key("access point in its area's colour", function (g) { dot(g, css(mix(rgb(AREA[0]), [0, 0, 0], 0.45)), 3.5); dot(g, AREA[0], 2.5); });
  key("access point without a tag of this run", function (g) { dot(g, css(mix(rgb(GREY), [0, 0, 0], 0.45)), 3.5); dot(g, GREY, 2.5); });
  key("inside a placemark but without its tag", function (g) {
    dot(g, AREA[0], 4.5); g.beginPath(); g.arc(9, 9, 7, 0, 2 * Math.PI); g.lineWidth = 2.5; g.strokeStyle = MISSING; g.stroke();
  });
  var tagged = 0;
  for (var i = 0; i < n; i++) if (cls[i] !== 0) tagged++;
  document.getElementById("sum").textContent = pm.length + " placemarks, " + n + " access points shown, " +
    tagged + " with a tag of this run" + (missing.length ? ", " + missing.length + " missing their placemark's tag" : "");
}

keys();
legend();
size();
fit();
var t1 = performance.now();
draw();
// The canvas draws lazily: reading a pixel makes it finish, so that the
// time measured is the whole drawing's.
ctx.getImageData(0, 0, 1, 1);
var drawMs = performance.now() - t1;
document.body.setAttribute("data-load-ms", loadMs.toFixed(1));
document.body.setAttribute("data-draw-ms", drawMs.toFixed(1));
document.body.setAttribute("data-ready-ms", performance.now().toFixed(1));
document.body.setAttribute("data-ready", "1");
})();
</script>
)js";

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
  const std::string dry = data.dryRun ? " (dry run \xe2\x80\x94 nothing was written)" : "";
  std::string out;
  std::string block = dataBlock(data);
  out.reserve(block.size() + 40000);
  out += kHead;
  out += "<title>" + source + " \xe2\x80\x94 kavrel report" + dry + "</title>\n";
  out += kStyle;
  out +=
      "</head>\n<body>\n<div id=\"map\"><canvas id=\"canvas\"></canvas><div id=\"tip\" "
      "hidden></div>"
      "<div id=\"help\">drag to pan, wheel to zoom, double-click to fit</div></div>\n";
  out += "<aside>\n<h1>kavrel report</h1>\n<p class=\"src\">" + source + "</p>\n";
  if (data.dryRun) {
    out += "<p class=\"dry\">Dry run \xe2\x80\x94 nothing was written</p>\n";
  }
  out +=
      "<p class=\"sum\" id=\"sum\"></p>\n<div class=\"keys\" id=\"keys\"></div>\n<div "
      "id=\"legend\"></div>\n</aside>\n";
  out += R"(<script type="application/json" id="kavrel-data">)";
  out += block;
  out += "</script>\n";
  out += kScript;
  out += "</body>\n</html>\n";
  return out;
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
