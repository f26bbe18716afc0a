#include "placemark.h"

#include <tuple>

#include "boundary.h"
#include "fail.h"
#include "output.h"
#include "tag.h"

namespace kavrel {
namespace {

struct Names {
  const std::string& placeMark;
  std::string anoName;
  std::string rnoName;
};

std::int64_t removeTags(Connection& db, const std::string& boundaryName, std::string_view pattern) {
  auto [countRemoved, err] = RemoveNamedTagsFromLocksInGeometry(db, boundaryName, pattern);
  failOnFailure(err);
  return countRemoved;
}

void removeEarlierTags(Connection& db, const Names& names, const std::string& boundaryName) {
  const char* pm = names.placeMark.c_str();
  std::int64_t removed = removeTags(db, boundaryName, "%RNO%");
  logFile.print("%s) %s - Previously assigned RNO tags removed = %lld\n", pm,
                names.anoName.c_str(), asPrintable(removed));
  removed = removeTags(db, boundaryName, "%ANO%");
  logFile.print("%s) %s - Previously assigned ANO tags removed = %lld\n", pm,
                names.anoName.c_str(), asPrintable(removed));
  // The placemark's own tag goes by its exact name: "_" and "%" in a name
  // are not wildcards here.
  removed = removeTags(db, boundaryName, likeExactly(names.placeMark));
  logFile.print("%s) %s - Previously assigned area tags removed = %lld\n", pm, pm,
                asPrintable(removed));
}

// A failed assignment still reports its two lines, with -1, and then ends
// the run: going on would leave access points stripped of their tags.
void assignCurrentTags(Connection& db, const Names& names, const std::string& boundaryName,
                       std::int64_t rnoTagId, std::int64_t anoTagId, std::int64_t areaTagId) {
  const char* pm = names.placeMark.c_str();
  auto [rnoCount, rnoErr] = TagLocksInGeometry(db, boundaryName, rnoTagId);
  logFile.print("%s) %s - Tagged with RNO [%lld] = %lld\n", pm, names.rnoName.c_str(),
                asPrintable(rnoTagId), asPrintable(rnoCount));
  console("%s) Locks tagged with region %lld\n", pm, asPrintable(rnoCount));
  failOnFailure(rnoErr);

  auto [anoCount, anoErr] = TagLocksInGeometry(db, boundaryName, anoTagId);
  console("%s) Locks tagged with region %lld\n", pm, asPrintable(anoCount));
  logFile.print("%s) %s - Tagged with ANO [%lld] = %lld\n", pm, names.anoName.c_str(),
                asPrintable(anoTagId), asPrintable(anoCount));
  failOnFailure(anoErr);

  auto [areaCount, areaErr] = TagLocksInGeometry(db, boundaryName, areaTagId);
  console("%s) Locks tagged with area %lld\n", pm, asPrintable(areaCount));
  logFile.print("%s) %s - Tagged with ANO [%lld] = %lld\n", pm, pm, asPrintable(areaTagId),
                asPrintable(areaCount));
  failOnFailure(areaErr);
}

std::string applyPlacemark(Connection& db, const Names& names, std::int64_t anoTagId,
                           std::int64_t rnoTagId, const kml::Placemark& placemark) {
  const char* pm = names.placeMark.c_str();
  console("\nPlacemark: %s\n", pm);
  logFile.print("\nPlacemark: %s\n", pm);

  auto [areaTagId, err] = GetOrCreateTag(db, names.placeMark, userId);
  logFile.print("%s - Created area tag: %s with id %lld\n", names.anoName.c_str(), pm,
                asPrintable(areaTagId));
  failOnFailure(err);

  auto [boundaryName, boundaryErr] = buildBoundaryForPlacemark(db, placemark);
  std::ignore = boundaryErr;  // always empty: its failures end the run inside
  console("Boundary %s\n", boundaryName.c_str());

  // A run that ends between here and the commit is rolled back by the
  // server when the connection drops.
  failOnFailure(db.run("START TRANSACTION"));
  removeEarlierTags(db, names, boundaryName);
  assignCurrentTags(db, names, boundaryName, rnoTagId, anoTagId, areaTagId);
  failOnFailure(db.run("COMMIT"));
  return boundaryName;
}

}  // namespace

std::string handlePlacemark(Connection& db, std::string_view anoName, std::int64_t anoTagId,
                            std::string_view rnoName, std::int64_t rnoTagId,
                            const std::vector<kml::Placemark>& placemarks) {
  std::string boundaryName;
  for (const kml::Placemark& placemark : placemarks) {
    Names names{placemark.Name, std::string(anoName), std::string(rnoName)};
    boundaryName = applyPlacemark(db, names, anoTagId, rnoTagId, placemark);
  }
  return boundaryName;
}

}  // namespace kavrel
