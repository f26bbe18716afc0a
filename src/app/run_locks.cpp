#include "app/run_locks.h"

#include <utility>

#include "cluster/run_lock.h"

namespace kavrel {

Result<RunLocks> takeRunLocks(Connection& db, RunMode& mode, bool breakLock, int leaseSeconds,
                              RunOutput& out) {
  auto [cluster, clusterErr] = detectCluster(db);
  if (clusterErr) {
    return {{}, clusterErr};
  }
  if (!cluster.isCluster()) {
    return {{cluster, std::nullopt}, takeRunLock(db)};
  }
  auto [lock, lockErr] = mode.lockCluster(db, cluster, breakLock, leaseSeconds, out);
  if (lockErr) {
    return {{}, lockErr};
  }
  return {{cluster, std::move(lock)}, std::nullopt};
}

std::optional<Error> releaseClusterLock(Connection& db, const ClusterRunLock*& lock) {
  if (lock == nullptr) {
    return std::nullopt;
  }
  const ClusterRunLock* held = std::exchange(lock, nullptr);
  if (auto err = held->release(db)) {
    return Error{"the run finished, but releasing its run lock on the cluster failed (" +
                 err->message +
                 "); the next run takes it over once its lease has passed, or at once "
                 "with -break-run-lock."};
  }
  return std::nullopt;
}

}  // namespace kavrel
