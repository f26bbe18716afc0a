#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "report/report_data.h"

namespace kavrel {

/// The GeoJSON path that goes with an HTML report path: `.html` (or `.htm`)
/// replaced by `.geojson`, or `.geojson` appended to any other name.
std::string geojsonPathFor(const std::string& htmlPath);

/// The self-contained HTML page of `data`: inline CSS and JavaScript, the
/// data embedded, no request to any other address.
std::string reportHtml(const ReportData& data);

/// The GeoJSON FeatureCollection of `data` (RFC 7946: longitude, latitude;
/// outer rings counter-clockwise, holes clockwise): one feature per
/// placemark, one per access point.
std::string reportGeojson(const ReportData& data);

/// Writes reportHtml to `htmlPath` and reportGeojson beside it
/// (geojsonPathFor), each through a temporary file renamed into place, so a
/// failed write never leaves a partial report. Returns the first error.
std::optional<Error> writeReport(const ReportData& data, const std::string& htmlPath);

}  // namespace kavrel
