#pragma once

#include <string>

#include "report/report_data.h"

namespace kavrel {

/// The data the report page embeds, as one JSON object, compact for large
/// runs (coordinates are integers in units of 1e-7 degrees, or of `u`, from
/// the origin `o`):
///   v      format version (1)
///   o      [longitude, latitude] of the origin
///   plane  1 when the map's coordinates are not all degrees (a projected
///          map): the page then draws x and y as they are, and
///   u      the size of one unit in the map's coordinates (only with plane;
///          1e-7 otherwise)
///   tags   [[id, name, kind (0 region, 1 area, 2 placemark), before, after,
///            removed, added], ...] in the run's order
///   pm     placemarks: {n: name, rn: region, an: area, r/a/p: index in tags of
///          the region, area and placemark tag (-1 when not among them),
///          c: the six counts, i: access points inside, g: polygons, each a
///          list of rings, each ring [x0, y0, dx1, dy1, ...] (deltas after
///          the first point)}
///   sets   the distinct sets of this run's tags that access points carry, as
///          indices in tags
///   ap     access points in ascending id: id (the first id, then the
///          differences), xy ([x, y, ...] per point), s (index in sets per
///          point), m (positions of the points missing their placemark tag)
///
/// Access points and polygon rings with a coordinate that is not usable
/// (usableCoordinate) are left out. Names are JSON strings that can stand
/// inside a <script> element.
std::string reportDataBlock(const ReportData& data);

}  // namespace kavrel
