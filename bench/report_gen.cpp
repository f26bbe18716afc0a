// Writes the report of a synthetic city-scale run (seeded, the same every
// time): placemarks on a grid, each a star-shaped polygon of 5 to 2,000
// vertices (every fifth with a hole), 30 areas in 5 regions, and access
// points spread over the town, tagged when inside a placemark (one in a
// thousand of those missing its placemark's tag). Prints the two files'
// sizes.
//
// Usage: report_gen HTML_PATH [ACCESS_POINTS [PLACEMARKS]]
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "report/report.h"

using namespace kavrel;

namespace {

std::uint64_t state = 0x9e3779b97f4a7c15ULL;
double uniform() {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<double>(state >> 11) / 9007199254740992.0;
}

bool inside(const PolygonRings& polygon, double x, double y) {
  bool odd = false;
  for (const Ring& ring : polygon) {
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      if ((ring[i][1] > y) != (ring[j][1] > y) &&
          x < (ring[j][0] - ring[i][0]) * (y - ring[i][1]) / (ring[j][1] - ring[i][1]) +
                  ring[i][0]) {
        odd = !odd;
      }
    }
  }
  return odd;
}

Ring star(double cx, double cy, double rx, double ry, int vertices, double wobble, bool clockwise) {
  Ring ring;
  for (int i = 0; i < vertices; ++i) {
    const double t = 2 * M_PI * i / vertices * (clockwise ? -1 : 1);
    const double r = 1 - wobble * (0.5 + 0.5 * std::sin(7 * t)) * (0.6 + 0.4 * std::cos(3 * t));
    ring.push_back({cx + rx * r * std::cos(t), cy + ry * r * std::sin(t)});
  }
  ring.push_back(ring.front());
  return ring;
}

long fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HTML_PATH [ACCESS_POINTS [PLACEMARKS]]\n", argv[0]);
    return 2;
  }
  const std::string html = argv[1];
  const long points = argc > 2 ? std::atol(argv[2]) : 200000;
  const int placemarks = argc > 3 ? std::atoi(argv[3]) : 300;
  const int columns = 20, rows = (placemarks + columns - 1) / columns;
  const double lon0 = 14.25, lat0 = 49.95, cellW = 0.4 / columns, cellH = 0.25 / rows;

  ReportData data;
  data.source = "synthetic-city.kml";
  // Tags in the order a run meets them: region, then its areas, each with
  // its placemarks.
  auto regionOf = [](int col) { return col / 4; };
  auto areaOf = [&](int col, int row) { return (col / 2) * 3 + row * 3 / rows; };
  std::vector<int> cellOfPlacemark;
  for (int region = 0; region < 5; ++region) {
    data.tags.push_back(
        {1 + region, "Region " + std::to_string(region + 1) + " RNO", TagKind::kRegion, 0, 0});
    for (int area = region * 6; area < region * 6 + 6; ++area) {
      data.tags.push_back(
          {101 + area, "Area " + std::to_string(area + 1) + " ANO", TagKind::kArea, 0, 0});
      for (int cell = 0; cell < columns * rows && cell < placemarks; ++cell) {
        const int col = cell % columns, row = cell / columns;
        if (regionOf(col) != region || areaOf(col, row) != area) {
          continue;
        }
        data.tags.push_back(
            {1001 + cell, "Block " + std::to_string(cell + 1), TagKind::kPlacemark, 0, 0});
        ReportPlacemark placemark;
        placemark.name = "Block " + std::to_string(cell + 1);
        placemark.region = "Region " + std::to_string(region + 1) + " RNO";
        placemark.area = "Area " + std::to_string(area + 1) + " ANO";
        placemark.regionTag = 1 + region;
        placemark.areaTag = 101 + area;
        placemark.placemarkTag = 1001 + cell;
        const int vertices = 5 + static_cast<int>((static_cast<long>(cell) * 6661) % 1996);
        const double cx = lon0 + (col + 0.5) * cellW, cy = lat0 + (row + 0.5) * cellH;
        PolygonRings polygon{
            star(cx, cy, 0.46 * cellW, 0.46 * cellH, vertices, 0.3, cell % 2 == 0)};
        if (cell % 5 == 0) {
          polygon.push_back(star(cx, cy, 0.12 * cellW, 0.12 * cellH, 16, 0, false));
        }
        placemark.polygons = {polygon};
        data.placemarks.push_back(placemark);
        cellOfPlacemark.push_back(cell);
      }
    }
  }
  std::vector<int> placemarkOfCell(static_cast<std::size_t>(columns * rows), -1);
  for (std::size_t i = 0; i < cellOfPlacemark.size(); ++i) {
    placemarkOfCell[static_cast<std::size_t>(cellOfPlacemark[i])] = static_cast<int>(i);
  }

  for (long id = 1; id <= points; ++id) {
    ReportAccessPoint point;
    point.id = id;
    point.x = lon0 + uniform() * columns * cellW;
    point.y = lat0 + uniform() * rows * cellH;
    const int col = std::min(columns - 1, static_cast<int>((point.x - lon0) / cellW));
    const int row = std::min(rows - 1, static_cast<int>((point.y - lat0) / cellH));
    const int p =
        placemarkOfCell[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) +
                        static_cast<std::size_t>(col)];
    if (p >= 0 &&
        inside(data.placemarks[static_cast<std::size_t>(p)].polygons[0], point.x, point.y)) {
      ReportPlacemark& placemark = data.placemarks[static_cast<std::size_t>(p)];
      placemark.inside.push_back(id);
      point.missingTag = id % 1000 == 0;
      point.tags = {placemark.regionTag, placemark.areaTag};
      if (!point.missingTag) {
        point.tags.push_back(placemark.placemarkTag);
      }
    }
    data.accessPoints.push_back(point);
  }
  std::map<std::int64_t, std::int64_t> carrying;
  for (const ReportAccessPoint& point : data.accessPoints) {
    for (std::int64_t t : point.tags) {
      ++carrying[t];
    }
  }
  for (TouchedTag& tag : data.tags) {
    tag.after = carrying[tag.id];
  }
  for (TouchedTag& tag : data.tags) {
    data.removed.push_back(tag.after / 3);
    data.added.push_back(tag.after - tag.after / 3);
  }
  for (ReportPlacemark& placemark : data.placemarks) {
    const auto n = static_cast<std::int64_t>(placemark.inside.size());
    placemark.counts = {n / 3, n / 3, 0, n, n, n};
  }
  if (auto err = writeReport(data, html)) {
    std::fprintf(stderr, "%s\n", err->message.c_str());
    return 1;
  }
  long vertices = 0;
  for (const ReportPlacemark& placemark : data.placemarks) {
    for (const Ring& ring : placemark.polygons[0]) {
      vertices += static_cast<long>(ring.size());
    }
  }
  std::printf("placemarks %zu, vertices %ld, access points %zu\n", data.placemarks.size(), vertices,
              data.accessPoints.size());
  std::printf("html %ld bytes, geojson %ld bytes\n", fileSize(html),
              fileSize(geojsonPathFor(html)));
  return 0;
}
