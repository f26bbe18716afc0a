#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "cluster/cluster.h"

namespace kavrel {

/// What stands in the database while the walk goes on: how many placemarks
/// were committed, the last of them, and the placemark being applied. The
/// lines that end a run early (a fatal failure, SIGINT, SIGTERM or SIGHUP) say it,
/// so the operator knows what a broken-off run left behind.
///
/// Every change rebuilds the text a signal handler writes, so the handler
/// only copies prepared bytes with write(2).
class RunStanding {
 public:
  /// The walk begins; from now on an early end says what stands. In a dry
  /// run nothing is ever committed.
  void walkStarted(bool dryRun);
  /// The placemark `shownName` (already escaped for the console) is being
  /// applied; nothing of it is committed yet.
  void placemarkStarted(const std::string& shownName);
  /// Its COMMIT is on its way to the server.
  void committing();
  /// Its COMMIT succeeded (in a dry run, its reads and counts did).
  void placemarkCommitted();

  /// The line (with its line feed) that follows the fatal line, or ""
  /// before the walk began.
  std::string afterFailure() const;

  /// Whether a placemark's COMMIT is on its way to the server now (never in
  /// a dry run, which commits nothing).
  bool inCommit() const { return walking_ && committing_ && !dryRun_; }

  /// The text a signal handler writes after "kavrel: interrupted by SIGxxx".
  std::string afterSignal() const;

  std::size_t committed() const { return committed_; }

 private:
  std::string committedPart() const;
  void publish() const;

  bool walking_ = false;
  bool dryRun_ = false;
  bool committing_ = false;
  std::size_t committed_ = 0;
  std::string lastCommitted_;
  std::string current_;
};

/// Installs the handlers of SIGINT, SIGTERM and SIGHUP (the terminal or the
/// ssh session went away; left ignored when the run was started with it
/// ignored, as nohup does): they erase `out`'s status
/// line, write on standard error and into its run log which placemark was
/// interrupted and how many are committed (as `standing` says at that
/// moment), then end the process by the same signal with its default
/// action (status 128 + n in a shell). The handlers only write prepared
/// bytes; the server rolls back the open transaction when the connection
/// drops. Both objects must outlive the handlers: stopInterruptOutput()
/// lets go of them.
void installInterruptHandlers(const RunStanding& standing, const RunOutput& out);

/// From now on the handlers write on standard error only, and erase no
/// status line: the run log is about to be closed (its number may be
/// reused), or the run's output is going away.
void stopInterruptOutput();

/// The advice that closes the message of a run ending on `err`, or "":
/// the one place that words what to do after a failure. It is chosen from
/// what the error is (its kind and outcome), where the run stood, and the
/// cluster whose run lock the run holds (`lockedCluster`, kNone on a single
/// server and in a run that holds no such lock): a connection lost during
/// a COMMIT leaves the outcome unknown; on a cluster, a lost connection
/// leaves the lock row to its lease and the run may go on elsewhere.
std::string adviceAfter(const Error& err, const RunStanding& standing, ClusterKind lockedCluster);

/// Writes the lines that end a run on `err`: "Error [<message>]" on the
/// console (unless the failure printed its own console text), then the
/// time-stamped message on standard error and in the run log, followed,
/// once the walk began, by what the run committed. The message ends with
/// adviceAfter(). Ending the run is the caller's.
void writeFatalLines(RunOutput& out, const RunStanding& standing, const Error& err,
                     ClusterKind lockedCluster = ClusterKind::kNone);

}  // namespace kavrel
