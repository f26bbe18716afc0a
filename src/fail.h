#pragma once

#include <optional>

#include "error.h"

namespace kavrel {

/// The one way a fatal error ends the run. Without an error it returns at
/// once. With one it prints "Error [<message>]" to standard output, then
/// the time-stamped message to standard error, and ends the process with
/// status 1 at once: nothing is closed, so the run log keeps every line
/// written before and is not synced.
void failOnFailure(const std::optional<Error>& err);

/// The second half of failOnFailure alone: the time-stamped message on
/// standard error, then status 1. For failures that have already printed
/// their own console text.
[[noreturn]] void exitWithFatalLine(const Error& err);

}  // namespace kavrel
