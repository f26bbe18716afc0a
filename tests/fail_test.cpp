// What the lines that end a run early say stands, in each state of the
// walk: before it, between placemarks, inside one, during its COMMIT; and
// the advice that closes the message of a failed run.
#include "apply/fail.h"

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
       kServerLost, "kavrel: the run stopped early; 3 placemarks committed, the last \"P3\".\n",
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
    EXPECT_EQ(standing.afterFailure(), c.afterFailure);
    EXPECT_EQ(standing.afterSignal(), c.afterSignal);
  }
}

// The advice comes from what the error is, where the run stood and the
// cluster whose lock the run holds; the message's own words play no part.
TEST(AdviceAfter, FollowsTheErrorTheStandingAndTheCluster) {
  const std::string unknownOutcome =
      ". Running the file again is safe: it applies every placemark afresh";
  const std::string lockLeft =
      "; this run's lock on the cluster stays until its lease of 10 minutes has passed: give "
      "-break-run-lock to run again at once.";
  const std::string notWritten =
      ". Running the file again is safe; if the server is down, run it against another node of "
      "the cluster";
  const std::string lostOnCluster =
      ". Running the file again is safe: each placemark is written whole or not at all, and the "
      "last one's outcome is unknown; run it against another node if this one is down, with "
      "-break-run-lock if this run's lock is still held.";
  auto walking = [](RunStanding& s) {
    s.walkStarted(false);
    s.placemarkStarted("P1");
  };
  auto inCommit = [](RunStanding& s) {
    s.walkStarted(false);
    s.placemarkStarted("P1");
    s.committing();
  };
  auto dryInCommit = [](RunStanding& s) {
    s.walkStarted(true);
    s.placemarkStarted("P1");
    s.committing();
  };
  struct Case {
    std::string name;
    unsigned int code;
    Outcome outcome;
    std::function<void(RunStanding&)> steps;
    ClusterKind cluster;
    std::string advice;
  };
  const Case kCases[] = {
      {"COMMIT unanswered, single server", kServerLost, Outcome::kUnknown, walking,
       ClusterKind::kNone, unknownOutcome + "."},
      {"COMMIT unanswered, Galera", kServerLost, Outcome::kUnknown, walking, ClusterKind::kGalera,
       unknownOutcome + lockLeft},
      {"lost during a COMMIT the error does not mark", kServerLost, Outcome::kUnstated, inCommit,
       ClusterKind::kNone, unknownOutcome + "."},
      {"a dry run commits nothing", kServerLost, Outcome::kUnstated, dryInCommit,
       ClusterKind::kNone, ""},
      {"placemark not written, Group Replication", kServerLost, Outcome::kNotWritten, walking,
       ClusterKind::kGroupReplication, notWritten + lockLeft},
      {"placemark not written, single server", kServerLost, Outcome::kNotWritten, walking,
       ClusterKind::kNone, ""},
      {"lost outside a placemark, Galera", kServerLost, Outcome::kUnstated, walking,
       ClusterKind::kGalera, lostOnCluster},
      {"lost before the walk, cluster", kServerLost, Outcome::kUnstated, [](RunStanding&) {},
       ClusterKind::kGalera, lostOnCluster},
      {"lost outside a placemark, single server", kServerLost, Outcome::kUnstated, walking,
       ClusterKind::kNone, ""},
      {"a COMMIT the server refused", 1180, Outcome::kUnstated, inCommit, ClusterKind::kGalera, ""},
      {"the words alone say nothing", 1062, Outcome::kUnstated, walking, ClusterKind::kGalera, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunStanding standing;
    c.steps(standing);
    // A message that already reads like advice gets it all the same.
    Error err{"Lost connection. Running the file again is safe", c.code};
    err.outcome = c.outcome;
    EXPECT_EQ(adviceAfter(err, standing, c.cluster), c.advice);
  }
}

}  // namespace
}  // namespace kavrel
