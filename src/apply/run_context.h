#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apply/fail.h"
#include "apply/run_observer.h"
#include "base/output.h"
#include "cluster/cluster.h"
#include "server/db.h"
#include "store/location_srid.h"
#include "store/tag.h"

namespace kavrel {

class ClusterRunLock;
class RunMode;

/// How this run applies the map, from the operator options.
struct RunOptions {
  /// Placemarks whose polygons stand inside MultiGeometry are applied too.
  bool multiGeometry = false;
};

/// What the walk carries from group to group: the one connection, the
/// run's output and standing, the run's mode, the options, and who learns
/// of its work.
struct RunContext {
  Connection& db;
  RunOutput& out;
  /// What stands in the database, for the lines that end a run early.
  RunStanding& standing;
  /// What differs between a run that writes and a dry run.
  RunMode& mode;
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
  /// On a cluster, the run lock that each placemark's transaction renews;
  /// null on a single server.
  const ClusterRunLock* clusterLock = nullptr;
  /// The kind of cluster the run lock was taken on.
  ClusterKind cluster = ClusterKind::kNone;
};

}  // namespace kavrel
