// The report's files without a browser: the GeoJSON path beside the page,
// the GeoJSON read back with a small strict JSON reader (structure, ring
// orientation, numbers, names), the page's embedded data and its defences
// against hostile names and outside addresses, and writing both files.
#include "report/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/text.h"
#include "support/temp_dir.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;

// --- A strict JSON reader, enough to check what the report writes.

struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject } type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's value, or a number's token
  std::vector<Json> items;
  // An object's members: names and values at the same positions.
  std::vector<std::string> keys;
  std::vector<Json> values;

  const Json* get(const std::string& key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        return &values[i];
      }
    }
    return nullptr;
  }
  const Json& operator[](const std::string& key) const {
    static const Json kMissing;
    const Json* value = get(key);
    EXPECT_NE(value, nullptr) << "no member " << key;
    return value ? *value : kMissing;
  }
};

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Reads JSON text as RFC 8259 has it; `error` says where it is not.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::optional<Json> document() {
    Json value;
    if (!read(value, 0)) {
      return std::nullopt;
    }
    space();
    if (at_ != text_.size()) {
      fail("text after the value");
      return std::nullopt;
    }
    return value;
  }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what) {
    if (error_.empty()) {
      error_ = what + " at byte " + std::to_string(at_);
    }
    return false;
  }
  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }
  bool read(Json& out, int depth) {
    if (depth > 64) {
      return fail("too deep");
    }
    space();
    if (at_ >= text_.size()) {
      return fail("end of text");
    }
    const char c = text_[at_];
    if (c == '{') {
      return object(out, depth);
    }
    if (c == '[') {
      return array(out, depth);
    }
    if (c == '"') {
      out.type = Json::Type::kString;
      return string(out.text);
    }
    if (literal("true") || literal("false")) {
      out.type = Json::Type::kBool;
      out.boolean = c == 't';
      return true;
    }
    if (literal("null")) {
      return true;
    }
    return number(out);
  }
  bool number(Json& out) {
    const std::size_t start = at_;
    auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        ++at_;
      }
      return at_ > from;
    };
    if (at_ < text_.size() && text_[at_] == '-') {
      ++at_;
    }
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return fail("not a value");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) {
        return fail("no digits after the point");
      }
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
        ++at_;
      }
      if (!digits()) {
        return fail("no exponent digits");
      }
    }
    out.type = Json::Type::kNumber;
    out.text = std::string(text_.substr(start, at_ - start));
    out.number = std::strtod(out.text.c_str(), nullptr);
    return true;
  }
  bool hex4(std::uint32_t& value) {
    if (at_ + 4 > text_.size()) {
      return false;
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  bool string(std::string& out) {
    ++at_;
    while (true) {
      if (at_ >= text_.size()) {
        return fail("unterminated string");
      }
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("raw control character");
      }
      if (c != '\\') {
        const Utf8Char ch = decodeUtf8At(text_, at_);
        if (!ch.valid) {
          return fail("invalid UTF-8");
        }
        out.append(text_.substr(at_, ch.length));
        at_ += ch.length;
        continue;
      }
      if (++at_ >= text_.size()) {
        return fail("escape at the end");
      }
      const char e = text_[at_++];
      static const std::map<char, char> kSimple = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},
                                                   {'b', '\b'}, {'f', '\f'},  {'n', '\n'},
                                                   {'r', '\r'}, {'t', '\t'}};
      if (auto it = kSimple.find(e); it != kSimple.end()) {
        out += it->second;
        continue;
      }
      std::uint32_t cp = 0;
      if (e != 'u' || !hex4(cp)) {
        return fail("bad escape");
      }
      if (cp >= 0xd800 && cp < 0xdc00) {
        std::uint32_t low = 0;
        if (!literal("\\u") || !hex4(low) || low < 0xdc00 || low > 0xdfff) {
          return fail("lone surrogate");
        }
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      } else if (cp >= 0xdc00 && cp < 0xe000) {
        return fail("lone surrogate");
      }
      appendUtf8(out, cp);
    }
  }
  bool array(Json& out, int depth) {
    out.type = Json::Type::kArray;
    ++at_;
    space();
    if (literal("]")) {
      return true;
    }
    while (true) {
      out.items.emplace_back();
      if (!read(out.items.back(), depth + 1)) {
        return false;
      }
      space();
      if (literal("]")) {
        return true;
      }
      if (!literal(",")) {
        return fail("expected , or ]");
      }
    }
  }
  bool object(Json& out, int depth) {
    out.type = Json::Type::kObject;
    ++at_;
    space();
    if (literal("}")) {
      return true;
    }
    while (true) {
      space();
      std::string key;
      if (at_ >= text_.size() || text_[at_] != '"' || !string(key)) {
        return fail("expected a key");
      }
      for (const std::string& seen : out.keys) {
        if (seen == key) {
          return fail("duplicate key " + key);
        }
      }
      space();
      if (!literal(":")) {
        return fail("expected :");
      }
      out.keys.push_back(key);
      out.values.emplace_back();
      if (!read(out.values.back(), depth + 1)) {
        return false;
      }
      space();
      if (literal("}")) {
        return true;
      }
      if (!literal(",")) {
        return fail("expected , or }");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

Json parsed(std::string_view text) {
  JsonReader reader(text);
  std::optional<Json> value = reader.document();
  EXPECT_TRUE(value.has_value()) << reader.error();
  return value.value_or(Json{});
}

// --- Fixtures.

Ring square(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
}
Ring reversed(Ring ring) {
  std::reverse(ring.begin(), ring.end());
  return ring;
}

const std::string kHostile = "</script><img src=x onerror=alert(1)>";
// Quotes, a back-slash, controls, HTML's specials, a comment opener, the
// line and paragraph separators, an emoji and a character outside the BMP.
const std::string kTricky =
    "O'Neil \"Big\" \\ a&b <!-- \t\n\x01 \xe2\x80\xa8\xe2\x80\xa9 \xf0\x9f\x98\x80 "
    "\xf0\x9d\x84\x9e";

// Two areas of one region: "North" a square with a square hole given with
// the wrong orientations and left unclosed, "South" two squares; a
// placemark with no boundary; access points inside, in the hole, outside,
// missing their tag.
ReportData fixture() {
  ReportData data;
  data.source = "map <" + kHostile + "> & co.kml";
  data.tags = {{10, "Old Town RNO " + kTricky, TagKind::kRegion, 5, 8},
               {11, "North ANO", TagKind::kArea, 0, 3},
               {12, kHostile, TagKind::kPlacemark, 0, 3},
               {13, "South ANO \xf0\x9f\x8f\xb0", TagKind::kArea, 2, 4},
               {14, "Twins", TagKind::kPlacemark, 0, 4},
               {15, "Nowhere", TagKind::kPlacemark, -1, -1}};
  data.removed = {5, 0, 0, 2, 0, 0};
  data.added = {8, 3, 3, 4, 4, 0};
  ReportPlacemark north;
  north.name = kHostile;
  north.region = data.tags[0].name;
  north.area = "North ANO";
  north.regionTag = 10;
  north.areaTag = 11;
  north.placemarkTag = 12;
  Ring outer = reversed(square(14.40, 50.07, 14.42, 50.09));
  outer.pop_back();  // unclosed
  north.polygons = {{outer, square(14.407, 50.077, 14.413, 50.083)}};
  north.inside = {1, 2, 9};
  north.counts = {5, 0, 0, 3, 3, 3};
  ReportPlacemark south;
  south.name = "Twins";
  south.region = data.tags[0].name;
  south.area = data.tags[3].name;
  south.regionTag = 10;
  south.areaTag = 13;
  south.placemarkTag = 14;
  south.polygons = {{square(14.43, 50.07, 14.44, 50.08)},
                    {reversed(square(14.45, 50.07, 14.46, 50.08))}};
  south.inside = {4, 5, 6, 7};
  south.counts = {0, 2, 0, 4, 4, 4};
  ReportPlacemark nowhere;
  nowhere.name = "Nowhere";
  nowhere.region = data.tags[0].name;
  nowhere.area = "North ANO";
  nowhere.regionTag = 10;
  nowhere.areaTag = 11;
  nowhere.placemarkTag = 15;
  data.placemarks = {north, south, nowhere};
  data.accessPoints = {
      {9, 14.417, 50.073, {10, 11}, true},
      {1, 14.403, 50.086, {10, 11, 12}, false},
      {2, 14.405, 50.072, {10, 11, 12}, false},
      {3, 14.411, 50.082, {}, false},  // in the hole
      {4, 14.435, 50.075, {10, 13, 14}, false},
      {5, 14.455, 50.075, {10, 13, 14}, false},
      {6, 14.436, 50.071, {10, 13, 14}, false},
      {7, 14.437, 50.079, {10, 13, 14, 99}, false},  // 99: not a tag of this run
      {8, 14.425, 50.085, {}, false},
  };
  return data;
}

double signedArea(const Json& ring) {
  double sum = 0;
  for (std::size_t i = 0; i + 1 < ring.items.size(); ++i) {
    sum += ring.items[i].items[0].number * ring.items[i + 1].items[1].number -
           ring.items[i + 1].items[0].number * ring.items[i].items[1].number;
  }
  return sum / 2;
}

// Checks one GeoJSON polygon's rings: positions of two numbers in range,
// closed, at least four, the outer counter-clockwise, holes clockwise.
void expectPolygon(const Json& polygon) {
  ASSERT_EQ(polygon.type, Json::Type::kArray);
  ASSERT_FALSE(polygon.items.empty());
  for (std::size_t r = 0; r < polygon.items.size(); ++r) {
    SCOPED_TRACE("ring " + std::to_string(r));
    const Json& ring = polygon.items[r];
    ASSERT_GE(ring.items.size(), 4u);
    for (const Json& position : ring.items) {
      ASSERT_EQ(position.items.size(), 2u);
      EXPECT_GE(position.items[0].number, -180);
      EXPECT_LE(position.items[0].number, 180);
      EXPECT_GE(position.items[1].number, -90);
      EXPECT_LE(position.items[1].number, 90);
    }
    EXPECT_EQ(ring.items.front().items[0].text, ring.items.back().items[0].text);
    EXPECT_EQ(ring.items.front().items[1].text, ring.items.back().items[1].text);
    if (r == 0) {
      EXPECT_GT(signedArea(ring), 0) << "outer rings turn counter-clockwise";
    } else {
      EXPECT_LT(signedArea(ring), 0) << "holes turn clockwise";
    }
  }
}

// --- The GeoJSON path.

TEST(ReportPaths, GeojsonPathBesideThePage) {
  const std::pair<std::string, std::string> kCases[] = {
      {"report.html", "report.geojson"},
      {"/tmp/out/report.htm", "/tmp/out/report.geojson"},
      {"REPORT.HTML", "REPORT.geojson"},
      {"a.b.Html", "a.b.geojson"},
      {"report", "report.geojson"},
      {"report.txt", "report.txt.geojson"},
      {"report.html.bak", "report.html.bak.geojson"},
      {"dir.html/report", "dir.html/report.geojson"},
      {".html", ".html.geojson"},
      {"out/.htm", "out/.htm.geojson"},
      {"", ".geojson"},
  };
  for (const auto& [html, geojson] : kCases) {
    SCOPED_TRACE(html);
    EXPECT_EQ(geojsonPathFor(html), geojson);
  }
}

// --- The GeoJSON file.

TEST(ReportGeojson, OneValidFeaturePerPlacemarkAndPerAccessPoint) {
  const ReportData data = fixture();
  const Json doc = parsed(reportGeojson(data));
  EXPECT_EQ(doc["type"].text, "FeatureCollection");
  const Json& features = doc["features"];
  ASSERT_EQ(features.items.size(), data.placemarks.size() + data.accessPoints.size());

  const char* kGeometry[] = {"Polygon", "MultiPolygon", nullptr};
  for (std::size_t i = 0; i < data.placemarks.size(); ++i) {
    SCOPED_TRACE("placemark " + std::to_string(i));
    const ReportPlacemark& placemark = data.placemarks[i];
    const Json& feature = features.items[i];
    EXPECT_EQ(feature["type"].text, "Feature");
    const Json& props = feature["properties"];
    EXPECT_EQ(props["kind"].text, "placemark");
    EXPECT_EQ(props["name"].text, placemark.name);
    EXPECT_EQ(props["region"].text, placemark.region);
    EXPECT_EQ(props["area"].text, placemark.area);
    EXPECT_EQ(props["regionTag"].number, placemark.regionTag);
    EXPECT_EQ(props["areaTag"].number, placemark.areaTag);
    EXPECT_EQ(props["placemarkTag"].number, placemark.placemarkTag);
    const char* kCounts[] = {"removedRegion", "removedArea", "removedPlacemark",
                             "addedRegion",   "addedArea",   "addedPlacemark"};
    for (std::size_t c = 0; c < 6; ++c) {
      EXPECT_EQ(props[kCounts[c]].number, placemark.counts.inStatementOrder()[c]) << kCounts[c];
    }
    EXPECT_EQ(props["inside"].number, static_cast<double>(placemark.inside.size()));

    const Json& geometry = feature["geometry"];
    if (kGeometry[i] == nullptr) {
      EXPECT_EQ(geometry.type, Json::Type::kNull);
      continue;
    }
    EXPECT_EQ(geometry["type"].text, kGeometry[i]);
    const Json& coordinates = geometry["coordinates"];
    if (geometry["type"].text == "Polygon") {
      expectPolygon(coordinates);
      EXPECT_EQ(coordinates.items.size(), 2u) << "outer ring and hole";
    } else {
      ASSERT_EQ(coordinates.items.size(), placemark.polygons.size());
      for (const Json& polygon : coordinates.items) {
        expectPolygon(polygon);
      }
    }
  }

  std::map<std::int64_t, std::string> names;
  for (const TouchedTag& tag : data.tags) {
    names[tag.id] = tag.name;
  }
  for (std::size_t i = 0; i < data.accessPoints.size(); ++i) {
    const ReportAccessPoint& point = data.accessPoints[i];
    SCOPED_TRACE("access point " + std::to_string(point.id));
    const Json& feature = features.items[data.placemarks.size() + i];
    EXPECT_EQ(feature["geometry"]["type"].text, "Point");
    const Json& position = feature["geometry"]["coordinates"];
    ASSERT_EQ(position.items.size(), 2u);
    EXPECT_EQ(position.items[0].number, point.x);
    EXPECT_EQ(position.items[1].number, point.y);
    const Json& props = feature["properties"];
    EXPECT_EQ(props["kind"].text, "accessPoint");
    EXPECT_EQ(props["id"].number, point.id);
    EXPECT_EQ(props["missingTag"].boolean, point.missingTag);
    std::vector<std::string> expected, actual;
    for (std::int64_t id : point.tags) {
      if (names.count(id)) {
        expected.push_back(names[id]);
      }
    }
    for (const Json& name : props["tags"].items) {
      actual.push_back(name.text);
    }
    EXPECT_EQ(actual, expected);
  }
}

TEST(ReportGeojson, RingsReorientedClosedAndNumbersReadBackExactly) {
  // Coordinates whose shortest decimal text is long: any rounding shows.
  const double a = 0.1 + 0.2, b = 14.398 + 0.6180339887 * 0.056, c = -179.99999999999997,
               d = -89.123456789012345;
  struct Case {
    std::string name;
    PolygonRings polygon;
  };
  const Case kCases[] = {
      {"counter-clockwise closed", {square(a, d, b, a)}},
      {"clockwise closed", {reversed(square(a, d, b, a))}},
      {"clockwise unclosed", {[&] {
         Ring r = reversed(square(c, d, a, b));
         r.pop_back();
         return r;
       }()}},
      {"hole given counter-clockwise", {square(c, d, b, b), square(a, a, 1, 1)}},
      {"hole given clockwise, outer clockwise",
       {reversed(square(c, d, b, b)), reversed(square(a, a, 1, 1))}},
      {"triangle", {{{c, d}, {b, d}, {a, b}}}},
  };
  for (const Case& testCase : kCases) {
    SCOPED_TRACE(testCase.name);
    ReportData data;
    ReportPlacemark placemark;
    placemark.polygons = {testCase.polygon};
    data.placemarks = {placemark};
    const Json doc = parsed(reportGeojson(data));
    ASSERT_EQ(doc["features"].items.size(), 1u);
    const Json& coordinates = doc["features"].items[0]["geometry"]["coordinates"];
    expectPolygon(coordinates);
    ASSERT_EQ(coordinates.items.size(), testCase.polygon.size());
    for (std::size_t r = 0; r < testCase.polygon.size(); ++r) {
      // The same points, exactly, in one order or the other.
      std::multiset<std::pair<double, double>> given, written;
      Ring ring = testCase.polygon[r];
      if (ring.front() == ring.back()) {
        ring.pop_back();
      }
      for (const Coordinate& p : ring) {
        given.insert({p[0], p[1]});
      }
      const Json& out = coordinates.items[r];
      for (std::size_t i = 0; i + 1 < out.items.size(); ++i) {
        written.insert({out.items[i].items[0].number, out.items[i].items[1].number});
      }
      EXPECT_EQ(written, given);
    }
  }
}

TEST(ReportGeojson, UnusableCoordinatesAndBadTextLeaveValidJson) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ReportData data;
  data.tags = {{1, "bad \xff\xfe bytes \xc3", TagKind::kArea, 0, 1}};
  ReportPlacemark placemark;
  placemark.name = "bad \xff name";
  // A polygon with a hole of infinities, one whose outer ring holds NaN,
  // and one too short to be a ring.
  placemark.polygons = {{square(0, 0, 1, 1), square(inf, 0.2, 0.8, 0.8)},
                        {square(nan, 2, 3, 3)},
                        {{{5, 5}, {6, 6}, {5, 5}}}};
  data.placemarks = {placemark};
  data.accessPoints = {
      {1, nan, 1, {1}, false}, {2, 0.5, inf, {1}, false}, {3, 0.5, 0.5, {1}, false}};
  const Json doc = parsed(reportGeojson(data));
  const Json& features = doc["features"];
  ASSERT_EQ(features.items.size(), 2u) << "the placemark and the one usable access point";
  const Json& geometry = features.items[0]["geometry"];
  EXPECT_EQ(geometry["type"].text, "Polygon");
  EXPECT_EQ(geometry["coordinates"].items.size(), 1u) << "the hole of infinities is left out";
  EXPECT_EQ(features.items[0]["properties"]["name"].text, "bad \xef\xbf\xbd name");
  EXPECT_EQ(features.items[1]["properties"]["id"].number, 3);
  EXPECT_EQ(features.items[1]["properties"]["tags"].items.at(0).text,
            "bad \xef\xbf\xbd\xef\xbf\xbd bytes \xef\xbf\xbd");
}

// --- The HTML page.

// The text of the page's data block.
std::string dataBlockOf(const std::string& html) {
  const std::string open = R"(<script type="application/json" id="kavrel-data">)";
  const std::size_t start = html.find(open);
  if (start == std::string::npos) {
    return "";
  }
  const std::size_t end = html.find("</script>", start);
  return html.substr(start + open.size(), end - start - open.size());
}

TEST(ReportHtml, HostileNamesStayInsideTheDataBlock) {
  const ReportData data = fixture();
  const std::string html = reportHtml(data);
  // The data block and the page's script, nothing else, end a script; no
  // name opens an element or a comment.
  std::size_t closings = 0;
  for (std::size_t at = html.find("</script"); at != std::string::npos;
       at = html.find("</script", at + 1)) {
    ++closings;
  }
  EXPECT_EQ(closings, 2u);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<!--"), std::string::npos);
  EXPECT_EQ(html.find("\xe2\x80\xa8"), std::string::npos)
      << "U+2028 ends a line in older JavaScript";
  EXPECT_EQ(html.find("\xe2\x80\xa9"), std::string::npos);
  // The source, written as markup, is escaped.
  EXPECT_NE(
      html.find(
          "<title>map &lt;&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;&gt; &amp; co.kml"),
      std::string::npos);
  EXPECT_NE(html.find("<p class=\"src\">map &lt;&lt;/script&gt;"), std::string::npos);

  // Every name reads back from the block exactly.
  const Json block = parsed(dataBlockOf(html));
  ASSERT_EQ(block["tags"].items.size(), data.tags.size());
  for (std::size_t i = 0; i < data.tags.size(); ++i) {
    EXPECT_EQ(block["tags"].items[i].items.at(1).text, data.tags[i].name);
  }
  ASSERT_EQ(block["pm"].items.size(), data.placemarks.size());
  for (std::size_t i = 0; i < data.placemarks.size(); ++i) {
    EXPECT_EQ(block["pm"].items[i]["n"].text, data.placemarks[i].name);
    EXPECT_EQ(block["pm"].items[i]["rn"].text, data.placemarks[i].region);
    EXPECT_EQ(block["pm"].items[i]["an"].text, data.placemarks[i].area);
  }
}

TEST(ReportHtml, NamesThatLookLikeThePagesPlaceholdersStayText) {
  // The page is filled in one pass: a name spelling a placeholder is never
  // replaced by the script, the style or the data, and every placeholder of
  // the page itself is filled.
  ReportData plain = fixture();
  plain.source = "town.kml";
  plain.tags[1].name = "North ANO";
  ReportData spelled = plain;
  spelled.source = "{{script}}{{data}}";
  spelled.tags[1].name = "{{style}}";
  const std::string expected = reportHtml(plain);
  const std::string html = reportHtml(spelled);
  EXPECT_EQ(html.size(), expected.size() + 2 * (spelled.source.size() - plain.source.size()) +
                             spelled.tags[1].name.size() - plain.tags[1].name.size());
  EXPECT_NE(html.find("<title>{{script}}{{data}} \xe2\x80\x94"), std::string::npos);
  EXPECT_EQ(expected.find("{{"), std::string::npos);
}

TEST(ReportHtml, DryRunSaidInTheTitleAndThePage) {
  ReportData data = fixture();
  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry);
    data.dryRun = dry;
    const std::string html = reportHtml(data);
    const std::size_t title = html.find("<title>"), titleEnd = html.find("</title>");
    ASSERT_NE(titleEnd, std::string::npos);
    const std::string said = "dry run \xe2\x80\x94 nothing was written";
    EXPECT_EQ(html.substr(title, titleEnd - title).find(said) != std::string::npos, dry);
    EXPECT_EQ(html.find("Dry run \xe2\x80\x94 nothing was written") != std::string::npos, dry);
  }
}

TEST(ReportHtml, PageNamesNoOtherAddress) {
  ReportData data = fixture();
  data.source = "town.kml";  // markup-like names are the test above's concern
  const std::string html = reportHtml(data);
  const std::string csp =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src "
      "'unsafe-inline'; "
      "style-src 'unsafe-inline'; img-src data:\">";
  const std::size_t cspAt = html.find(csp);
  ASSERT_NE(cspAt, std::string::npos);
  EXPECT_LT(cspAt, html.find("<style")) << "the policy stands before anything it governs";
  EXPECT_LT(cspAt, html.find("<script"));
  EXPECT_LT(cspAt, html.find("<link"));
  std::string page = html;
  page.erase(cspAt, csp.size());
  page.erase(page.find(dataBlockOf(html)), dataBlockOf(html).size());
  for (const char* address :
       {"http:",     "https:",      "ftp:",       "ws:",     "wss:",    "file:",   "\"//",
        "'//",       "(//",         "=//",        "url(",    "@import", "fetch(",  "XMLHttpRequest",
        "WebSocket", "EventSource", "sendBeacon", "import(", "<iframe", "<object", "<embed",
        "<form",     "<base"}) {
    EXPECT_EQ(page.find(address), std::string::npos) << address;
  }
  // The only attributes that could load something hold data: addresses.
  for (const char* attribute : {"src=", "href=", "action="}) {
    for (std::size_t at = page.find(attribute); at != std::string::npos;
         at = page.find(attribute, at + 1)) {
      EXPECT_EQ(page.compare(at + std::strlen(attribute), 6, "\"data:"), 0) << page.substr(at, 40);
    }
  }
}

TEST(ReportHtml, DataBlockPlacesEveryAccessPointAndItsTags) {
  ReportData data = fixture();
  // Far apart, negative, and ids in no order, with large gaps.
  data.accessPoints.push_back({9007199254740000, -0.5, -33.9, {13}, false});
  data.accessPoints.push_back({-4, 151.2, 10.0000000449, {}, true});
  const Json block = parsed(dataBlockOf(reportHtml(data)));
  const double originX = block["o"].items.at(0).number, originY = block["o"].items.at(1).number;
  const Json& ap = block["ap"];
  const std::size_t n = ap["s"].items.size();
  ASSERT_EQ(n, data.accessPoints.size());
  ASSERT_EQ(ap["id"].items.size(), n);
  ASSERT_EQ(ap["xy"].items.size(), 2 * n);
  std::set<std::size_t> missing;
  for (const Json& m : ap["m"].items) {
    missing.insert(static_cast<std::size_t>(m.number));
  }

  std::map<std::int64_t, const ReportAccessPoint*> byId;
  for (const ReportAccessPoint& point : data.accessPoints) {
    byId[point.id] = &point;
  }
  std::int64_t id = 0, lastId = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 0; i < n; ++i) {
    id = i == 0 ? static_cast<std::int64_t>(ap["id"].items[0].number)
                : id + static_cast<std::int64_t>(ap["id"].items[i].number);
    SCOPED_TRACE("access point " + std::to_string(id));
    EXPECT_GT(id, lastId) << "ascending ids";
    lastId = id;
    ASSERT_EQ(byId.count(id), 1u);
    const ReportAccessPoint& point = *byId[id];
    EXPECT_NEAR(originX + ap["xy"].items[2 * i].number * 1e-7, point.x, 0.51e-7);
    EXPECT_NEAR(originY + ap["xy"].items[2 * i + 1].number * 1e-7, point.y, 0.51e-7);
    EXPECT_EQ(missing.count(i) == 1, point.missingTag);
    std::vector<std::int64_t> tags;
    for (const Json& t :
         block["sets"].items.at(static_cast<std::size_t>(ap["s"].items[i].number)).items) {
      tags.push_back(static_cast<std::int64_t>(
          block["tags"].items.at(static_cast<std::size_t>(t.number)).items[0].number));
    }
    std::vector<std::int64_t> expected;
    for (std::int64_t t : point.tags) {
      if (t != 99) {
        expected.push_back(t);
      }
    }
    EXPECT_EQ(tags, expected);
  }

  // Rings: the first point whole, then differences, each within a unit.
  const Json& ring = block["pm"].items.at(0)["g"].items.at(0).items.at(1);
  const Ring& hole = data.placemarks[0].polygons[0][1];
  ASSERT_EQ(ring.items.size(), 2 * (hole.size() - 1)) << "the closing point is left to the page";
  double x = 0, y = 0;
  for (std::size_t i = 0; i + 1 < hole.size(); ++i) {
    x += ring.items[2 * i].number;
    y += ring.items[2 * i + 1].number;
    EXPECT_NEAR(originX + x * 1e-7, hole[i][0], 0.51e-7);
    EXPECT_NEAR(originY + y * 1e-7, hole[i][1], 0.51e-7);
  }
}

// A projected map (in metres, far beyond any degree) is kept whole: every
// ring and every access point reach the GeoJSON exactly and the page's data
// within half a unit, the data marked as plane so that the page draws it
// without turning longitude into distance. A map in degrees carries no such
// mark and keeps units of 1e-7 degrees.
TEST(ReportHtml, ProjectedMapKeptWhole) {
  const ReportData degrees = fixture();
  EXPECT_EQ(parsed(dataBlockOf(reportHtml(degrees))).get("plane"), nullptr);

  ReportData data = degrees;
  auto metres = [](const Coordinate& c) {
    return Coordinate{(c[0] - 14) * 1e5 + 4.5e5, (c[1] - 50) * 1e5 + 5.5e6};
  };
  for (ReportPlacemark& placemark : data.placemarks) {
    for (PolygonRings& polygon : placemark.polygons) {
      for (Ring& ring : polygon) {
        for (Coordinate& c : ring) {
          c = metres(c);
        }
      }
    }
  }
  for (ReportAccessPoint& point : data.accessPoints) {
    const Coordinate c = metres({point.x, point.y});
    point.x = c[0];
    point.y = c[1];
  }

  const Json geojson = parsed(reportGeojson(data));
  const Json& features = geojson["features"];
  ASSERT_EQ(features.items.size(), data.placemarks.size() + data.accessPoints.size());
  for (std::size_t i = 0; i < data.accessPoints.size(); ++i) {
    const Json& feature = features.items[data.placemarks.size() + i];
    const ReportAccessPoint& point = data.accessPoints[i];
    EXPECT_EQ(feature["properties"]["id"].number, point.id);
    EXPECT_EQ(feature["geometry"]["coordinates"].items.at(0).number, point.x);
    EXPECT_EQ(feature["geometry"]["coordinates"].items.at(1).number, point.y);
  }
  const Json& hole = features.items[0]["geometry"]["coordinates"].items.at(1);
  ASSERT_EQ(hole.items.size(), 5u);
  EXPECT_EQ(hole.items[0].items.at(0).number, data.placemarks[0].polygons[0][1][0][0]);

  const Json block = parsed(dataBlockOf(reportHtml(data)));
  ASSERT_NE(block.get("plane"), nullptr);
  EXPECT_EQ(block["plane"].number, 1);
  const double unit = block["u"].number;
  EXPECT_GT(unit, 0);
  EXPECT_LE(unit, 1e-3) << "fine enough to place every point of a map in metres";
  const double originX = block["o"].items.at(0).number, originY = block["o"].items.at(1).number;
  const Json& ap = block["ap"];
  ASSERT_EQ(ap["s"].items.size(), data.accessPoints.size());
  std::map<std::int64_t, const ReportAccessPoint*> byId;
  for (const ReportAccessPoint& point : data.accessPoints) {
    byId[point.id] = &point;
  }
  std::int64_t id = 0;
  for (std::size_t i = 0; i < ap["s"].items.size(); ++i) {
    id = i == 0 ? static_cast<std::int64_t>(ap["id"].items[0].number)
                : id + static_cast<std::int64_t>(ap["id"].items[i].number);
    SCOPED_TRACE("access point " + std::to_string(id));
    ASSERT_EQ(byId.count(id), 1u);
    EXPECT_NEAR(originX + ap["xy"].items[2 * i].number * unit, byId[id]->x, 0.51 * unit);
    EXPECT_NEAR(originY + ap["xy"].items[2 * i + 1].number * unit, byId[id]->y, 0.51 * unit);
  }
  const Json& ring = block["pm"].items.at(0)["g"].items.at(0).items.at(1);
  const Ring& expected = data.placemarks[0].polygons[0][1];
  ASSERT_EQ(ring.items.size(), 2 * (expected.size() - 1));
  EXPECT_NEAR(originX + ring.items[0].number * unit, expected[0][0], 0.51 * unit);
  EXPECT_NEAR(originY + ring.items[1].number * unit, expected[0][1], 0.51 * unit);

  // A span too wide for units of 1e-7 takes coarser ones, still exact in
  // JavaScript's numbers.
  data.accessPoints.push_back({100, 4e200, -3e200, {}, false});
  const Json wide = parsed(dataBlockOf(reportHtml(data)));
  const double wideUnit = wide["u"].number;
  EXPECT_GT(wideUnit, unit);
  ASSERT_EQ(wide["ap"]["xy"].items.size(), 2 * data.accessPoints.size());
  for (const Json& value : wide["ap"]["xy"].items) {
    EXPECT_LE(std::fabs(value.number), 9007199254740992.0);
  }
}

// --- Writing the files.

TEST(ReportWrite, BothFilesWrittenWholeAndNothingElseLeft) {
  test::TempDir dir;
  const std::string html = dir.file("map.html");
  // An earlier report, and a link planted where the page goes: it is
  // replaced, not written through.
  test::writeFile(dir.file("victim"), "keep me");
  test::writeFile(dir.file("map.geojson"), "old");
  ASSERT_EQ(symlink("victim", html.c_str()), 0);
  const ReportData data = fixture();
  const std::optional<Error> err = writeReport(data, html);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(test::readFile(html), reportHtml(data));
  EXPECT_EQ(test::readFile(dir.file("map.geojson")), reportGeojson(data));
  EXPECT_EQ(test::readFile(dir.file("victim")), "keep me");
  EXPECT_FALSE(fs::is_symlink(html));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"map.html", "map.geojson", "victim"}));
  // Readable as any file this user creates.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(html.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(ReportWrite, FailureNamesThePathAndLeavesNoPartialReport) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::string html;
    std::string mentioned;  // the path the message names
    std::string reason;
  };
  fs::create_directory(dir.file("taken.geojson"));
  test::writeFile(dir.file("taken.geojson/x"), "");
  const Case kCases[] = {
      {"no such directory", dir.file("absent/map.html"), dir.file("absent/map.html"),
       "No such file or directory"},
      {"the GeoJSON's place is a directory", dir.file("taken.html"), dir.file("taken.geojson"),
       "Is a directory"},
      {"a file where a directory should be", dir.file("taken.geojson/x/map.html"),
       dir.file("taken.geojson/x/map.html"), "Not a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<Error> err = writeReport(fixture(), c.html);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find(c.mentioned), std::string::npos) << err->message;
    EXPECT_NE(err->message.find(c.reason), std::string::npos) << err->message;
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"taken.geojson"})
      << "no page without its GeoJSON, no temporary file";
}

}  // namespace
}  // namespace kavrel
