#pragma once

#include <optional>
#include <string>

#include "error.h"

namespace kavrel {

/// A fresh name for a temporary file in the folder of `path` (the current
/// folder when it has none): ".<name>.tmp-<pid>-<n>", with n counting up
/// for each name this process asks for.
std::string nextTemporaryPathBeside(const std::string& path);

/// Checks, before the run changes anything, that the report can go to the
/// page `htmlPath` and its GeoJSON file beside it (geojsonPathFor) without
/// replacing anything it must not. For each of the two paths: it must name
/// a file, not a folder (no trailing "/", no last element "." or ".."); if
/// something stands there it must be, through any symbolic links, a regular
/// file (no device, FIFO, socket or directory), and neither the KML file
/// `kmlPath` nor the run log open on `runLogFd` under any name (same device
/// and inode); and a new file can be created in its folder (a temporary
/// file is created there and removed at once). An empty `htmlPath` means no
/// report: nothing is checked. A negative `runLogFd`, or a KML file that
/// cannot be looked at, is not compared. The error names the path and says
/// why.
std::optional<Error> checkReportPaths(const std::string& htmlPath, const std::string& kmlPath,
                                      int runLogFd);

}  // namespace kavrel
