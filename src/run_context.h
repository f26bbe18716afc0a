#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cluster.h"
#include "db.h"
#include "fail.h"
#include "location_srid.h"
#include "output.h"
#include "run_observer.h"
#include "tag.h"

namespace kavrel {

class ClusterRunLock;
class DryRun;

/// How this run applies the map, from the operator options.
struct RunOptions {
  /// Placemarks whose polygons stand inside MultiGeometry are applied too.
  bool multiGeometry = false;
};

/// What the walk carries from group to group: the one connection, the
/// run's output and standing, the options, and who learns of its work.
struct RunContext {
  Connection& db;
  RunOutput& out;
  /// What stands in the database, for the lines that end a run early.
  RunStanding& standing;
  RunOptions options{};
  /// How statements read the access points' locations on this server.
  LocationSql location{};
  /// How the removals' deletes reach assignment rows, from the table's keys.
  PairLookup pairLookup = PairLookup::kServerChooses;
  /// The server's max_allowed_packet: a ring whose statement is larger is
  /// refused before it is sent. 0 when not known.
  std::uint64_t maxPacketBytes = 0;
  /// Learn of every tag touched and every placemark applied (the ledger,
  /// the report, the progress line, as the run needs them).
  RunObservers observers{};
  /// The names of the placemarks applied, by the id of their tag: names
  /// the server finds equal share one tag.
  std::map<std::int64_t, std::vector<std::string>> placemarksPerTag{};
  /// On a cluster, the run lock that each placemark's transaction renews;
  /// null on a single server.
  const ClusterRunLock* clusterLock = nullptr;
  /// The kind of cluster the run lock was taken on.
  ClusterKind cluster = ClusterKind::kNone;
  /// In a dry run, the tags it would create and the assignments it would
  /// remove and add; null in a real run.
  DryRun* dryRun = nullptr;
};

}  // namespace kavrel
