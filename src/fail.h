#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "error.h"
#include "output.h"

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

  /// The line (with its line feed) that follows the fatal line for `err`,
  /// or "" before the walk began. A connection lost during a COMMIT leaves
  /// that placemark's outcome unknown, and the line says so.
  std::string afterFailure(const Error& err) const;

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

/// Writes the lines that end a run on `err`: "Error [<message>]" on the
/// console (unless the failure printed its own console text), then the
/// time-stamped message on standard error and in the run log, followed,
/// once the walk began, by what the run committed. `lostConnectionNote` is
/// added to the message of an error that lost the connection to the server
/// unless the message says already what to do; empty: nothing is added.
/// Ending the run is the caller's.
void writeFatalLines(RunOutput& out, const RunStanding& standing, const Error& err,
                     const std::string& lostConnectionNote = "");

}  // namespace kavrel
