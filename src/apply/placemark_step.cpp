#include "apply/placemark_step.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "cluster/cluster.h"
#include "geo/inside.h"

namespace kavrel {

std::optional<Error> findTarget(Connection& db, const LocationSql& location,
                                PlacemarkTarget& target) {
  auto [inside, err] = accessPointsInside(db, target.boundaryName, {.location = location});
  target.ids = std::move(inside.ids);
  target.wkb = std::move(inside.wkb);
  return err;
}

void removedLine(const PlacemarkNames& names, Removal removal, std::int64_t removed,
                 PendingLines& out) {
  // The line of the placemark's own tag calls it an "area" tag: the run
  // log's inherited wording, kept as it is.
  const bool own = removal == Removal::kOwnTag;
  const char* kind = removal == Removal::kRegionTags ? "RNO" : own ? "area" : "ANO";
  const char* pm = names.shownPlacemark.c_str();
  const char* subject = own ? pm : names.shownArea.c_str();
  out.log("%s) %s - Previously assigned %s tags removed = %lld\n", pm, subject, kind,
          asPrintable(removed));
}

void taggedLines(const PlacemarkNames& names, std::size_t k, std::int64_t tagId, std::int64_t count,
                 PendingLines& out) {
  const char* pm = names.shownPlacemark.c_str();
  const std::string id = shownTagId(tagId);
  // "Locks tagged with region" for the area tag too, and "with area" for
  // the placemark's own tag: the console's inherited wording, kept as it is.
  switch (k) {
    case 0:
      out.log("%s) %s - Tagged with RNO [%s] = %lld\n", pm, names.shownRegion.c_str(), id.c_str(),
              asPrintable(count));
      out.console("%s) Locks tagged with region %lld\n", pm, asPrintable(count));
      break;
    case 1:
      out.console("%s) Locks tagged with region %lld\n", pm, asPrintable(count));
      out.log("%s) %s - Tagged with ANO [%s] = %lld\n", pm, names.shownArea.c_str(), id.c_str(),
              asPrintable(count));
      break;
    default:
      out.console("%s) Locks tagged with area %lld\n", pm, asPrintable(count));
      out.log("%s) %s - Tagged with ANO [%s] = %lld\n", pm, pm, id.c_str(), asPrintable(count));
      break;
  }
}

void attemptStands(RunContext& run, const PlacemarkStep& step, const PlacemarkTarget& target,
                   PendingLines& out) {
  run.standing.placemarkCommitted();
  out.flush(run.out);
  const PlacemarkNames& names = step.names;
  run.observers.placemarkApplied({.name = names.placemark,
                                  .region = names.region,
                                  .area = names.area,
                                  .tags = step.tags,
                                  .inside = target.ids,
                                  .boundaryWkb = target.wkb,
                                  .counts = target.counts,
                                  .removedPerTag = target.removedPerTag});
}

namespace {

// A lost connection says where the placemark stood: during its COMMIT its
// outcome is unknown; before it, the server discards its changes, which a
// run on a cluster says (it may go on against another node).
Error lostDuringPlacemark(const std::string& placemark, const PlacemarkTarget& target, Error err,
                          bool onCluster) {
  if (target.committing) {
    return Error{"the connection was lost during the COMMIT of placemark " + placemark +
                     ": its outcome is unknown (" + err.message + ")",
                 err.code, false, Outcome::kUnknown};
  }
  if (onCluster) {
    return Error{"the connection was lost during placemark " + placemark + ", before its COMMIT (" +
                     err.message + "): the placemark was not written",
                 err.code, false, Outcome::kNotWritten};
  }
  return err;
}

}  // namespace

// The fatal error for a placemark whose transaction failed with `err`: one
// that says what became of the placemark when the connection went, or, on
// a cluster, the cause in the cluster's terms. The advice on what to do
// next is added where the run ends.
Error attemptFailed(RunContext& run, const PlacemarkStep& step, const PlacemarkTarget& target,
                    PendingLines& out, Error err) {
  if (!target.committing) {
    out.flush(run.out);
  }
  const ClusterKind cluster = run.clusterLock != nullptr ? run.cluster : ClusterKind::kNone;
  if (err.kind() == ErrorKind::kLostConnection) {
    return lostDuringPlacemark(step.names.placemark, target, std::move(err),
                               cluster != ClusterKind::kNone);
  }
  if (auto explained =
          explainClusterFailure(run.db, err, step.names.placemark, target.committing, cluster)) {
    return *explained;
  }
  return err;
}

}  // namespace kavrel
