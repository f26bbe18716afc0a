// The access points inside a boundary, decided mostly on the client, against
// the private test server's own ST_Contains: the two must give the same set
// for every polygon, including points laid exactly on edges, vertices and the
// bounding box, and points a hair's breadth off them.
#include "geo/inside.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "geo/geometry.h"
#include "geo/polygon_index.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

struct Pt {
  double x = 0;
  double y = 0;
};

/// An open ring: the first vertex is not repeated at the end.
using Ring = std::vector<Pt>;

std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string ringText(const Ring& ring) {
  std::string text = "(";
  for (const Pt& p : ring) {
    text += number(p.x) + " " + number(p.y) + ",";
  }
  return text + number(ring.front().x) + " " + number(ring.front().y) + ")";
}

std::string polygonText(const Ring& ring) { return "POLYGON(" + ringText(ring) + ")"; }

/// A coordinate as KML writes it: seven decimals, read back as the nearest
/// double (the division by an exact power of ten rounds correctly).
double kml7(double v) { return std::round(v * 1e7) / 1e7; }

/// A star-shaped ring of `vertices` vertices around `centre`: angles evenly
/// spread with jitter, the radius swelling and shrinking slowly around the
/// ring and each vertex's radius drawn up to `roughness` below it (1 makes
/// spikes), coordinates in seven decimals.
Ring radialRing(std::mt19937& rng, Pt centre, double radius, int vertices, double roughness) {
  std::uniform_real_distribution<double> jitter(-0.3, 0.3);
  std::uniform_real_distribution<double> reach(1.0 - roughness / 2, 1.0);
  std::uniform_real_distribution<double> phase(0.0, 2 * std::numbers::pi);
  const double swell = phase(rng);
  Ring ring;
  const double step = 2 * std::numbers::pi / vertices;
  for (int i = 0; i < vertices; ++i) {
    double angle = (i + jitter(rng)) * step;
    double r = radius * reach(rng) * (1 + 0.15 * std::sin(3 * angle + swell));
    ring.push_back({kml7(centre.x + r * std::cos(angle)), kml7(centre.y + r * std::sin(angle))});
  }
  return ring;
}

/// The ring walked the other way round (KML rings come either way).
Ring reversed(Ring ring) {
  std::reverse(ring.begin(), ring.end());
  return ring;
}

Ring rectangle(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

/// Points on and beside a sample of the ring's edges (about `edges` of
/// them): the vertex, the edge's midpoint (on the edge to within rounding),
/// points `at` along an axis-parallel edge (exactly on it), and the midpoint
/// moved 1e-12, 1e-9 and 1e-6 degrees across the edge to each side.
void addEdgePoints(const Ring& ring, std::size_t edges, std::mt19937& rng, std::vector<Pt>& out) {
  std::uniform_real_distribution<double> along(0.0, 1.0);
  std::size_t stride = std::max<std::size_t>(1, ring.size() / edges);
  for (std::size_t i = 0; i < ring.size(); i += stride) {
    Pt a = ring[i];
    Pt b = ring[(i + 1) % ring.size()];
    out.push_back(a);
    Pt mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
    out.push_back(mid);
    if (a.x == b.x) {
      out.push_back({a.x, kml7(a.y + (b.y - a.y) * along(rng))});
    } else if (a.y == b.y) {
      out.push_back({kml7(a.x + (b.x - a.x) * along(rng)), a.y});
    }
    double length = std::hypot(b.x - a.x, b.y - a.y);
    Pt normal{-(b.y - a.y) / length, (b.x - a.x) / length};
    for (double d : {1e-12, 1e-9, 1e-6}) {
      out.push_back({mid.x + normal.x * d, mid.y + normal.y * d});
      out.push_back({mid.x - normal.x * d, mid.y - normal.y * d});
    }
  }
}

/// Points on the ring's bounding box: its corners, points along each side at
/// the vertex that touches it, and that vertex's neighbouring doubles across
/// the side (one inside the box, one outside).
void addBoxPoints(const Ring& ring, std::vector<Pt>& out) {
  auto byX = [](const Pt& p, const Pt& q) { return p.x < q.x; };
  auto byY = [](const Pt& p, const Pt& q) { return p.y < q.y; };
  Pt west = *std::min_element(ring.begin(), ring.end(), byX);
  Pt east = *std::max_element(ring.begin(), ring.end(), byX);
  Pt south = *std::min_element(ring.begin(), ring.end(), byY);
  Pt north = *std::max_element(ring.begin(), ring.end(), byY);
  const double up = std::numeric_limits<double>::infinity();
  out.insert(out.end(),
             {{west.x, south.y}, {east.x, south.y}, {east.x, north.y}, {west.x, north.y}});
  out.insert(out.end(), {{west.x, (south.y + north.y) / 2},
                         {east.x, (south.y + north.y) / 2},
                         {(west.x + east.x) / 2, south.y},
                         {(west.x + east.x) / 2, north.y}});
  for (Pt extreme : {west, east}) {
    out.push_back({std::nextafter(extreme.x, up), extreme.y});
    out.push_back({std::nextafter(extreme.x, -up), extreme.y});
  }
  for (Pt extreme : {south, north}) {
    out.push_back({extreme.x, std::nextafter(extreme.y, up)});
    out.push_back({extreme.x, std::nextafter(extreme.y, -up)});
  }
}

/// One placemark's boundary: an outer ring less its holes, built in the
/// connection as the tool builds it.
struct Shape {
  std::string name;
  Ring outer;
  std::vector<Ring> holes;
  /// The geometry type the server's difference must end in.
  std::string serverType = "POLYGON";
};

void setBoundary(test::TestDb& t, const std::string& variable, const Shape& shape) {
  const std::string b = quoteVariableName(variable);
  const std::string tmp = quoteVariableName("0_tmp");
  std::string outer = polygonText(shape.outer);
  auto [o1, e1] = t.db().execute("SET " + b + " = ST_GEOMFROMTEXT(?)", {std::string_view(outer)});
  ASSERT_FALSE(e1) << e1->message;
  for (const Ring& hole : shape.holes) {
    std::string text = polygonText(hole);
    auto [o2, e2] =
        t.db().execute("SET " + tmp + " = ST_GEOMFROMTEXT(?)", {std::string_view(text)});
    ASSERT_FALSE(e2) << e2->message;
    auto [o3, e3] = t.db().execute("SET " + b + " = ST_DIFFERENCE(" + b + ", " + tmp + ")");
    ASSERT_FALSE(e3) << e3->message;
  }
}

/// The server's own answer, on the connection that holds the variable.
std::vector<std::int64_t> serverInside(test::TestDb& t, const std::string& variable) {
  auto [ids, err] = t.db().queryInts(
      "SELECT access_point_id FROM orvo_access_point WHERE ST_Contains(" +
      quoteVariableName(variable) + ", access_point_location) ORDER BY access_point_id");
  EXPECT_FALSE(err) << err->message;
  return ids;
}

/// Inserts the points many to a statement and returns the server's own
/// reading of them by id (the coordinates it stores, to the last bit).
std::map<std::int64_t, Pt> insertPoints(test::TestDb& t, const std::vector<Pt>& points) {
  constexpr std::size_t kPerStatement = 500;
  for (std::size_t at = 0; at < points.size(); at += kPerStatement) {
    std::size_t n = std::min(kPerStatement, points.size() - at);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) {
      texts.push_back("POINT(" + number(points[at + i].x) + " " + number(points[at + i].y) + ")");
    }
    std::vector<Param> params(texts.begin(), texts.end());
    std::string sql = "INSERT INTO orvo_access_point (access_point_location) VALUES ";
    for (std::size_t i = 0; i < n; ++i) {
      sql += i ? ",(ST_GEOMFROMTEXT(?))" : "(ST_GEOMFROMTEXT(?))";
    }
    auto [outcome, err] = t.admin().execute(sql, params);
    EXPECT_FALSE(err) << err->message;
  }
  std::map<std::int64_t, Pt> stored;
  static constexpr std::array kColumns{ColumnType::kInt, ColumnType::kDouble, ColumnType::kDouble};
  auto err = t.admin().queryRows(
      "SELECT access_point_id, ST_X(access_point_location), ST_Y(access_point_location) "
      "FROM orvo_access_point",
      {}, kColumns, [&stored](const Row& row) -> std::optional<Error> {
        stored[row.integer(0)] = {row.real(1), row.real(2)};
        return std::nullopt;
      });
  EXPECT_FALSE(err) << err->message;
  return stored;
}

const char* sideName(PolygonIndex::Side side) {
  switch (side) {
    case PolygonIndex::Side::kInside:
      return "client: inside";
    case PolygonIndex::Side::kOutside:
      return "client: outside";
    case PolygonIndex::Side::kBand:
      return "client: band";
  }
  return "?";
}

/// Every point on which `got` and the server's `want` differ, with its
/// coordinates and how the client classifies it.
std::string describeDisagreement(test::TestDb& t, const std::string& variable,
                                 const std::vector<std::int64_t>& got,
                                 const std::vector<std::int64_t>& want,
                                 const std::map<std::int64_t, Pt>& stored) {
  std::vector<std::int64_t> extra;
  std::vector<std::int64_t> missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  auto [wkb, err] = t.db().queryText("SELECT ST_AsBinary(" + quoteVariableName(variable) + ")");
  auto [index, indexErr] = PolygonIndex::fromWkb(wkb.value_or(""));
  std::ostringstream text;
  text.precision(17);
  auto describe = [&](std::int64_t id, const char* server) {
    auto at = stored.find(id);
    Pt p = at == stored.end() ? Pt{} : at->second;
    text << "  id " << id << " at (" << p.x << " " << p.y << "): "
         << (indexErr ? "client cannot read the boundary" : sideName(index.classify(p.x, p.y)))
         << ", " << server << "\n";
  };
  for (std::int64_t id : extra) describe(id, "server: outside");
  for (std::int64_t id : missing) describe(id, "server: inside");
  return text.str();
}

// Random access points over a city, and points laid on and beside every
// polygon's edges, vertices and bounding box, against polygons of 4 to
// 5,000 vertices, with holes inside, across the outer ring and across the
// whole polygon. For every polygon the set must be exactly the server's.
TEST(InsideTest, AgreesWithTheServerOnEveryPoint) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::mt19937 rng(20240611);

  std::vector<Shape> shapes;
  {
    Shape s{"quad", reversed(radialRing(rng, {14.33, 50.03}, 0.03, 4, 1.0)), {}};
    shapes.push_back(s);
  }
  shapes.push_back({"star 50", reversed(radialRing(rng, {14.45, 50.13}, 0.04, 50, 1.0)), {}});
  shapes.push_back({"holed 500",
                    radialRing(rng, {14.40, 50.08}, 0.06, 500, 0.1),
                    {radialRing(rng, {14.40, 50.08}, 0.015, 30, 0.2)}});
  {
    // One hole straddles the outer ring at its first vertex, so the
    // difference clips it; another lies wholly inside.
    Ring outer = radialRing(rng, {14.30, 50.14}, 0.04, 1000, 0.05);
    Pt v = outer.front();
    shapes.push_back(
        {"clipped 1000",
         outer,
         {rectangle(kml7(v.x - 0.004), kml7(v.y - 0.004), kml7(v.x + 0.004), kml7(v.y + 0.004)),
          radialRing(rng, {14.30, 50.14}, 0.01, 12, 0.2)}});
  }
  {
    // A strip wider than nothing and longer than the polygon cuts it in two.
    Shape s{"split 200",
            radialRing(rng, {14.50, 50.02}, 0.04, 200, 1.0),
            {rectangle(14.495, 49.9, 14.505, 50.2)},
            "MULTIPOLYGON"};
    shapes.push_back(s);
  }
  {
    // Edges parallel to the axes, so that points lie exactly on them, with
    // a hole whose edges are parallel too and one that shares a corner
    // with the outer ring's edge.
    Shape s{"rectangle",
            rectangle(14.26, 50.15, 14.34, 50.19),
            {rectangle(14.28, 50.16, 14.30, 50.18), rectangle(14.31, 50.15, 14.32, 50.17)}};
    shapes.push_back(s);
  }
  // The server's ST_Contains takes milliseconds a point against thousands
  // of vertices, so the largest polygon is a small district of its own
  // (about a metre between vertices) with few points around it.
  const Pt district{14.52, 50.17};
  shapes.push_back({"big 5000",
                    radialRing(rng, district, 0.01, 5000, 0.02),
                    {radialRing(rng, district, 0.003, 100, 0.2)}});

  std::vector<Pt> points;
  std::uniform_real_distribution<double> lon(14.25, 14.56);
  std::uniform_real_distribution<double> lat(49.97, 50.20);
  for (int i = 0; i < 3000; ++i) {
    Pt p{lon(rng), lat(rng)};
    points.push_back(i % 2 ? Pt{kml7(p.x), kml7(p.y)} : p);
  }
  std::uniform_real_distribution<double> near(-0.012, 0.012);
  for (int i = 0; i < 150; ++i) {
    points.push_back({district.x + near(rng), district.y + near(rng)});
  }
  for (const Shape& shape : shapes) {
    const bool big = shape.outer.size() > 2000;
    addEdgePoints(shape.outer, big ? 24 : 40, rng, points);
    addBoxPoints(shape.outer, points);
    for (const Ring& hole : shape.holes) {
      addEdgePoints(hole, big ? 10 : 20, rng, points);
    }
  }
  // Some access points share a location with another.
  for (std::size_t i = 3000; i < points.size(); i += 37) {
    points.push_back(points[i]);
  }
  std::map<std::int64_t, Pt> stored = insertPoints(t, points);
  ASSERT_EQ(stored.size(), points.size());

  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string variable = sanitize(shape.name + "_main");
    setBoundary(t, variable, shape);
    auto [type, typeErr] =
        t.db().queryText("SELECT ST_GeometryType(" + quoteVariableName(variable) + ")");
    ASSERT_FALSE(typeErr) << typeErr->message;
    EXPECT_EQ(type.value_or("NULL"), shape.serverType);

    auto started = std::chrono::steady_clock::now();
    auto [set, err] = accessPointsInside(t.db(), variable);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(err) << err->message;
    std::vector<std::int64_t> want = serverInside(t, variable);

    std::ostringstream figures;
    figures << "candidates " << set.candidates << ", band " << set.band << ", inside "
            << set.ids.size() << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    SCOPED_TRACE(figures.str());
    ::testing::Test::RecordProperty(variable, figures.str());

    EXPECT_FALSE(set.serverDecided) << "the client could not read the server's polygon";
    EXPECT_GT(set.band, 0u) << "points laid on the edges must be left to the server";
    EXPECT_EQ(set.ids, want) << describeDisagreement(t, variable, set.ids, want, stored);
    EXPECT_LE(set.ids.size(), set.candidates);
  }
}

// Boundaries the client does not read are still answered exactly as the
// server answers them; a variable that holds nothing holds no point.
TEST(InsideTest, ServerDecidesWhatTheClientCannotRead) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::vector<Pt> points;
  for (int i = 0; i <= 20; ++i) {
    for (int j = 0; j <= 20; ++j) {
      points.push_back({14.0 + i * 0.05, 50.0 + j * 0.05});
    }
  }
  insertPoints(t, points);

  struct Case {
    const char* what;
    const char* variable;
    const char* value;  // nullptr: the variable is set to NULL
    bool serverDecided;
  };
  const Case cases[] = {
      {"a bow-tie", "bow tie_main", "POLYGON((14 50, 15 51, 15 50, 14 51, 14 50))", true},
      {"a collection", "coll`ection_main",
       "GEOMETRYCOLLECTION(POLYGON((14 50, 14.5 50, 14.5 50.5, 14 50.5, 14 50)),"
       " POINT(14.9 50.9))",
       true},
      {"a line", "line_main", "LINESTRING(14 50, 15 51)", true},
      {"a point", "point_main", "POINT(14.5 50.5)", true},
      {"a valid polygon, for contrast", "plain_main",
       "POLYGON((14 50, 15 50, 15 51, 14 51, 14 50), (14.2 50.2, 14.4 50.2, 14.4 50.4, 14.2 50.2))",
       false},
      {"NULL", "null_main", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quoted = quoteVariableName(c.variable);
    if (c.value) {
      auto [o, e] =
          t.db().execute("SET " + quoted + " = ST_GEOMFROMTEXT(?)", {std::string_view(c.value)});
      ASSERT_FALSE(e) << e->message;
    } else {
      auto [o, e] = t.db().execute("SET " + quoted + " = NULL");
      ASSERT_FALSE(e) << e->message;
    }
    auto [set, err] = accessPointsInside(t.db(), c.variable);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(set.serverDecided, c.serverDecided);
    EXPECT_EQ(set.ids, serverInside(t, c.variable));
    if (!c.value) {
      EXPECT_TRUE(set.ids.empty());
    }
  }

  auto [unset, err] = accessPointsInside(t.db(), "never set_main");
  ASSERT_FALSE(err) << err->message;
  EXPECT_TRUE(unset.ids.empty());
  EXPECT_FALSE(unset.serverDecided);
}

// A comb of long teeth: with the memory the client may spend on it too
// small to index its edges, the server decides the whole polygon, and the
// set is the same as with the client deciding it.
TEST(InsideTest, CombBeyondTheEdgeBudgetGoesToTheServer) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  constexpr int kTeeth = 60;
  constexpr double kPitch = 0.001;
  Ring comb;
  for (int i = 0; i < kTeeth; ++i) {
    const double y = 50 + 2 * kPitch * i;
    comb.insert(comb.end(), {{14.001, y}, {14.1, y}, {14.1, y + kPitch}, {14.001, y + kPitch}});
  }
  comb.insert(comb.end(), {{14.0, 50 + 2 * kPitch * kTeeth}, {14.0, 50}});
  std::mt19937 rng(5);
  std::vector<Pt> points;
  std::uniform_real_distribution<double> across(13.99, 14.11);
  std::uniform_real_distribution<double> up(49.99, 50 + 2 * kPitch * kTeeth + 0.01);
  for (int i = 0; i < 1500; ++i) {
    points.push_back({kml7(across(rng)), kml7(up(rng))});
  }
  addEdgePoints(comb, 60, rng, points);
  insertPoints(t, points);
  setBoundary(t, "comb_main", {"comb", comb, {}});
  const std::vector<std::int64_t> want = serverInside(t, "comb_main");
  ASSERT_GT(want.size(), 100u);

  struct Case {
    const char* what;
    std::size_t budget;
    bool serverDecided;
  };
  const Case cases[] = {
      {"the usual budget", EdgeGrid::kDefaultBudgetBytes, false},
      {"room for the edges in one cell only", comb.size() * sizeof(EdgeGrid::Segment) + 2000,
       false},
      {"no room for the edges", 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [set, err] = accessPointsInside(t.db(), "comb_main", {.edgeGridBudgetBytes = c.budget});
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(set.serverDecided, c.serverDecided);
    EXPECT_EQ(set.ids, want);
  }
}

// A boundary too large for the client's index whose access points the
// server's ST_Contains takes longer to decide than read-timeout allows one
// statement: the server decides them in statements that each end in time,
// and the set is the server's own.
TEST(InsideTest, LargeBoundaryIsDecidedWithinTheReadLimit) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  // A star of 4,000 vertices: each access point costs the server some
  // 25 ms, about 6 s for all of them in one statement.
  constexpr int kVertices = 4000;
  Ring star;
  for (int i = 0; i < kVertices; ++i) {
    const double angle = 2 * std::numbers::pi * i / kVertices;
    const double radius = i % 2 == 0 ? 0.01 : 0.0095;
    star.push_back({14 + radius * std::cos(angle), 50 + radius * std::sin(angle)});
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> across(-0.01, 0.01);
  std::vector<Pt> points;
  for (int i = 0; i < 250; ++i) {
    points.push_back({kml7(14 + across(rng)), kml7(50 + across(rng))});
  }
  insertPoints(t, points);
  setBoundary(t, "star", {"star", star, {}});
  const std::vector<std::int64_t> want = serverInside(t, "star");
  ASSERT_GT(want.size(), 100u);

  auto [address, addressErr] = parseDbAddress(t.url() + "?read-timeout=3s&lock-wait-timeout=1s");
  ASSERT_FALSE(addressErr) << addressErr->message;
  const test::TestServer& server = test::testServer();
  auto [db, openErr] = Connection::open(address, server.user, server.password);
  ASSERT_FALSE(openErr) << openErr->message;
  const std::string text = polygonText(star);
  auto [set, setErr] = db.execute("SET @star = ST_GEOMFROMTEXT(?)", {std::string_view(text)});
  ASSERT_FALSE(setErr) << setErr->message;
  auto [inside, err] = accessPointsInside(db, "star", {.edgeGridBudgetBytes = 1000});
  ASSERT_FALSE(err) << err->message;
  EXPECT_TRUE(inside.serverDecided);
  EXPECT_EQ(inside.ids, want);
}

}  // namespace
}  // namespace kavrel
