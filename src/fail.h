#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "error.h"

namespace kavrel {

/// What stands in the database while the walk goes on: how many placemarks
/// were committed, the last of them, and the placemark being applied. The
/// lines that end a run early (a fatal failure, SIGINT or SIGTERM) say it,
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

/// The run's standing, kept by the walk and read by the fatal path.
inline RunStanding runStanding;

/// Installs the handlers of SIGINT and SIGTERM: they erase the progress
/// line, write on standard error and into the run log which placemark was
/// interrupted and how many are committed, then end the process by the
/// same signal with its default action (status 128 + n in a shell). The
/// handlers only write prepared bytes; the server rolls back the open
/// transaction when the connection drops.
void installInterruptHandlers();

/// From now on the handlers write on standard error only: the run log is
/// about to be closed, and its number may be reused.
void stopInterruptLog();

/// The one way a fatal error ends the run. Without an error it returns at
/// once. With one it prints "Error [<message>]" to standard output, then
/// the time-stamped message to standard error, and ends the process with
/// status 1 at once: nothing is closed, so the run log keeps every line
/// written before and is not synced. Once the walk began, standard error
/// and the run log end with what the run committed.
void failOnFailure(const std::optional<Error>& err);

/// Sets what the fatal path does, once, after its lines are written and
/// before the process ends (the run's release of a lock row that would
/// otherwise outlive it); an empty function clears it. It must not end the
/// process itself.
void setFatalCleanup(std::function<void()> cleanup);

/// Sets a sentence that failOnFailure adds to the message of an error that
/// lost the connection to the server (ErrorKind::kLostConnection) unless
/// the message says already what to do; empty: nothing is added.
void setLostConnectionNote(std::string note);

/// The second half of failOnFailure alone: the time-stamped message on
/// standard error, then status 1. For failures that have already printed
/// their own console text.
[[noreturn]] void exitWithFatalLine(const Error& err);

}  // namespace kavrel
