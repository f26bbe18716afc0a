#include "apply/server_run.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <tuple>

#include "apply/placemark_step.h"
#include "apply/run_context.h"
#include "store/tag.h"

namespace kavrel {
namespace {

// How often a placemark whose transaction the server rolled back as a
// deadlock is tried again.
constexpr int kDeadlockRetries = 3;

Result<std::int64_t> assignToTarget(Connection& db, const PlacemarkTarget& target,
                                    std::int64_t tagId) {
  if (target.ids.empty()) {
    return {0, std::nullopt};
  }
  return assignTag(db, target.ids, tagId);
}

Result<std::int64_t> removeTags(Connection& db, PlacemarkTarget& target,
                                const std::vector<Assignment>& found, PairLookup lookup) {
  for (const Assignment& a : found) {
    ++target.removedPerTag[a.tagId];
  }
  return deleteAssignments(db, found, lookup);
}

// The assignments each removal takes are read once for all three, and the
// read locks them, so that none can be added to those access points before
// the placemark commits. A failed removal ends the run before its line is
// written.
std::optional<Error> removeEarlierTags(Connection& db, const RunContext& run,
                                       const PlacemarkNames& names, PlacemarkTarget& target,
                                       PendingLines& out) {
  const auto patterns = earlierTagPatterns(names.placemark);
  auto [found, findErr] = assignmentsMatching(db, target.ids, patterns, RowLocks::kLock);
  if (findErr) {
    return findErr;
  }
  for (std::size_t i = 0; i < kRemovals.size(); ++i) {
    auto [removed, err] = removeTags(db, target, found[i], run.pairLookup);
    if (err) {
      return err;
    }
    removedLine(names, kRemovals[i], removed, out);
    target.counts.removedBy(kRemovals[i]) = removed;
  }
  return std::nullopt;
}

// A failed assignment still reports its two lines, with -1, and then ends
// the run: going on would leave access points stripped of their tags.
std::optional<Error> assignCurrentTags(Connection& db, const PlacemarkStep& step,
                                       PlacemarkTarget& target, PendingLines& out) {
  const std::array<std::int64_t, 3> ids = step.tags.inAssignmentOrder();
  for (std::size_t k = 0; k < ids.size(); ++k) {
    auto [count, err] = assignToTarget(db, target, ids[k]);
    taggedLines(step.names, k, ids[k], count, out);
    if (err) {
      return err;
    }
    target.counts.addedBy(k) = count;
  }
  return std::nullopt;
}

// One attempt at the placemark's changes as one transaction. A run that
// ends before the commit is rolled back by the server when the connection
// drops.
// The benchmark (bench/benchkit/statements.py, classify_transaction) tells this
// transaction's prepared statements apart only by the order in which they
// are sent: the server records their executions without text. A change to
// that order, or to how the statements are split into batches, must be
// made there too.
std::optional<Error> changeAccessPoints(RunContext& run, const PlacemarkStep& step,
                                        PlacemarkTarget& target, PendingLines& out) {
  Connection& db = run.db;
  if (auto err = db.run("START TRANSACTION")) {
    return err;
  }
  // On a cluster, the run lock's row is written in every placemark: two
  // runs' placemarks cannot both commit, and a run whose lock was taken
  // over stops here.
  if (run.clusterLock != nullptr) {
    if (auto err = run.clusterLock->touch(db)) {
      return err;
    }
  }
  if (auto err = findTarget(db, run.location, target)) {
    return err;
  }
  if (auto err = removeEarlierTags(db, run, step.names, target, out)) {
    return err;
  }
  if (auto err = assignCurrentTags(db, step, target, out)) {
    return err;
  }
  target.committing = true;
  run.standing.committing();
  return db.run("COMMIT");
}

}  // namespace

Result<std::optional<ClusterRunLock>> ServerRun::lockCluster(Connection& db,
                                                             const ClusterInfo& /*cluster*/,
                                                             bool breakLock, int leaseSeconds,
                                                             RunOutput& out) {
  std::array<char, 256> host{};
  ::gethostname(host.data(), host.size() - 1);
  auto [lock, err] = ClusterRunLock::take(
      db, {.breakLock = breakLock,
           .leaseSeconds = leaseSeconds,
           .host = host.data(),
           .pid = ::getpid(),
           .notice = [&out](const std::string& line) { out.notice("%s", line.c_str()); }});
  if (err) {
    return {std::nullopt, err};
  }
  return {std::move(lock), std::nullopt};
}

Result<std::int64_t> ServerRun::tagFor(RunContext& run, std::string_view name) {
  return findOrCreateTag(run.db, name, userId);
}

// Runs the placemark's transaction, trying it again when the server chose
// it as the victim of a deadlock with another writer; each retry is logged.
// Any other failure is returned after the lines made up to it are written.
std::optional<Error> ServerRun::changePlacemark(RunContext& run, const PlacemarkStep& step) {
  const PlacemarkNames& names = step.names;
  for (int attempt = 1;; ++attempt) {
    PendingLines out;
    PlacemarkTarget target{step.boundaryName, {}, {}, {}, {}, false};
    std::optional<Error> err = changeAccessPoints(run, step, target, out);
    if (!err) {
      attemptStands(run, step, target, out);
      return std::nullopt;
    }
    if (err->kind() != ErrorKind::kDeadlock || attempt > kDeadlockRetries) {
      return attemptFailed(run, step, target, out, *err);
    }
    std::ignore = run.db.run("ROLLBACK");
    run.standing.placemarkStarted(names.shownPlacemark);
    run.out.log(
        "%s) %s; the placemark's changes were rolled back and are tried again (%d of %d): %s\n",
        names.shownPlacemark.c_str(),
        run.clusterLock != nullptr ? "Deadlock or conflict with a write on another node"
                                   : "Deadlock with another writer",
        attempt, kDeadlockRetries, err->message.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
}

}  // namespace kavrel
