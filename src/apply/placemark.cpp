#include "apply/placemark.h"

#include <utility>

#include "apply/boundary.h"
#include "apply/run_mode.h"
#include "apply/run_observer.h"
#include "base/output.h"
#include "base/text.h"
#include "geo/geometry.h"

namespace kavrel {
namespace {

Result<std::string> applyPlacemark(RunContext& run, const PlacemarkNames& names,
                                   std::int64_t areaTag, std::int64_t regionTag,
                                   const kml::Placemark& placemark) {
  Connection& db = run.db;
  const char* pm = names.shownPlacemark.c_str();
  run.standing.placemarkStarted(names.shownPlacemark);
  run.out.console("\nPlacemark: %s\n", pm);
  run.out.log("\nPlacemark: %s\n", pm);

  auto [placemarkTag, err] = run.mode.tagFor(run, names.placemark);
  run.out.log("%s - Created area tag: %s with id %s\n", names.shownArea.c_str(), pm,
              shownTagId(placemarkTag).c_str());
  if (err) {
    return {"", err};
  }
  run.observers.tagTouched(placemarkTag, names.placemark, TagKind::kPlacemark);

  auto [boundaryName, boundaryErr] = buildBoundaryForPlacemark(
      db, run.out, placemark, {run.options.multiGeometry, run.maxPacketBytes});
  if (boundaryErr) {
    return {"", boundaryErr};
  }
  run.out.console("Boundary %s\n", shownName(boundaryName).c_str());

  if (auto changeErr = run.mode.changePlacemark(
          run, {names, boundaryName, {regionTag, areaTag, placemarkTag}})) {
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

Result<std::string> applyPlacemarks(RunContext& run, std::string_view areaName,
                                    std::int64_t areaTag, std::string_view regionName,
                                    std::int64_t regionTag,
                                    const std::vector<kml::Placemark>& placemarks) {
  std::string boundaryName;
  for (const kml::Placemark& placemark : placemarks) {
    PlacemarkNames names{placemark.Name,          std::string(areaName),
                         std::string(regionName), shownName(placemark.Name),
                         shownName(areaName),     shownName(regionName)};
    auto [applied, err] = applyPlacemark(run, names, areaTag, regionTag, placemark);
    if (err) {
      return {"", err};
    }
    boundaryName = std::move(applied);
  }
  return {boundaryName, std::nullopt};
}

}  // namespace kavrel
