#include "apply/walk.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "apply/placemark.h"
#include "apply/run_mode.h"
#include "base/output.h"
#include "base/text.h"
#include "store/tag.h"

namespace kavrel {
namespace {

bool contains(std::string_view name, std::string_view marker) {
  return name.find(marker) != std::string_view::npos;
}

bool isRegion(const kml::GroupStructure& group) { return contains(group.Name, kRegionMarker); }
bool isArea(const kml::GroupStructure& group) { return contains(group.Name, kAreaMarker); }

std::optional<Error> walkBelowArea(const kml::GroupStructure& node, WalkVisitor& visitor) {
  if (!node.Placemarks.empty()) {
    return visitor.placemarks(node.Placemarks);
  }
  for (const auto* groups : {&node.Folders, &node.Documents}) {
    for (const kml::GroupStructure& group : *groups) {
      if (auto err = walkBelowArea(group, visitor)) {
        return err;
      }
    }
  }
  return std::nullopt;
}

std::optional<Error> walkRegion(const std::vector<kml::GroupStructure>& groups,
                                WalkVisitor& visitor) {
  for (const kml::GroupStructure& group : groups) {
    std::optional<Error> err;
    if (isArea(group)) {
      err = visitor.area(group);
      if (!err) {
        err = walkBelowArea(group, visitor);
      }
    } else {
      err = walkRegion(group.Folders, visitor);
      if (!err) {
        err = walkRegion(group.Documents, visitor);
      }
    }
    if (err) {
      return err;
    }
  }
  return std::nullopt;
}

// Gets or creates the tags of regions and areas and hands placemarks on.
class ApplyingVisitor final : public WalkVisitor {
 public:
  explicit ApplyingVisitor(RunContext& run) : run_(run) {}

  std::optional<Error> region(const kml::GroupStructure& group) override {
    const std::string shown = shownName(group.Name);
    const char* name = shown.c_str();
    run_.out.console("\nRegion: %s\n", name);
    auto [tagId, err] = run_.mode.tagFor(run_, group.Name);
    if (err) {
      return err;
    }
    run_.observers.tagTouched(tagId, group.Name, TagKind::kRegion);
    run_.out.log("\nRegion: `%s`\n", name);
    run_.out.log("%s - Created RNO tag: %s with id %s\n", name, name, shownTagId(tagId).c_str());
    regionName_ = group.Name;
    regionTag_ = tagId;
    return std::nullopt;
  }

  std::optional<Error> area(const kml::GroupStructure& group) override {
    const std::string shown = shownName(group.Name);
    const char* name = shown.c_str();
    run_.out.console("\tArea: %s\n", name);
    auto [tagId, err] = run_.mode.tagFor(run_, group.Name);
    run_.out.log("%s - Created ANO tag: %s with id %s\n", name, name, shownTagId(tagId).c_str());
    if (err) {
      return err;
    }
    run_.observers.tagTouched(tagId, group.Name, TagKind::kArea);
    areaName_ = group.Name;
    areaTag_ = tagId;
    return std::nullopt;
  }

  std::optional<Error> placemarks(const std::vector<kml::Placemark>& placemarks) override {
    return applyPlacemarks(run_, areaName_, areaTag_, regionName_, regionTag_, placemarks).err;
  }

 private:
  RunContext& run_;
  std::string regionName_;
  std::int64_t regionTag_ = 0;
  std::string areaName_;
  std::int64_t areaTag_ = 0;
};

// Counts what the walk would find, touching nothing.
class CountingVisitor final : public WalkVisitor {
 public:
  std::optional<Error> region(const kml::GroupStructure& /*group*/) override {
    ++regions;
    return std::nullopt;
  }
  std::optional<Error> area(const kml::GroupStructure& /*group*/) override { return std::nullopt; }
  std::optional<Error> placemarks(const std::vector<kml::Placemark>& found) override {
    placemarkCount += found.size();
    return std::nullopt;
  }
  std::size_t regions = 0;
  std::size_t placemarkCount = 0;
};

CountingVisitor counted(const std::vector<kml::GroupStructure>& groups) {
  CountingVisitor visitor;
  std::ignore = walkMap(groups, visitor);  // counting never fails
  return visitor;
}

}  // namespace

std::optional<Error> walkMap(const std::vector<kml::GroupStructure>& groups, WalkVisitor& visitor) {
  for (const kml::GroupStructure& group : groups) {
    std::optional<Error> err;
    if (isRegion(group)) {
      err = visitor.region(group);
      if (!err) {
        err = walkRegion(group.Folders, visitor);
      }
      if (!err) {
        err = walkRegion(group.Documents, visitor);
      }
    } else {
      err = walkMap(group.Folders, visitor);
      if (!err) {
        err = walkMap(group.Documents, visitor);
      }
    }
    if (err) {
      return err;
    }
  }
  return std::nullopt;
}

std::optional<Error> applyMap(RunContext& run, const std::vector<kml::GroupStructure>& groups) {
  ApplyingVisitor visitor(run);
  return walkMap(groups, visitor);
}

WalkedGroups::WalkedGroups(const kml::Kml& kml, bool rootDocuments) : lists_{&kml.Folders} {
  if (rootDocuments) {
    lists_.push_back(&kml.Documents);
  }
}

std::size_t WalkedGroups::size() const {
  std::size_t groups = 0;
  for (const auto* list : lists_) {
    groups += list->size();
  }
  return groups;
}

std::optional<Error> applyMap(RunContext& run, const WalkedGroups& walked) {
  for (const auto* list : walked.lists()) {
    if (auto err = applyMap(run, *list)) {
      return err;
    }
  }
  return std::nullopt;
}

std::size_t countWalkedPlacemarks(const WalkedGroups& walked) {
  std::size_t placemarks = 0;
  for (const auto* list : walked.lists()) {
    placemarks += countWalkedPlacemarks(*list);
  }
  return placemarks;
}

bool holdsRegion(const WalkedGroups& walked) {
  const auto& lists = walked.lists();
  return std::any_of(lists.begin(), lists.end(),
                     [](const auto* list) { return holdsRegion(*list); });
}

std::size_t countWalkedPlacemarks(const std::vector<kml::GroupStructure>& groups) {
  return counted(groups).placemarkCount;
}

bool holdsRegion(const std::vector<kml::GroupStructure>& groups) {
  return counted(groups).regions > 0;
}

}  // namespace kavrel
