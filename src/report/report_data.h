#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "apply/ledger.h"
#include "apply/run_observer.h"

namespace kavrel {

/// A point as longitude (x) and latitude (y).
using Coordinate = std::array<double, 2>;
/// A closed ring: its last point equals its first.
using Ring = std::vector<Coordinate>;
/// A polygon: its outer ring, then its holes.
using PolygonRings = std::vector<Ring>;

/// One placemark the run applied, with its boundary as the server built it.
struct ReportPlacemark {
  std::string name;
  std::string region;
  std::string area;
  std::int64_t regionTag = 0;
  std::int64_t areaTag = 0;
  std::int64_t placemarkTag = 0;
  /// The boundary's polygons (several after a MultiGeometry or a hole that
  /// split it); empty when the placemark had no boundary.
  std::vector<PolygonRings> polygons;
  /// The access points the run found inside (the server's decision).
  std::vector<std::int64_t> inside;
  /// What its statements removed and added.
  PlacemarkCounts counts{};
};

/// An access point in the bounding box of the applied placemarks.
struct ReportAccessPoint {
  std::int64_t id = 0;
  double x = 0;
  double y = 0;
  /// This run's region, area and placemark tags that it carries after the
  /// run, ascending.
  std::vector<std::int64_t> tags;
  /// Inside a placemark the run applied but without that placemark's tag
  /// after the run: something removed it (that should never happen).
  bool missingTag = false;
};

/// Everything the report shows.
struct ReportData {
  /// The region, area and placemark tags the run touched, with their counts
  /// after the run and what the run removed and added.
  std::vector<TouchedTag> tags;
  std::vector<std::int64_t> removed;  // per entry of `tags`
  std::vector<std::int64_t> added;    // per entry of `tags`
  std::vector<ReportPlacemark> placemarks;
  std::vector<ReportAccessPoint> accessPoints;
  /// Shown in the page's title: the KML file's name.
  std::string source;
  /// A dry run: nothing of it was written to the database.
  bool dryRun = false;
};

/// Whether a coordinate can go into the report: finite and no further than
/// 1e300 from zero (so that differences cannot overflow). Points and rings
/// with any other are left out of both files; the server holds none.
bool usableCoordinate(double value);
/// Whether both of the point's coordinates can go into the report.
bool usableCoordinate(const Coordinate& c);

}  // namespace kavrel
