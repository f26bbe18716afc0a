#pragma once

#include <functional>
#include <optional>
#include <string>

#include "error.h"

namespace kavrel {

/// The one way a fatal error ends the run. Without an error it returns at
/// once. With one it prints "Error [<message>]" to standard output, then
/// the time-stamped message to standard error, and ends the process with
/// status 1 at once: nothing is closed, so the run log keeps every line
/// written before and is not synced.
void failOnFailure(const std::optional<Error>& err);

/// Sets what the fatal path does, once, after its lines are written and
/// before the process ends (the run's release of a lock row that would
/// otherwise outlive it); an empty function clears it. It must not end the
/// process itself.
void setFatalCleanup(std::function<void()> cleanup);

/// Sets a sentence that failOnFailure adds to the message of an error that
/// lost the connection to the server (client errors 2006 and 2013) unless
/// the message says already what to do; empty: nothing is added.
void setLostConnectionNote(std::string note);

/// The second half of failOnFailure alone: the time-stamped message on
/// standard error, then status 1. For failures that have already printed
/// their own console text.
[[noreturn]] void exitWithFatalLine(const Error& err);

}  // namespace kavrel
