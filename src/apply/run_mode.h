#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apply/ledger.h"
#include "apply/run_observer.h"
#include "base/error.h"
#include "base/output.h"
#include "cluster/cluster.h"
#include "cluster/cluster_lock.h"
#include "server/db.h"

namespace kavrel {

class AssignmentDelta;
struct RunContext;

/// The names of one placemark and of its area and region, as in the file
/// and as the console and the run log show them.
struct PlacemarkNames {
  const std::string& placemark;
  std::string area;
  std::string region;
  std::string shownPlacemark;
  std::string shownArea;
  std::string shownRegion;
};

/// One placemark's changes to make: its names, the user variable that
/// holds its boundary, and the tags its access points get.
struct PlacemarkStep {
  const PlacemarkNames& names;
  const std::string& boundaryName;
  PlacemarkTags tags;
};

/// What differs between a run that writes to the server and a dry run,
/// chosen once when the run starts: the driver, the walk and the placemark
/// step call it and never ask which run they are in. The calls come in
/// this order: openSession, lockCluster (on a cluster only), begin, then
/// tagFor and changePlacemark during the walk, then countAfter, predicted
/// and finish.
class RunMode {
 public:
  virtual ~RunMode() = default;

  /// Right after the connection opens, before anything is read.
  virtual std::optional<Error> openSession(Connection& db) = 0;

  /// On a cluster, what keeps one run per database: the lock's row, or
  /// none when the run proceeds without one. `leaseSeconds` is how long a
  /// holder's row must stand unchanged to count as a dead run's; the
  /// lock's notices go to `out`.
  virtual Result<std::optional<ClusterRunLock>> lockCluster(Connection& db,
                                                            const ClusterInfo& cluster,
                                                            bool breakLock, int leaseSeconds,
                                                            RunOutput& out) = 0;

  /// Before the walk, once the server's other tags are listed: what the
  /// run reads of the server before the first tag.
  virtual std::optional<Error> begin(Connection& db) = 0;

  /// The id of the region, area or placemark tag named `name` for this run.
  virtual Result<std::int64_t> tagFor(RunContext& run, std::string_view name) = 0;

  /// Makes one placemark's removals and assignments on the access points
  /// inside its boundary, writes their lines and tells the observers; a
  /// failure is returned as the error that ends the run, after the lines
  /// made up to it are written.
  virtual std::optional<Error> changePlacemark(RunContext& run, const PlacemarkStep& step) = 0;

  /// After the walk: fills what each tag of `ledger` carries after the run.
  virtual std::optional<Error> countAfter(Connection& db, Ledger& ledger) = 0;

  /// What the report applies to the assignments it reads: null when the
  /// server holds the run's changes itself.
  virtual const AssignmentDelta* predicted() const = 0;

  /// The run's last lines before its lock is released and its log closed.
  virtual void finish(RunOutput& out, const Ledger& ledger) = 0;
};

}  // namespace kavrel
