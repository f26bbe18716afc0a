#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apply/run_observer.h"
#include "apply/walk.h"
#include "base/error.h"
#include "base/output.h"
#include "kml/base.h"
#include "server/db.h"
#include "store/location_srid.h"

namespace kavrel {

// The notices a run writes on standard error, through the run's output: what the operator should
// know of the file or the server, though the run goes on.

/// Most map tools wrap everything in one Document; only the root's Folders
/// are walked (unless `rootDocuments`), so says why such a file changes
/// nothing: when the root holds Documents and no Folder.
void explainUnwalkedDocuments(bool rootDocuments, const kml::Kml& kml, RunOutput& out);

/// A file whose walk finds no region applies nothing; most exports name no
/// folder with "RNO", so says why instead of ending in silence. Silent when
/// the walk finds a region, or when explainUnwalkedDocuments spoke.
void explainNoRegion(bool rootDocuments, const kml::Kml& kml, RunOutput& out);

/// How this server's statements read the access points' locations; says
/// when MySQL cannot use the column's spatial index.
Result<LocationSql> readLocationSql(Connection& db, RunOutput& out);

/// A dry run on a cluster holds no run lock: says that a run started
/// meanwhile could change what it reads.
void noticeDryRunHoldsNoClusterLock(RunOutput& out);

/// Collects the names of the placemarks by the id of their tag: the
/// placemarks the server finds of the same name share one tag, so each of
/// them carries the access points of all the others.
class SharedPlacemarkTags final : public RunObserver {
 public:
  void tagTouched(std::int64_t id, const std::string& name, TagKind kind) override;
  void placemarkApplied(const PlacemarkOutcome& /*outcome*/) override {}

  /// Says which placemarks share a tag, a line per tag, in the order of
  /// the tags' ids as a real run gives them: a dry run's new tags (-1, -2,
  /// ...) after the existing ones, in the order it met them.
  void tell(RunOutput& out) const;

 private:
  std::map<std::int64_t, std::vector<std::string>> namesPerTag_;
};

}  // namespace kavrel
