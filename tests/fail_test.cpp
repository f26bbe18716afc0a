// What the lines that end a run early say stands, in each state of the
// walk: before it, between placemarks, inside one, during its COMMIT.
#include "fail.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kavrel {
namespace {

constexpr unsigned int kServerLost = 2013;

TEST(RunStanding, SaysWhatWasCommittedAndWhatIsUnknown) {
  struct Case {
    std::string name;
    std::function<void(RunStanding&)> steps;
    unsigned int errorCode;
    std::string afterFailure;
    std::string afterSignal;
  };
  const Case kCases[] = {
      {"before the walk", [](RunStanding&) {}, 0, "",
       " before any placemark was applied; no "
       "placemark was committed.\n"},
      {"inside the first placemark",
       [](RunStanding& s) {
         s.walkStarted(false);
         s.placemarkStarted("P1");
       },
       1062, "kavrel: the run stopped early; no placemark was committed.\n",
       " while applying placemark \"P1\": the server rolls back its unfinished changes; no "
       "placemark was committed.\n"},
      {"between placemarks",
       [](RunStanding& s) {
         s.walkStarted(false);
         s.placemarkStarted("P1");
         s.committing();
         s.placemarkCommitted();
       },
       kServerLost, "kavrel: the run stopped early; 1 placemark committed, the last \"P1\".\n",
       "; 1 placemark committed, the last \"P1\".\n"},
      {"connection lost during a COMMIT",
       [](RunStanding& s) {
         s.walkStarted(false);
         for (const char* name : {"P1", "P2", "P3"}) {
           s.placemarkStarted(name);
           s.committing();
           s.placemarkCommitted();
         }
         s.placemarkStarted("P4");
         s.committing();
       },
       kServerLost,
       "kavrel: the run stopped early; 3 placemarks committed, the last \"P3\". The connection "
       "was lost during the COMMIT of placemark \"P4\": whether its changes stand is unknown. "
       "Running the file again is safe.\n",
       " during the COMMIT of placemark \"P4\": whether its changes stand is unknown; running "
       "the file again is safe; 3 placemarks committed, the last \"P3\".\n"},
      {"a COMMIT the server refused",
       [](RunStanding& s) {
         s.walkStarted(false);
         s.placemarkStarted("P1");
         s.committing();
       },
       1180, "kavrel: the run stopped early; no placemark was committed.\n",
       " during the COMMIT of placemark \"P1\": whether its changes stand is unknown; running "
       "the file again is safe; no placemark was committed.\n"},
      {"dry run",
       [](RunStanding& s) {
         s.walkStarted(true);
         s.placemarkStarted("P1");
         s.placemarkCommitted();
         s.placemarkStarted("P2");
       },
       kServerLost,
       "kavrel: the run stopped early; dry run: nothing was written to the database.\n",
       " while applying placemark \"P2\": the server rolls back its unfinished changes; dry "
       "run: nothing was written to the database.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunStanding standing;
    c.steps(standing);
    EXPECT_EQ(standing.afterFailure(Error{"x", c.errorCode}), c.afterFailure);
    EXPECT_EQ(standing.afterSignal(), c.afterSignal);
  }
}

}  // namespace
}  // namespace kavrel
