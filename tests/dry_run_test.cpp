// The client-side account of a dry run: what each placemark's statements
// would count, from the server's rows and the run's earlier placemarks.
#include "apply/dry_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace kavrel {
namespace {

// Tags: region R, area A, placemarks P and Q, an earlier region tag O.
constexpr std::int64_t R = 1, A = 2, P = 3, Q = 4, O = 5;
constexpr Removal kRegion = Removal::kRegionTags, kArea = Removal::kAreaTags,
                  kOwn = Removal::kOwnTag;

struct Step {
  std::vector<std::int64_t> inside;
  /// The server's rows as the dry run reads them, with their pattern.
  std::vector<ReadAssignment> server;
  /// The first removal that takes each tag the run added (none: no removal).
  std::map<std::int64_t, std::optional<Removal>> addedRemovals;
  PlacemarkTags tags;
  std::array<std::int64_t, 6> counts;
};

struct Case {
  const char* name;
  bool uniquePairs;
  std::vector<Step> steps;
};

TEST(AssignmentDeltaTest, CountsWhatTheStatementsWould) {
  const Case cases[] = {
      {"an access point in two placemarks of one area",
       true,
       {{{10, 11}, {}, {}, {R, A, P}, {0, 0, 0, 2, 2, 2}},
        // The second removes the region and area tags the first added (and
        // not the first's own tag), then adds its own.
        {{11, 12},
         {},
         {{R, kRegion}, {A, kArea}, {P, std::nullopt}},
         {R, A, Q},
         {1, 1, 0, 2, 2, 2}}}},
      {"a placemark named like its area", true, {{{10}, {}, {}, {R, A, A}, {0, 0, 0, 1, 1, 0}}}},
      {"a server row removed once is not removed again",
       true,
       {{{10}, {{{O, 10}, 0}}, {}, {R, A, P}, {1, 0, 0, 1, 1, 1}},
        {{10},
         {{{O, 10}, 0}},
         {{R, kRegion}, {A, kArea}, {P, kOwn}},
         {R, A, P},
         {1, 1, 1, 1, 1, 1}}}},
      {"a region tag whose stored name the patterns do not match is kept and not added twice",
       true,
       {{{10, 11}, {{{R, 10}, -1}}, {}, {R, A, P}, {0, 0, 0, 1, 2, 2}}}},
      {"a server row of a tag assigned again is removed, then added",
       true,
       {{{10}, {{{A, 10}, 1}}, {}, {R, A, P}, {0, 1, 0, 1, 1, 1}}}},
      {"without a unique key every assignment is a row, and a removal takes them all",
       false,
       {{{10}, {{{R, 10}, 0}, {{R, 10}, 0}}, {}, {R, A, A}, {2, 0, 0, 1, 1, 1}},
        {{10},
         {{{R, 10}, 0}, {{R, 10}, 0}},
         {{R, kRegion}, {A, kArea}},
         {R, A, P},
         {1, 2, 0, 1, 1, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssignmentDelta delta(c.uniquePairs);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("placemark " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      std::vector<std::int64_t> added = delta.addedTagsOn(step.inside);
      for (std::int64_t tag : added) {
        EXPECT_EQ(step.addedRemovals.count(tag), 1u) << "removal of tag " << tag << " not given";
      }
      std::map<std::int64_t, Removal> removals;
      for (const auto& [tag, removal] : step.addedRemovals) {
        if (removal) {
          removals[tag] = *removal;
        }
      }
      PredictedChange change = delta.apply(step.inside, step.server, removals, step.tags);
      EXPECT_EQ(change.counts.inStatementOrder(), step.counts);
      std::int64_t removed = 0;
      for (const auto& [tag, count] : change.removedPerTag) {
        removed += count;
      }
      EXPECT_EQ(removed, step.counts[0] + step.counts[1] + step.counts[2]);
    }
  }
}

// What the report shows: the server's pairs less those removed, plus those
// added.
TEST(AssignmentDeltaTest, AppliedPairs) {
  AssignmentDelta delta(true);
  delta.apply({10, 11}, {{{O, 10}, 0}}, {}, {R, A, P});
  std::vector<Assignment> pairs = delta.applied({{O, 10}, {O, 12}, {Q, 11}});
  std::sort(pairs.begin(), pairs.end(), [](const Assignment& a, const Assignment& b) {
    return std::pair(a.tagId, a.accessPoint) < std::pair(b.tagId, b.accessPoint);
  });
  const std::vector<Assignment> expected{{R, 10}, {R, 11}, {A, 10}, {A, 11},
                                         {P, 10}, {P, 11}, {Q, 11}, {O, 12}};
  EXPECT_EQ(pairs, expected);
}

// A read's pattern index names the removal it belongs to; a row read only
// for its tag (-1) and an index past the three belong to none.
TEST(AssignmentDeltaTest, RemovalOfAPatternIndex) {
  const std::pair<int, std::optional<Removal>> cases[] = {
      {-1, std::nullopt}, {0, kRegion}, {1, kArea}, {2, kOwn}, {3, std::nullopt}};
  for (const auto& [index, removal] : cases) {
    SCOPED_TRACE(index);
    EXPECT_EQ(removalAt(index), removal);
  }
}

TEST(AssignmentDeltaTest, NewTagsShowAsNew) {
  EXPECT_EQ(shownTagId(-3), "(new)");
  EXPECT_EQ(shownTagId(42), "42");
}

}  // namespace
}  // namespace kavrel
