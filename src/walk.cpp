#include "walk.h"

#include <string>

#include "dry_run.h"
#include "fail.h"
#include "ledger.h"
#include "output.h"
#include "placemark.h"
#include "tag.h"
#include "text.h"

namespace kavrel {
namespace {

bool contains(std::string_view name, std::string_view marker) {
  return name.find(marker) != std::string_view::npos;
}

}  // namespace

void findRNO(RunContext& run, const std::vector<kml::GroupStructure>& folders) {
  for (const kml::GroupStructure& group : folders) {
    if (!contains(group.Name, "RNO")) {
      findRNO(run, group.Folders);
      findRNO(run, group.Documents);
      continue;
    }
    const std::string shown = shownName(group.Name);
    const char* name = shown.c_str();
    console("\nRegion: %s\n", name);
    auto [rnoTagId, err] = tagForRun(run, group.Name);
    failOnFailure(err);
    if (run.ledger != nullptr) {
      run.ledger->touch(rnoTagId, group.Name, TagKind::kRegion);
    }
    logFile.print("\nRegion: `%s`\n", name);
    logFile.print("%s - Created RNO tag: %s with id %s\n", name, name,
                  shownTagId(rnoTagId).c_str());
    findAno(run, group.Name, rnoTagId, group.Folders);
    findAno(run, group.Name, rnoTagId, group.Documents);
  }
}

void findAno(RunContext& run, std::string_view rno, std::int64_t rnoTagId,
             const std::vector<kml::GroupStructure>& folders) {
  for (const kml::GroupStructure& group : folders) {
    if (!contains(group.Name, "ANO")) {
      findAno(run, rno, rnoTagId, group.Folders);
      findAno(run, rno, rnoTagId, group.Documents);
      continue;
    }
    const std::string shown = shownName(group.Name);
    const char* name = shown.c_str();
    console("\tArea: %s\n", name);
    auto [anoTagId, err] = tagForRun(run, group.Name);
    logFile.print("%s - Created ANO tag: %s with id %s\n", name, name,
                  shownTagId(anoTagId).c_str());
    failOnFailure(err);
    if (run.ledger != nullptr) {
      run.ledger->touch(anoTagId, group.Name, TagKind::kArea);
    }
    drillDownPlacemark(run, group.Name, anoTagId, rno, rnoTagId, group);
  }
}

void drillDownPlacemark(RunContext& run, std::string_view anoName, std::int64_t anoTagId,
                        std::string_view rnoName, std::int64_t rnoTagId,
                        const kml::GroupStructure& node) {
  if (!node.Placemarks.empty()) {
    handlePlacemark(run, anoName, anoTagId, rnoName, rnoTagId, node.Placemarks);
    return;
  }
  for (const kml::GroupStructure& group : node.Folders) {
    drillDownPlacemark(run, anoName, anoTagId, rnoName, rnoTagId, group);
  }
  for (const kml::GroupStructure& group : node.Documents) {
    drillDownPlacemark(run, anoName, anoTagId, rnoName, rnoTagId, group);
  }
}

namespace {

std::size_t countBelowArea(const kml::GroupStructure& node) {
  if (!node.Placemarks.empty()) {
    return node.Placemarks.size();
  }
  std::size_t n = 0;
  for (const kml::GroupStructure& group : node.Folders) {
    n += countBelowArea(group);
  }
  for (const kml::GroupStructure& group : node.Documents) {
    n += countBelowArea(group);
  }
  return n;
}

std::size_t countInRegion(const std::vector<kml::GroupStructure>& groups) {
  std::size_t n = 0;
  for (const kml::GroupStructure& group : groups) {
    n += contains(group.Name, "ANO")
             ? countBelowArea(group)
             : countInRegion(group.Folders) + countInRegion(group.Documents);
  }
  return n;
}

}  // namespace

std::size_t countWalkedPlacemarks(const std::vector<kml::GroupStructure>& folders) {
  std::size_t n = 0;
  for (const kml::GroupStructure& group : folders) {
    n += contains(group.Name, "RNO")
             ? countInRegion(group.Folders) + countInRegion(group.Documents)
             : countWalkedPlacemarks(group.Folders) + countWalkedPlacemarks(group.Documents);
  }
  return n;
}

bool holdsRegion(const std::vector<kml::GroupStructure>& folders) {
  for (const kml::GroupStructure& group : folders) {
    if (contains(group.Name, "RNO") || holdsRegion(group.Folders) || holdsRegion(group.Documents)) {
      return true;
    }
  }
  return false;
}

}  // namespace kavrel
