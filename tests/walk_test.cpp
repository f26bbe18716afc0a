// The map's rules for regions, areas and the groups that hold placemarks,
// walked without a database: what is found, in which order, and that the
// count of placemarks and the region test agree with the walk.
#include "apply/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kavrel {
namespace {

using kml::GroupStructure;

GroupStructure group(std::string name, std::vector<GroupStructure> folders = {},
                     std::vector<GroupStructure> documents = {},
                     std::vector<std::string> placemarks = {}) {
  GroupStructure g;
  g.Name = std::move(name);
  g.Folders = std::move(folders);
  g.Documents = std::move(documents);
  for (std::string& p : placemarks) {
    g.Placemarks.emplace_back().Name = std::move(p);
  }
  return g;
}

// Notes every event as a line: "R name", "A name", "P name name ...".
class Recorder final : public WalkVisitor {
 public:
  std::optional<Error> region(const GroupStructure& g) override { return note("R " + g.Name); }
  std::optional<Error> area(const GroupStructure& g) override { return note("A " + g.Name); }
  std::optional<Error> placemarks(const std::vector<kml::Placemark>& found) override {
    std::string line = "P";
    for (const kml::Placemark& p : found) {
      line += " " + p.Name;
    }
    return note(line);
  }
  std::vector<std::string> events;
  std::string failAt;

 private:
  std::optional<Error> note(const std::string& line) {
    events.push_back(line);
    if (line == failAt) {
      return Error{"stop at " + line};
    }
    return std::nullopt;
  }
};

TEST(Walk, FindsRegionsAreasAndPlacemarksByTheMapsRules) {
  struct Case {
    std::string name;
    std::vector<GroupStructure> tree;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"region, area, placemarks; folders before documents",
       {group("North RNO", {group("Old ANO", {}, {}, {"a", "b"})},
              {group("New ANO", {}, {}, {"c"})})},
       {"R North RNO", "A Old ANO", "P a b", "A New ANO", "P c"}},
      {"a region's name is tested in capitals, at any depth outside regions",
       {group("north rno", {group("x ANO", {}, {}, {"lost"})}),
        group("Plain", {}, {group("Deep RNO", {group("y ANO", {}, {}, {"p"})})})},
       {"R Deep RNO", "A y ANO", "P p"}},
      {"inside a region, RNO makes no new region and non-areas are searched",
       {group("R RNO", {group("Inner RNO", {group("Z ANO", {}, {}, {"z"})}),
                        group("Loose", {}, {}, {"not in an area"})})},
       {"R R RNO", "A Z ANO", "P z"}},
      {"below an area names are not tested; a group with placemarks ends the descent",
       {group("R RNO",
              {group("A ANO", {group("B ANO", {group("deeper", {}, {}, {"never"})}, {}, {"b"}),
                               group("C", {}, {group("D", {}, {}, {"d"})})})})},
       {"R R RNO", "A A ANO", "P b", "P d"}},
      {"an area outside any region is no area", {group("A ANO", {}, {}, {"x"})}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    EXPECT_FALSE(walkMap(c.tree, recorder));
    EXPECT_EQ(recorder.events, c.events);
    std::size_t placemarks = 0;
    bool region = false;
    for (const std::string& event : c.events) {
      region = region || event.starts_with("R ");
      if (event.starts_with("P")) {
        placemarks += static_cast<std::size_t>(std::count(event.begin(), event.end(), ' '));
      }
    }
    EXPECT_EQ(countWalkedPlacemarks(c.tree), placemarks);
    EXPECT_EQ(holdsRegion(c.tree), region);
  }
}

TEST(Walk, StopsAtTheFirstFailure) {
  const std::vector<GroupStructure> tree = {
      group("R RNO", {group("A ANO", {}, {}, {"a"}), group("B ANO", {}, {}, {"b"})}),
      group("S RNO", {group("C ANO", {}, {}, {"c"})})};
  Recorder recorder;
  recorder.failAt = "A B ANO";
  auto err = walkMap(tree, recorder);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "stop at A B ANO");
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"R R RNO", "A A ANO", "P a", "A B ANO"}));
}

// The groups a file's walk starts at: the root's Documents count for the
// group total, the placemark count and the region test only when asked
// for, and after the Folders.
TEST(Walk, WalkedGroupsTakeRootDocumentsOnlyWhenAsked) {
  kml::Kml file;
  file.Folders = {group("Other"), group("Plain", {group("A ANO", {}, {}, {"a"})})};
  file.Documents = {group("R RNO", {group("B ANO", {}, {}, {"b", "c"})})};
  struct Case {
    bool rootDocuments;
    std::size_t groups;
    std::size_t placemarks;
    bool region;
  };
  const Case cases[] = {{false, 2, 0, false}, {true, 3, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rootDocuments ? "with root Documents" : "without root Documents");
    const WalkedGroups walked(file, c.rootDocuments);
    EXPECT_EQ(walked.size(), c.groups);
    EXPECT_EQ(countWalkedPlacemarks(walked), c.placemarks);
    EXPECT_EQ(holdsRegion(walked), c.region);
    ASSERT_FALSE(walked.lists().empty());
    EXPECT_EQ(walked.lists().front(), &file.Folders);
  }
}

}  // namespace
}  // namespace kavrel
