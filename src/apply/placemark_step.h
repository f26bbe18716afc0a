#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apply/run_context.h"
#include "apply/run_mode.h"
#include "apply/run_observer.h"
#include "base/error.h"
#include "base/output.h"
#include "server/db.h"
#include "store/location_srid.h"
#include "store/tag.h"

namespace kavrel {

/// The access points a placemark's changes apply to: those inside its
/// boundary. Decided once per attempt, then every removal and assignment
/// works on that list. What one attempt changed is kept here and goes to
/// the run's observers only once the attempt stands.
struct PlacemarkTarget {
  const std::string& boundaryName;
  std::vector<std::int64_t> ids;
  std::string wkb;
  PlacemarkCounts counts{};
  std::map<std::int64_t, std::int64_t> removedPerTag;
  /// Set when the attempt reached its COMMIT, whatever that gave.
  bool committing = false;
};

/// Reads the access points inside the boundary into `target`.
std::optional<Error> findTarget(Connection& db, const LocationSql& location,
                                PlacemarkTarget& target);

/// The run-log line of `removal`, which took `removed` assignments.
void removedLine(const PlacemarkNames& names, Removal removal, std::int64_t removed,
                 PendingLines& out);

/// The console and run-log lines of assignment `k` (0: region, 1: area,
/// 2: own tag) of tag `tagId`, which gave `count` (-1 for a failed one).
void taggedLines(const PlacemarkNames& names, std::size_t k, std::int64_t tagId, std::int64_t count,
                 PendingLines& out);

/// Ends an attempt whose changes stand: counted as committed, its lines
/// written, the run's observers told.
void attemptStands(RunContext& run, const PlacemarkStep& step, const PlacemarkTarget& target,
                   PendingLines& out);

/// Ends an attempt that failed with `err`: its lines are written unless it
/// reached its COMMIT (they would read as done), and the error that ends
/// the run is returned; on a cluster, or when the connection went during
/// the COMMIT, one that says what became of the placemark and what to do.
Error attemptFailed(RunContext& run, const PlacemarkStep& step, const PlacemarkTarget& target,
                    PendingLines& out, Error err);

}  // namespace kavrel
