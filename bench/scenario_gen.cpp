// Seeded generator of a city-scale scenario for bench/run: access points,
// tags, existing tag assignments and a KML map of regions, areas and
// placemarks. The same seed and parameters give byte-identical files.
//
//   scenario_gen --out DIR [--seed S] [--access-points N] [--tags T]
//                [--assignments A] [--placemarks K]
//
// Files written to DIR (tab-separated, no header, ready for LOAD DATA):
//   access_points.tsv  id, name, longitude, latitude
//   tags.tsv           id, name, colour, description
//   assignments.tsv    tag id, access point id (unique pairs)
//   map.kml            root Folders (regions), area Folders, placemarks with
//                      one coordinate tuple per indented line
//   placemarks.tsv     name, vertices of all rings, holes, polygon as WKT
//                      (outer ring with its holes), in the file's order
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
// The city: about 34 km by 27 km.
constexpr double kLonMin = 14.22, kLonMax = 14.70;
constexpr double kLatMin = 49.94, kLatMax = 50.18;
constexpr double kKmPerDegLat = 111.2;
constexpr double kKmPerDegLon = 71.5;  // at 50 degrees north

struct Params {
  std::string out;
  std::uint64_t seed = 1;
  long accessPoints = 200000;
  long tags = 2000;
  long assignments = 300000;
  long placemarks = 300;
};

struct Ring {
  std::vector<double> lon, lat;  // closed: the last point repeats the first
};

struct Placemark {
  std::string name;
  Ring outer;
  std::vector<Ring> holes;
  std::size_t vertices() const {
    std::size_t n = outer.lon.size();
    for (const Ring& h : holes) n += h.lon.size();
    return n;
  }
};

struct Area {
  std::string name;
  bool subFolder = false;  // placemarks one plain folder further down
  std::vector<Placemark> placemarks;
};

struct Region {
  std::string name;
  std::vector<Area> areas;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "scenario_gen: %s\nusage: scenario_gen --out DIR [--seed S] [--access-points N] "
               "[--tags T] [--assignments A] [--placemarks K]\n",
               why);
  std::exit(2);
}

Params parse(int argc, char** argv) {
  Params p;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (i + 1 >= argc) usage("every option takes a value");
    const char* value = argv[++i];
    auto number = [&](long min) {
      char* end = nullptr;
      long v = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || v < min) usage(("bad value for " + key).c_str());
      return v;
    };
    if (key == "--out")
      p.out = value;
    else if (key == "--seed")
      p.seed = static_cast<std::uint64_t>(number(0));
    else if (key == "--access-points")
      p.accessPoints = number(1);
    else if (key == "--tags")
      p.tags = number(8);
    else if (key == "--assignments")
      p.assignments = number(0);
    else if (key == "--placemarks")
      p.placemarks = number(1);
    else
      usage(("unknown option " + key).c_str());
  }
  if (p.out.empty()) usage("--out is required");
  return p;
}

FILE* create(const Params& p, const char* name) {
  std::string path = p.out + "/" + name;
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  static std::vector<std::vector<char>> buffers;
  buffers.emplace_back(1 << 20);
  std::setvbuf(f, buffers.back().data(), _IOFBF, buffers.back().size());
  return f;
}

void finish(FILE* f) {
  if (std::fclose(f) != 0) {
    std::perror("write");
    std::exit(1);
  }
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(engine_);
  }
  long integer(long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(engine_); }
  double logUniform(double lo, double hi) { return std::exp(uniform(std::log(lo), std::log(hi))); }
  double normal(double sd) { return std::normal_distribution<double>(0.0, sd)(engine_); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }

 private:
  std::mt19937_64 engine_;
};

// --- access points: most cluster around sites (campuses, estates), the rest
// spread evenly over the city ---

void writeAccessPoints(const Params& p, Random& rnd) {
  struct Site {
    double lon, lat, spreadKm;
  };
  std::vector<Site> sites(400);
  for (Site& s : sites) {
    s = {rnd.uniform(kLonMin, kLonMax), rnd.uniform(kLatMin, kLatMax), rnd.logUniform(0.05, 0.8)};
  }
  FILE* f = create(p, "access_points.tsv");
  for (long id = 1; id <= p.accessPoints; ++id) {
    double lon, lat;
    if (rnd.chance(0.7)) {
      const Site& s =
          sites[static_cast<std::size_t>(rnd.integer(0, static_cast<long>(sites.size()) - 1))];
      lon = std::clamp(s.lon + rnd.normal(s.spreadKm) / kKmPerDegLon, kLonMin, kLonMax);
      lat = std::clamp(s.lat + rnd.normal(s.spreadKm) / kKmPerDegLat, kLatMin, kLatMax);
    } else {
      lon = rnd.uniform(kLonMin, kLonMax);
      lat = rnd.uniform(kLatMin, kLatMax);
    }
    std::fprintf(f, "%ld\tLock %ld\t%.7f\t%.7f\n", id, id, lon, lat);
  }
  finish(f);
}

// --- polygons: star-shaped around a centre, so every ring is simple; holes
// sit on a circle well inside the outer ring's smallest radius ---

// A mix from 5 to 2,000 vertices: many small building outlines, fewer
// traced blocks and district boundaries.
long outerVertexCount(Random& rnd) {
  double u = rnd.uniform(0.0, 1.0);
  if (u < 0.40) return rnd.integer(5, 31);
  if (u < 0.70) return rnd.integer(32, 127);
  if (u < 0.90) return rnd.integer(128, 511);
  return rnd.integer(512, 2000);
}

Ring starRing(Random& rnd, double cLon, double cLat, double radiusKm, long n, double wobble) {
  double phase[3], freq[3] = {2, 3, 5};
  for (double& ph : phase) ph = rnd.uniform(0, 2 * kPi);
  Ring ring;
  ring.lon.reserve(static_cast<std::size_t>(n) + 1);
  ring.lat.reserve(static_cast<std::size_t>(n) + 1);
  for (long i = 0; i < n; ++i) {
    double t = 2 * kPi * (static_cast<double>(i) + rnd.uniform(0.0, 0.8)) / static_cast<double>(n);
    double shape = 0;
    for (int k = 0; k < 3; ++k) shape += std::sin(freq[k] * t + phase[k]) / 3;
    // radius between (1 - wobble) and 1 times radiusKm
    double r = radiusKm * (1 - wobble * (0.5 + 0.4 * shape + rnd.uniform(-0.1, 0.1)));
    ring.lon.push_back(cLon + r * std::cos(t) / kKmPerDegLon);
    ring.lat.push_back(cLat + r * std::sin(t) / kKmPerDegLat);
  }
  ring.lon.push_back(ring.lon.front());
  ring.lat.push_back(ring.lat.front());
  return ring;
}

Placemark makePlacemark(Random& rnd, long index) {
  Placemark pm;
  char name[32];
  std::snprintf(name, sizeof name, "Block %04ld", index);
  pm.name = name;
  long n = outerVertexCount(rnd);
  // Larger outlines tend to be traced with more vertices.
  double radiusKm = rnd.logUniform(0.08, 0.3) * std::pow(static_cast<double>(n) / 5.0, 0.35);
  radiusKm = std::min(radiusKm, 2.5);
  double cLon = rnd.uniform(kLonMin + 0.04, kLonMax - 0.04);
  double cLat = rnd.uniform(kLatMin + 0.03, kLatMax - 0.03);
  // The outer ring stays beyond 0.6 of its radius.
  pm.outer = starRing(rnd, cLon, cLat, radiusKm, n, 0.4);
  if (rnd.chance(0.25)) {
    long holes = rnd.integer(1, 8);
    double turn = rnd.uniform(0, 2 * kPi);
    for (long h = 0; h < holes; ++h) {
      double a = turn + 2 * kPi * static_cast<double>(h) / static_cast<double>(holes);
      double hLon = cLon + 0.3 * radiusKm * std::cos(a) / kKmPerDegLon;
      double hLat = cLat + 0.3 * radiusKm * std::sin(a) / kKmPerDegLat;
      pm.holes.push_back(starRing(rnd, hLon, hLat, 0.06 * radiusKm, rnd.integer(5, 60), 0.3));
    }
  }
  return pm;
}

std::vector<Region> makeMap(const Params& p, Random& rnd) {
  long regions = std::max(1L, std::lround(std::sqrt(static_cast<double>(p.placemarks)) / 4.0));
  long areasPerRegion = 3;
  std::vector<Region> map(static_cast<std::size_t>(regions));
  for (long r = 0; r < regions; ++r) {
    Region& region = map[static_cast<std::size_t>(r)];
    region.name = "Region " + std::to_string(r + 1) + " RNO";
    region.areas.resize(static_cast<std::size_t>(areasPerRegion));
    for (long a = 0; a < areasPerRegion; ++a) {
      Area& area = region.areas[static_cast<std::size_t>(a)];
      area.name = "District " + std::to_string(r * areasPerRegion + a + 1) + " ANO";
      area.subFolder = (a % 2) == 1;
    }
  }
  for (long i = 0; i < p.placemarks; ++i) {
    auto slot = static_cast<std::size_t>(i % (regions * areasPerRegion));
    auto perRegion = static_cast<std::size_t>(areasPerRegion);
    map[slot / perRegion].areas[slot % perRegion].placemarks.push_back(makePlacemark(rnd, i + 1));
  }
  return map;
}

void writeCoordinates(FILE* f, const Ring& ring, const char* indent) {
  for (std::size_t i = 0; i < ring.lon.size(); ++i) {
    std::fprintf(f, "%s%.7f,%.7f,0\n", indent, ring.lon[i], ring.lat[i]);
  }
}

void writeRingElement(FILE* f, const char* boundary, const Ring& ring, const std::string& pad) {
  std::string inner = pad + "      ";
  std::fprintf(f, "%s<%s>\n%s  <LinearRing>\n%s    <coordinates>\n", pad.c_str(), boundary,
               pad.c_str(), pad.c_str());
  writeCoordinates(f, ring, inner.c_str());
  std::fprintf(f, "%s    </coordinates>\n%s  </LinearRing>\n%s</%s>\n", pad.c_str(), pad.c_str(),
               pad.c_str(), boundary);
}

void writePlacemark(FILE* f, const Placemark& pm, const std::string& pad) {
  std::fprintf(f,
               "%s<Placemark>\n%s  <name>%s</name>\n%s  <description>%zu vertices</description>\n"
               "%s  <styleUrl>#zone</styleUrl>\n%s  <Polygon>\n",
               pad.c_str(), pad.c_str(), pm.name.c_str(), pad.c_str(), pm.vertices(), pad.c_str(),
               pad.c_str());
  std::string ringPad = pad + "    ";
  writeRingElement(f, "outerBoundaryIs", pm.outer, ringPad);
  for (const Ring& hole : pm.holes) writeRingElement(f, "innerBoundaryIs", hole, ringPad);
  std::fprintf(f, "%s  </Polygon>\n%s</Placemark>\n", pad.c_str(), pad.c_str());
}

void writeKml(const Params& p, const std::vector<Region>& map) {
  FILE* f = create(p, "map.kml");
  std::fprintf(f,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n");
  for (const Region& region : map) {
    std::fprintf(f, "  <Folder>\n    <name>%s</name>\n", region.name.c_str());
    for (const Area& area : region.areas) {
      std::fprintf(f, "    <Folder>\n      <name>%s</name>\n", area.name.c_str());
      std::string pad = "      ";
      if (area.subFolder) {
        std::fprintf(f, "      <Folder>\n        <name>Buildings</name>\n");
        pad = "        ";
      }
      for (const Placemark& pm : area.placemarks) writePlacemark(f, pm, pad);
      if (area.subFolder) std::fprintf(f, "      </Folder>\n");
      std::fprintf(f, "    </Folder>\n");
    }
    std::fprintf(f, "  </Folder>\n");
  }
  std::fprintf(f, "</kml>\n");
  finish(f);
}

void appendWktRing(std::string& out, const Ring& ring) {
  char point[64];
  out += '(';
  for (std::size_t i = 0; i < ring.lon.size(); ++i) {
    std::snprintf(point, sizeof point, "%s%.7f %.7f", i ? "," : "", ring.lon[i], ring.lat[i]);
    out += point;
  }
  out += ')';
}

void writePlacemarkList(const Params& p, const std::vector<Region>& map) {
  FILE* f = create(p, "placemarks.tsv");
  for (const Region& region : map) {
    for (const Area& area : region.areas) {
      for (const Placemark& pm : area.placemarks) {
        std::string wkt = "POLYGON(";
        appendWktRing(wkt, pm.outer);
        for (const Ring& hole : pm.holes) {
          wkt += ',';
          appendWktRing(wkt, hole);
        }
        wkt += ')';
        std::fprintf(f, "%s\t%zu\t%zu\t%s\n", pm.name.c_str(), pm.vertices(), pm.holes.size(),
                     wkt.c_str());
      }
    }
  }
  finish(f);
}

// --- tags and existing assignments: region, area and placemark tags from an
// earlier map (partly the same names as this map, partly names it no longer
// holds) and tags of other systems ---

enum class Kind { kRegion, kArea, kPlacemark, kOther };

struct Tag {
  std::string name;
  Kind kind;
};

std::vector<Tag> makeTags(const Params& p, const std::vector<Region>& map) {
  std::vector<Tag> tags;
  long budget = p.tags;
  auto add = [&](std::string name, Kind kind) {
    if (static_cast<long>(tags.size()) < budget) tags.push_back({std::move(name), kind});
  };
  long regionTags = std::max(2L, p.tags / 100), areaTags = std::max(2L, p.tags / 25);
  long placemarkTags = std::max(2L, p.tags / 4);
  long r = 0, a = 0;
  for (const Region& region : map) {
    if (r++ < regionTags) add(region.name, Kind::kRegion);
    for (const Area& area : region.areas) {
      if (a++ < areaTags) add(area.name, Kind::kArea);
    }
  }
  for (; r < regionTags; ++r) add("Region " + std::to_string(r + 1) + " RNO", Kind::kRegion);
  for (; a < areaTags; ++a) add("District " + std::to_string(a + 1) + " ANO", Kind::kArea);
  // Two placemarks in three of this map were applied before.
  long pmTags = 0;
  for (long i = 1; i <= p.placemarks && pmTags < placemarkTags / 2; ++i) {
    if (i % 3 == 0) continue;
    char name[32];
    std::snprintf(name, sizeof name, "Block %04ld", i);
    add(name, Kind::kPlacemark);
    ++pmTags;
  }
  for (long i = 1; pmTags < placemarkTags; ++i, ++pmTags) {
    add("Old block " + std::to_string(i), Kind::kPlacemark);
  }
  // Names chosen so that no LIKE '%ANO%' / '%RNO%' matches them, in any case.
  static const char* kOther[] = {"Cleaning crew",  "Night watch", "Fire inspection", "Contractor",
                                 "Facility staff", "Visitors",    "Delivery",        "Maintenance"};
  for (long i = 0; static_cast<long>(tags.size()) < budget; ++i) {
    add(std::string(kOther[i % 8]) + " " + std::to_string(i / 8 + 1), Kind::kOther);
  }
  return tags;
}

void writeTagsAndAssignments(const Params& p, const std::vector<Tag>& tags, Random& rnd) {
  FILE* f = create(p, "tags.tsv");
  std::vector<long> byKind[4];
  for (std::size_t i = 0; i < tags.size(); ++i) {
    long id = static_cast<long>(i) + 1;
    std::fprintf(f, "%ld\t%s\t%ld\t%s\n", id, tags[i].name.c_str(),
                 tags[i].kind == Kind::kOther ? 255L : 1309699L,
                 tags[i].kind == Kind::kOther ? "tag of another system" : "KML auto tag");
    byKind[static_cast<int>(tags[i].kind)].push_back(id);
  }
  finish(f);

  // Some of every kind: 40 % tags of other systems, 20 % each of region,
  // area and placemark tags.
  long maxPairs = static_cast<long>(tags.size()) * p.accessPoints;
  long wanted = std::min(p.assignments, maxPairs / 2);
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(static_cast<std::size_t>(wanted) * 2);
  f = create(p, "assignments.tsv");
  while (static_cast<long>(seen.size()) < wanted) {
    double u = rnd.uniform(0.0, 1.0);
    int kind = u < 0.2 ? 0 : u < 0.4 ? 1 : u < 0.6 ? 2 : 3;
    const std::vector<long>& ids = byKind[kind];
    if (ids.empty()) continue;
    long tag = ids[static_cast<std::size_t>(rnd.integer(0, static_cast<long>(ids.size()) - 1))];
    long ap = rnd.integer(1, p.accessPoints);
    if (seen.insert(static_cast<std::uint64_t>(tag) << 32 | static_cast<std::uint64_t>(ap))
            .second) {
      std::fprintf(f, "%ld\t%ld\n", tag, ap);
    }
  }
  finish(f);
}

}  // namespace

int main(int argc, char** argv) {
  Params p = parse(argc, argv);
  // One stream per product, so that changing one count leaves the others'
  // contents as they were.
  Random apRandom(p.seed * 4 + 1), mapRandom(p.seed * 4 + 2), tagRandom(p.seed * 4 + 3);
  writeAccessPoints(p, apRandom);
  std::vector<Region> map = makeMap(p, mapRandom);
  writeKml(p, map);
  writePlacemarkList(p, map);
  writeTagsAndAssignments(p, makeTags(p, map), tagRandom);
  long total = 0;
  for (const Region& r : map)
    for (const Area& a : r.areas) total += static_cast<long>(a.placemarks.size());
  std::fprintf(
      stderr,
      "scenario: %ld access points, %ld tags, %ld assignments, %ld placemarks in %zu regions\n",
      p.accessPoints, p.tags, p.assignments, total, map.size());
  return 0;
}
