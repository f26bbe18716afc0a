// Benchmark of the client's containment test (prints figures, asserts
// nothing): for star-shaped polygons of 100, 1,000 and 5,000 vertices around
// a city centre, smooth and spiky, each with a hole, it reads the polygon
// (PolygonIndex::fromWkb), then classifies ~6,000 candidate points spread
// over the polygon's bounding box, as the spatial index would hand them
// over, plus a few laid on its edges. It prints the time to read the
// polygon, the first pass (which builds GEOS's indexes), the best of the
// later passes per polygon and per point, and how many points fell in the
// band, among the spread points and among those on the edges.
//
// Build and run: cmake --build <dir> --target containment_bench &&
//                <dir>/containment_bench [points] [passes]
#include <geos_c.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "geo/geos_handles.h"
#include "geo/polygon_index.h"

namespace {

namespace geos = kavrel::geos;
using kavrel::PolygonIndex;
using Clock = std::chrono::steady_clock;

struct Pt {
  double x;
  double y;
};

double kml7(double v) { return std::round(v * 1e7) / 1e7; }

std::vector<Pt> radialRing(std::mt19937& rng, Pt centre, double radius, int vertices,
                           double roughness) {
  std::uniform_real_distribution<double> jitter(-0.3, 0.3);
  std::uniform_real_distribution<double> reach(1.0 - roughness / 2, 1.0);
  std::vector<Pt> ring;
  const double step = 2 * std::numbers::pi / vertices;
  for (int i = 0; i < vertices; ++i) {
    double angle = (i + jitter(rng)) * step;
    double r = radius * reach(rng) * (1 + 0.15 * std::sin(3 * angle));
    ring.push_back({kml7(centre.x + r * std::cos(angle)), kml7(centre.y + r * std::sin(angle))});
  }
  return ring;
}

std::string ringText(const std::vector<Pt>& ring) {
  std::string text = "(";
  char number[64];
  for (std::size_t i = 0; i <= ring.size(); ++i) {
    const Pt& p = ring[i % ring.size()];
    std::snprintf(number, sizeof number, "%s%.17g %.17g", i ? "," : "", p.x, p.y);
    text += number;
  }
  return text + ")";
}

extern "C" void ignoreMessage(const char* /*message*/, void* /*userdata*/) {}

/// The well-known binary of `wkt`, as the server's ST_AsBinary writes it.
std::string wkbOf(const std::string& wkt) {
  const geos::ContextPtr context = geos::makeContext(ignoreMessage, nullptr);
  GEOSContextHandle_t c = context.get();
  const geos::WktReaderPtr reader = geos::makeWktReader(c);
  const geos::WkbWriterPtr writer = geos::makeWkbWriter(c);
  const geos::GeometryPtr geometry(GEOSWKTReader_read_r(c, reader.get(), wkt.c_str()),
                                   geos::GeometryDeleter{c});
  std::string wkb;
  if (geometry) {
    std::size_t size = 0;
    const geos::FreePtr<unsigned char> bytes(
        GEOSWKBWriter_write_r(c, writer.get(), geometry.get(), &size),
        geos::FreeDeleter<unsigned char>{c});
    wkb.assign(reinterpret_cast<const char*>(bytes.get()), size);
  }
  return wkb;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int pointCount = argc > 1 ? std::atoi(argv[1]) : 6000;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 5;
  const Pt centre{14.4, 50.08};
  std::printf("%-7s %-6s %8s %9s %10s %10s %9s %8s %11s\n", "shape", "verts", "points", "read ms",
              "first ms", "best ms", "us/point", "band", "edge band");
  for (double roughness : {0.05, 1.0}) {
    for (int vertices : {100, 1000, 5000}) {
      std::mt19937 rng(static_cast<unsigned>(vertices));
      std::vector<Pt> outer = radialRing(rng, centre, 0.05, vertices, roughness);
      std::vector<Pt> hole = radialRing(rng, centre, 0.01, std::max(4, vertices / 20), roughness);
      std::string wkb = wkbOf("POLYGON(" + ringText(outer) + "," + ringText(hole) + ")");

      Clock::time_point start = Clock::now();
      auto [index, err] = PolygonIndex::fromWkb(wkb);
      double readMs = millisecondsSince(start);
      if (err) {
        std::printf("cannot read the polygon: %s\n", err->message.c_str());
        return 1;
      }
      PolygonIndex::Envelope box = index.envelope();
      std::uniform_real_distribution<double> x(box.minX, box.maxX);
      std::uniform_real_distribution<double> y(box.minY, box.maxY);
      std::vector<Pt> spread;
      for (int i = 0; i < pointCount; ++i) {
        spread.push_back({kml7(x(rng)), kml7(y(rng))});
      }
      std::vector<Pt> onEdges;
      for (std::size_t i = 0; i < outer.size(); i += std::max<std::size_t>(1, outer.size() / 60)) {
        const Pt& a = outer[i];
        const Pt& b = outer[(i + 1) % outer.size()];
        onEdges.push_back(a);
        onEdges.push_back({(a.x + b.x) / 2, (a.y + b.y) / 2});
      }

      std::size_t band = 0;
      double firstMs = 0;
      double bestMs = 1e300;
      for (int pass = 0; pass < passes; ++pass) {
        start = Clock::now();
        std::size_t passBand = 0;
        for (const Pt& p : spread) {
          passBand += index.classify(p.x, p.y) == PolygonIndex::Side::kBand;
        }
        double ms = millisecondsSince(start);
        if (pass == 0) {
          firstMs = ms;
        }
        bestMs = std::min(bestMs, ms);
        band = passBand;
      }
      std::size_t edgeBand = 0;
      for (const Pt& p : onEdges) {
        edgeBand += index.classify(p.x, p.y) == PolygonIndex::Side::kBand;
      }
      std::printf("%-7s %-6d %8d %9.3f %10.3f %10.3f %9.3f %8zu %6zu/%-4zu\n",
                  roughness < 0.5 ? "smooth" : "spiky", vertices, pointCount, readMs, firstMs,
                  bestMs, bestMs * 1000 / pointCount, band, edgeBand, onEdges.size());
    }
  }
  return 0;
}
