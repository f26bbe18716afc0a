#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrel {

/// A file the run reads besides the map (the option file and the files it
/// includes, the CA file, the server's public key), which the report must
/// never replace: what it is, for the message ("the option file"), and its
/// device and inode.
struct ReadFile {
  std::string what;
  dev_t device = 0;
  ino_t inode = 0;
};

/// The file at `path` (through any symbolic links) as a ReadFile called
/// `what`; nullopt when it cannot be looked at.
std::optional<ReadFile> readFileAt(const std::string& what, const std::string& path);

/// Why the report must not be renamed onto `path` because of a symbolic
/// link standing there: the link, or any link its chain passes through
/// (each target taken relative to its link's real folder), lies in /dev or
/// /proc, or the chain ends there. Such names (/dev/stdout,
/// /proc/self/fd/1) stand for another file, and a rename over /dev/stdout
/// would replace that name for every program on the host. nullopt when no
/// link stands at `path` or its chain stays outside those folders (such a
/// link is replaced by the report, never written through); a chain of more
/// than 40 links or an unreadable link gives the system's reason.
std::optional<std::string> linkThroughSystemFolder(const std::string& path);

/// Checks, before the run changes anything, that the report can go to the
/// page `htmlPath` and its GeoJSON file beside it (geojsonPathFor) without
/// replacing anything it must not. For each of the two paths: it must name
/// a file, not a folder (no trailing "/", no last element "." or ".."); if
/// something stands there it must be, through any symbolic links, a regular
/// file (no device, FIFO, socket or directory), and neither the KML file
/// `kmlPath`, the run log open on `runLogFd` nor any of `readFiles` under
/// any name (same device and inode); a link there must not pass through
/// /dev or /proc (linkThroughSystemFolder); and a new file can be created
/// in its folder (a temporary file is created there and removed at once). An empty `htmlPath` means
/// no report: nothing is checked. A negative `runLogFd`, or a KML file that cannot be looked at, is
/// not compared. The error names the path and says why.
std::optional<Error> checkReportPaths(const std::string& htmlPath, const std::string& kmlPath,
                                      int runLogFd, const std::vector<ReadFile>& readFiles = {});

}  // namespace kavrel
