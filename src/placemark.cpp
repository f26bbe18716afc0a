#include "placemark.h"

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "boundary.h"
#include "cluster.h"
#include "cluster_lock.h"
#include "dry_run.h"
#include "fail.h"
#include "geometry.h"
#include "inside.h"
#include "output.h"
#include "run_observer.h"
#include "tag.h"
#include "text.h"

namespace kavrel {
namespace {

// How often a placemark whose transaction the server rolled back as a
// deadlock is tried again.
constexpr int kDeadlockRetries = 3;

struct Names {
  const std::string& placeMark;
  std::string anoName;
  std::string rnoName;
  /// The three names as the console and the run log show them.
  std::string shownPlacemark;
  std::string shownAno;
  std::string shownRno;
};

// The access points a placemark's changes apply to: those inside its
// boundary. Decided once per attempt, then every removal and assignment
// works on that list. What one attempt changed is kept here and goes to
// the run's observers only once the attempt stands.
struct Target {
  const std::string& boundaryName;
  std::vector<std::int64_t> ids;
  std::string wkb;
  PlacemarkCounts counts{};
  std::map<std::int64_t, std::int64_t> removedPerTag;
  /// Set when the attempt reached its COMMIT, whatever that gave.
  bool committing = false;
};

Result<std::int64_t> assignTag(Connection& db, const Target& target, std::int64_t tagId) {
  if (target.ids.empty()) {
    return {0, std::nullopt};
  }
  return TagLocks(db, target.ids, tagId);
}

std::optional<Error> findTarget(Connection& db, const LocationSql& location, Target& target) {
  auto [inside, err] = accessPointsInside(db, target.boundaryName, {.location = location});
  target.ids = std::move(inside.ids);
  target.wkb = std::move(inside.wkb);
  return err;
}

Result<std::int64_t> removeTags(Connection& db, Target& target,
                                const std::vector<Assignment>& found, PairLookup lookup) {
  for (const Assignment& a : found) {
    ++target.removedPerTag[a.tagId];
  }
  return DeleteAssignments(db, found, lookup);
}

constexpr std::int64_t PlacemarkCounts::*kRemoved[] = {&PlacemarkCounts::removedRegion,
                                                       &PlacemarkCounts::removedArea,
                                                       &PlacemarkCounts::removedPlacemark};
constexpr std::int64_t PlacemarkCounts::*kAdded[] = {
    &PlacemarkCounts::addedRegion, &PlacemarkCounts::addedArea, &PlacemarkCounts::addedPlacemark};

// The run-log line of removal `i` (RNO, ANO, own tag).
void removedLine(const Names& names, std::size_t i, std::int64_t removed, PendingLines& out) {
  static constexpr const char* kKinds[] = {"RNO", "ANO", "area"};
  const char* pm = names.shownPlacemark.c_str();
  const char* subject = i < 2 ? names.shownAno.c_str() : pm;
  out.log("%s) %s - Previously assigned %s tags removed = %lld\n", pm, subject, kKinds[i],
          asPrintable(removed));
}

// The console and run-log lines of assignment `k` (region, area, own tag)
// of tag `tagId`, which gave `count` (-1 for a failed one).
void taggedLines(const Names& names, std::size_t k, std::int64_t tagId, std::int64_t count,
                 PendingLines& out) {
  const char* pm = names.shownPlacemark.c_str();
  const std::string id = shownTagId(tagId);
  switch (k) {
    case 0:
      out.log("%s) %s - Tagged with RNO [%s] = %lld\n", pm, names.shownRno.c_str(), id.c_str(),
              asPrintable(count));
      out.console("%s) Locks tagged with region %lld\n", pm, asPrintable(count));
      break;
    case 1:
      out.console("%s) Locks tagged with region %lld\n", pm, asPrintable(count));
      out.log("%s) %s - Tagged with ANO [%s] = %lld\n", pm, names.shownAno.c_str(), id.c_str(),
              asPrintable(count));
      break;
    default:
      out.console("%s) Locks tagged with area %lld\n", pm, asPrintable(count));
      out.log("%s) %s - Tagged with ANO [%s] = %lld\n", pm, pm, id.c_str(), asPrintable(count));
      break;
  }
}

// The assignments each removal takes are read once for all three, and the
// read locks them, so that none can be added to those access points before
// the placemark commits. A failed removal ends the run before its line is
// written.
std::optional<Error> removeEarlierTags(Connection& db, const RunContext& run, const Names& names,
                                       Target& target, PendingLines& out) {
  const auto patterns = earlierTagPatterns(names.placeMark);
  auto [found, findErr] = AssignmentsMatching(db, target.ids, patterns, RowLocks::kLock);
  if (findErr) {
    return findErr;
  }
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    auto [removed, err] = removeTags(db, target, found[i], run.pairLookup);
    if (err) {
      return err;
    }
    removedLine(names, i, removed, out);
    target.counts.*kRemoved[i] = removed;
  }
  return std::nullopt;
}

// A failed assignment still reports its two lines, with -1, and then ends
// the run: going on would leave access points stripped of their tags.
std::optional<Error> assignCurrentTags(Connection& db, const Names& names, Target& target,
                                       const PlacemarkTags& tags, PendingLines& out) {
  const std::array<std::int64_t, 3> ids = tags.inAssignmentOrder();
  for (std::size_t k = 0; k < ids.size(); ++k) {
    auto [count, err] = assignTag(db, target, ids[k]);
    taggedLines(names, k, ids[k], count, out);
    if (err) {
      return err;
    }
    target.counts.*kAdded[k] = count;
  }
  return std::nullopt;
}

// A dry run reads the access points inside and the assignments the
// removals would take, and counts what the statements would do from those
// reads and the run's earlier placemarks, held on the client; it sends no
// write and makes the same lines, then says so when the real writes could
// meet what it cannot try (a trigger, a foreign key, a check).
std::optional<Error> predictAccessPoints(RunContext& run, const Names& names, Target& target,
                                         const PlacemarkTags& tags, PendingLines& out) {
  if (auto err = findTarget(run.db, run.location, target)) {
    return err;
  }
  std::vector<std::string> unpredictable;
  auto [change, err] =
      run.dryRun->placemark(run.db, target.ids, names.placeMark, tags, unpredictable);
  if (err) {
    return err;
  }
  target.counts = change.counts;
  target.removedPerTag = std::move(change.removedPerTag);
  const std::array<std::int64_t, 3> ids = tags.inAssignmentOrder();
  for (std::size_t i = 0; i < 3; ++i) {
    removedLine(names, i, target.counts.*kRemoved[i], out);
  }
  for (std::size_t k = 0; k < ids.size(); ++k) {
    taggedLines(names, k, ids[k], target.counts.*kAdded[k], out);
  }
  const std::string line = unpredictableLine(names.shownPlacemark, unpredictable);
  if (!line.empty()) {
    out.console("%s", line.c_str());
    out.log("%s", line.c_str());
  }
  return std::nullopt;
}

// One attempt at the placemark's changes as one transaction (in a dry run,
// reads only). A run that ends before the commit is rolled back by the
// server when the connection drops.
// The benchmark (bench/benchkit/statements.py, classify_transaction) tells this
// transaction's prepared statements apart only by the order in which they
// are sent: the server records their executions without text. A change to
// that order, or to how the statements are split into batches, must be
// made there too.
std::optional<Error> changeAccessPoints(RunContext& run, const Names& names, Target& target,
                                        const PlacemarkTags& tags, PendingLines& out) {
  if (run.dryRun != nullptr) {
    return predictAccessPoints(run, names, target, tags, out);
  }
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
  if (auto err = removeEarlierTags(db, run, names, target, out)) {
    return err;
  }
  if (auto err = assignCurrentTags(db, names, target, tags, out)) {
    return err;
  }
  target.committing = true;
  run.standing.committing();
  return db.run("COMMIT");
}

// A lost connection says where the placemark stood: during its COMMIT its
// outcome is unknown; before it, the server discards its changes, which a
// run on a cluster says (it may go on against another node).
Error lostDuringPlacemark(const Names& names, const Target& target, Error err, bool onCluster) {
  const std::string& pm = names.placeMark;
  if (target.committing) {
    return Error{"the connection was lost during the COMMIT of placemark " + pm +
                     ": its outcome is unknown (" + err.message + ")",
                 err.code, false, Outcome::kUnknown};
  }
  if (onCluster) {
    return Error{"the connection was lost during placemark " + pm + ", before its COMMIT (" +
                     err.message + "): the placemark was not written",
                 err.code, false, Outcome::kNotWritten};
  }
  return err;
}

// The fatal error for a placemark whose transaction failed with `err`: one
// that says what became of the placemark when the connection went, or, on
// a cluster, the cause in the cluster's terms. The advice on what to do
// next is added where the run ends.
Error placemarkFailure(RunContext& run, const Names& names, const Target& target, Error err) {
  const ClusterKind cluster = run.clusterLock != nullptr ? run.cluster : ClusterKind::kNone;
  if (err.kind() == ErrorKind::kLostConnection) {
    return lostDuringPlacemark(names, target, std::move(err), cluster != ClusterKind::kNone);
  }
  if (auto explained =
          explainClusterFailure(run.db, err, names.placeMark, target.committing, cluster)) {
    return *explained;
  }
  return err;
}

// Tells the run's observers what the placemark's transaction did.
void announce(RunContext& run, const Names& names, const PlacemarkTags& tags,
              const Target& target) {
  run.observers.placemarkApplied({.name = names.placeMark,
                                  .region = names.rnoName,
                                  .area = names.anoName,
                                  .tags = tags,
                                  .inside = target.ids,
                                  .boundaryWkb = target.wkb,
                                  .counts = target.counts,
                                  .removedPerTag = target.removedPerTag});
}

// Runs the placemark's transaction, trying it again when the server chose
// it as the victim of a deadlock with another writer; each retry is logged.
// Any other failure is returned after the lines made up to it are written.
// A dry run takes no lock, so it meets no deadlock.
std::optional<Error> changeAccessPointsRetrying(RunContext& run, const Names& names,
                                                const std::string& boundaryName,
                                                const PlacemarkTags& tags) {
  Connection& db = run.db;
  for (int attempt = 1;; ++attempt) {
    PendingLines out;
    Target target{boundaryName, {}, {}, {}, {}, false};
    std::optional<Error> err = changeAccessPoints(run, names, target, tags, out);
    if (!err) {
      run.standing.placemarkCommitted();
      out.flush(run.out);
      announce(run, names, tags, target);
      return std::nullopt;
    }
    if (err->kind() != ErrorKind::kDeadlock || attempt > kDeadlockRetries ||
        run.dryRun != nullptr) {
      // Lines of a transaction whose COMMIT failed would read as done.
      if (!target.committing) {
        out.flush(run.out);
      }
      return placemarkFailure(run, names, target, *err);
    }
    std::ignore = db.run("ROLLBACK");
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

Result<std::string> applyPlacemark(RunContext& run, const Names& names, std::int64_t anoTagId,
                                   std::int64_t rnoTagId, const kml::Placemark& placemark) {
  Connection& db = run.db;
  const char* pm = names.shownPlacemark.c_str();
  run.standing.placemarkStarted(names.shownPlacemark);
  run.out.console("\nPlacemark: %s\n", pm);
  run.out.log("\nPlacemark: %s\n", pm);

  auto [placemarkTagId, err] = tagForRun(run, names.placeMark);
  run.out.log("%s - Created area tag: %s with id %s\n", names.shownAno.c_str(), pm,
              shownTagId(placemarkTagId).c_str());
  if (err) {
    return {"", err};
  }
  run.observers.tagTouched(placemarkTagId, names.placeMark, TagKind::kPlacemark);
  run.placemarksPerTag[placemarkTagId].push_back(names.placeMark);

  auto [boundaryName, boundaryErr] = buildBoundaryForPlacemark(
      db, run.out, placemark, {run.options.multiGeometry, run.maxPacketBytes});
  if (boundaryErr) {
    return {"", boundaryErr};
  }
  run.out.console("Boundary %s\n", shownName(boundaryName).c_str());

  if (auto changeErr = changeAccessPointsRetrying(run, names, boundaryName,
                                                  {rnoTagId, anoTagId, placemarkTagId})) {
    return {"", changeErr};
  }

  // Nothing reads a placemark's polygon once its access points are done;
  // letting it go keeps a long run's session memory flat.
  auto [cleared, clearErr] = db.execute("SET " + quoteVariableName(boundaryName) + " = NULL");
  if (clearErr) {
    return {"", clearErr};
  }
  return {boundaryName, std::nullopt};
}

}  // namespace

Result<std::string> handlePlacemark(RunContext& run, std::string_view anoName,
                                    std::int64_t anoTagId, std::string_view rnoName,
                                    std::int64_t rnoTagId,
                                    const std::vector<kml::Placemark>& placemarks) {
  std::string boundaryName;
  for (const kml::Placemark& placemark : placemarks) {
    Names names{placemark.Name,       std::string(anoName),
                std::string(rnoName), shownName(placemark.Name),
                shownName(anoName),   shownName(rnoName)};
    auto [applied, err] = applyPlacemark(run, names, anoTagId, rnoTagId, placemark);
    if (err) {
      return {"", err};
    }
    boundaryName = std::move(applied);
  }
  return {boundaryName, std::nullopt};
}

}  // namespace kavrel
