#include "apply/dry_run_mode.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "apply/notices.h"
#include "apply/placemark_step.h"
#include "apply/run_context.h"
#include "base/text.h"

namespace kavrel {

// A dry run on a cluster takes no run lock (the lock is a row it would
// write): it waits, as a real run would, while a live run holds the lock,
// reads with every node's commits visible, and says that a run started
// meanwhile could change what it reads.
Result<std::optional<ClusterRunLock>> DryRunMode::lockCluster(Connection& db,
                                                              const ClusterInfo& cluster,
                                                              bool /*breakLock*/, int leaseSeconds,
                                                              RunOutput& out) {
  if (auto err = waitForNoClusterRun(
          db, kRunLockWaitSeconds, leaseSeconds,
          [&out](const std::string& line) { out.notice("%s", line.c_str()); })) {
    return {std::nullopt, err};
  }
  if (auto err = readCommittedClusterState(db, cluster)) {
    return {std::nullopt, err};
  }
  noticeDryRunHoldsNoClusterLock(out);
  return {std::nullopt, std::nullopt};
}

// The account holds what the run would change from before the first count
// of what the access points carry.
std::optional<Error> DryRunMode::begin(Connection& db) {
  auto [started, err] = DryRun::start(db);
  if (err) {
    return err;
  }
  account_ = std::move(started);
  return std::nullopt;
}

Result<std::int64_t> DryRunMode::tagFor(RunContext& run, std::string_view name) {
  auto [tag, err] = account_->tagFor(run.db, name);
  if (err) {
    return {tag, err};
  }
  // Said where the tag would be created: later names find it as the real
  // run would find the row it created.
  const std::string line = unpredictableLine(shownName(name), account_->unpredictableCreation(tag));
  if (!line.empty()) {
    run.out.console("%s", line.c_str());
    run.out.log("%s", line.c_str());
  }
  return {tag, std::nullopt};
}

namespace {

// Reads the access points inside and the assignments the removals would
// take, and counts what the statements would do from those reads and the
// run's earlier placemarks, held on the client; it sends no write and makes
// the same lines, then says so when the real writes could meet what it
// cannot try (a trigger, a foreign key, a check).
std::optional<Error> predictAccessPoints(RunContext& run, DryRun& account,
                                         const PlacemarkStep& step, PlacemarkTarget& target,
                                         PendingLines& out) {
  if (auto err = findTarget(run.db, run.location, target)) {
    return err;
  }
  const PlacemarkNames& names = step.names;
  std::vector<std::string> unpredictable;
  auto [change, err] =
      account.placemark(run.db, target.ids, names.placemark, step.tags, unpredictable);
  if (err) {
    return err;
  }
  target.counts = change.counts;
  target.removedPerTag = std::move(change.removedPerTag);
  for (Removal removal : kRemovals) {
    removedLine(names, removal, target.counts.removedBy(removal), out);
  }
  const std::array<std::int64_t, 3> ids = step.tags.inAssignmentOrder();
  for (std::size_t k = 0; k < ids.size(); ++k) {
    taggedLines(names, k, ids[k], target.counts.addedBy(k), out);
  }
  const std::string line = unpredictableLine(names.shownPlacemark, unpredictable);
  if (!line.empty()) {
    out.console("%s", line.c_str());
    out.log("%s", line.c_str());
  }
  return std::nullopt;
}

}  // namespace

// One attempt only: a dry run takes no lock, so it meets no deadlock.
std::optional<Error> DryRunMode::changePlacemark(RunContext& run, const PlacemarkStep& step) {
  PendingLines out;
  PlacemarkTarget target{step.boundaryName, {}, {}, {}, {}, false};
  if (auto err = predictAccessPoints(run, *account_, step, target, out)) {
    return attemptFailed(run, step, target, out, *err);
  }
  attemptStands(run, step, target, out);
  return std::nullopt;
}

std::optional<Error> DryRunMode::countAfter(Connection& /*db*/, Ledger& ledger) {
  ledger.predictAfter();
  return std::nullopt;
}

const AssignmentDelta* DryRunMode::predicted() const {
  return account_ ? &account_->delta() : nullptr;
}

// The summary of what the run would leave (accounted already).
void DryRunMode::finish(RunOutput& out, const Ledger& ledger) {
  const std::string summary = ledger.summary();
  out.console("%s", summary.c_str());
  out.log("%s", summary.c_str());
  const char* last = "Dry run: nothing was written to the database.\n";
  out.console("%s", last);
  out.log("%s", last);
}

}  // namespace kavrel
