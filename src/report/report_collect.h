#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apply/ledger.h"
#include "apply/run_observer.h"
#include "base/error.h"
#include "report/report_data.h"
#include "server/db.h"
#include "store/location_srid.h"

namespace kavrel {

class AssignmentDelta;

/// The polygons of a POLYGON or MULTIPOLYGON in well-known binary (either
/// byte order, 2D; Z and M values dropped). Anything else is an error.
Result<std::vector<PolygonRings>> polygonsFromWkb(std::string_view wkb);

/// Gathers what the report shows while the run applies the map, then reads
/// the access points around the applied placemarks once the walk is done.
class ReportCollector final : public RunObserver {
 public:
  void tagTouched(std::int64_t /*id*/, const std::string& /*name*/, TagKind /*kind*/) override {}
  /// Notes one applied placemark, with its boundary's polygons as the
  /// server built them.
  void placemarkApplied(const PlacemarkOutcome& outcome) override;

  /// The report's data: the placemarks noted, the ledger's tags with their
  /// counts (countAfter must have run), and every access point in the
  /// bounding box of the placemarks' polygons with this run's tags on it,
  /// its location read as `location` says. A dry run passes `predicted`,
  /// its account of what it would have removed and added, which is applied
  /// to the assignments read.
  Result<ReportData> finish(Connection& db, const Ledger& ledger, const std::string& source,
                            bool dryRun, const LocationSql& location = {},
                            const AssignmentDelta* predicted = nullptr);

 private:
  std::vector<ReportPlacemark> placemarks_;
};

}  // namespace kavrel
