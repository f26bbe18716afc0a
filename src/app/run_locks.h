#pragma once

#include <optional>

#include "apply/run_mode.h"
#include "base/error.h"
#include "cluster/cluster.h"
#include "cluster/cluster_lock.h"
#include "server/db.h"

namespace kavrel {

/// One run at a time per database: two would deadlock each other and could
/// create the same tag twice. A single server's GET_LOCK holds on that
/// server only, so on a cluster the lock is a row that every node sees
/// (taken as the run's mode says: a dry run takes none).
struct RunLocks {
  ClusterInfo cluster;
  /// The cluster's run lock; none on a single server or in a dry run.
  std::optional<ClusterRunLock> clusterLock;
};

/// Finds whether the server is part of a cluster and takes the run's lock:
/// the server's lock on a single server, on a cluster what `mode` takes
/// (with the lock's lease and notices, see RunMode::lockCluster).
Result<RunLocks> takeRunLocks(Connection& db, RunMode& mode, bool breakLock, int leaseSeconds,
                              RunOutput& out);

/// Releases the cluster's run lock `lock` at the normal end (null: none is
/// held) and forgets it; a failed release is an error that says what the
/// next run does about the lock.
std::optional<Error> releaseClusterLock(Connection& db, const ClusterRunLock*& lock);

}  // namespace kavrel
