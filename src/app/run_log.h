#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output.h"

namespace kavrel {

/// The run log's name for the local time `when`:
/// "plovik-output-MM-DD-YYYY_HHMMSS.log".
std::string runLogName(const std::tm& when);

/// The run log's path: `tmpdir` (or "/tmp" when it is empty) and `name`
/// joined by one "/", cleaned lexically (repeated separators reduced, "."
/// dropped, ".." resolved against the element before it), then white space
/// trimmed from both ends of the whole path.
std::string runLogPath(std::string_view tmpdir, std::string_view name);

/// Creates the run log at `path` with mode 0755 (less the umask), opened for
/// reading and writing. It never opens an existing file and never follows a
/// symbolic link: when `path` exists, it takes the first free name that adds
/// "-1", "-2", ... before ".log". Returns the open log and the path used, or
/// the system's error for the first name.
struct OpenedLog {
  LogFile log;
  std::string path;
};
Result<OpenedLog> createRunLog(const std::string& path);

}  // namespace kavrel
