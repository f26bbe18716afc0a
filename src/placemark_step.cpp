#include "placemark_step.h"

#include <utility>

#include "cluster.h"
#include "inside.h"
#include "text.h"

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

Error attemptFailed(RunContext& run, const PlacemarkStep& step, const PlacemarkTarget& target,
                    PendingLines& out, Error err) {
  if (!target.committing) {
    out.flush(run.out);
  }
  const ClusterKind cluster = run.clusterLock != nullptr ? run.cluster : ClusterKind::kNone;
  if (auto explained =
          explainClusterFailure(run.db, err, step.names.placemark, target.committing, cluster)) {
    return *explained;
  }
  return err;
}

}  // namespace kavrel
