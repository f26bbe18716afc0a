#include "walk.h"

#include <string>

#include "fail.h"
#include "output.h"
#include "placemark.h"
#include "tag.h"

namespace kavrel {
namespace {

bool contains(std::string_view name, std::string_view marker) {
  return name.find(marker) != std::string_view::npos;
}

}  // namespace

void findRNO(Connection& db, const std::vector<kml::GroupStructure>& folders) {
  for (const kml::GroupStructure& group : folders) {
    if (!contains(group.Name, "RNO")) {
      findRNO(db, group.Folders);
      findRNO(db, group.Documents);
      continue;
    }
    const char* name = group.Name.c_str();
    console("\nRegion: %s\n", name);
    auto [rnoTagId, err] = GetOrCreateTag(db, group.Name, userId);
    failOnFailure(err);
    logFile.print("\nRegion: `%s`\n", name);
    logFile.print("%s - Created RNO tag: %s with id %lld\n", name, name, asPrintable(rnoTagId));
    findAno(db, group.Name, rnoTagId, group.Folders);
    findAno(db, group.Name, rnoTagId, group.Documents);
  }
}

void findAno(Connection& db, std::string_view rno, std::int64_t rnoTagId,
             const std::vector<kml::GroupStructure>& folders) {
  for (const kml::GroupStructure& group : folders) {
    if (!contains(group.Name, "ANO")) {
      findAno(db, rno, rnoTagId, group.Folders);
      findAno(db, rno, rnoTagId, group.Documents);
      continue;
    }
    const char* name = group.Name.c_str();
    console("\tArea: %s\n", name);
    auto [anoTagId, err] = GetOrCreateTag(db, group.Name, userId);
    logFile.print("%s - Created ANO tag: %s with id %lld\n", name, name, asPrintable(anoTagId));
    failOnFailure(err);
    drillDownPlacemark(db, group.Name, anoTagId, rno, rnoTagId, group);
  }
}

void drillDownPlacemark(Connection& db, std::string_view anoName, std::int64_t anoTagId,
                        std::string_view rnoName, std::int64_t rnoTagId,
                        const kml::GroupStructure& node) {
  if (!node.Placemarks.empty()) {
    handlePlacemark(db, anoName, anoTagId, rnoName, rnoTagId, node.Placemarks);
    return;
  }
  for (const kml::GroupStructure& group : node.Folders) {
    drillDownPlacemark(db, anoName, anoTagId, rnoName, rnoTagId, group);
  }
  for (const kml::GroupStructure& group : node.Documents) {
    drillDownPlacemark(db, anoName, anoTagId, rnoName, rnoTagId, group);
  }
}

}  // namespace kavrel
