#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/output.h"
#include "kml/kmz.h"

namespace kavrel {

/// The KML file at `path`, open for reading for the whole run. Opening a
/// named pipe waits for a writer, and reading it waits for the writer's
/// data: on a terminal `status` says so until decodeMap ends it. A file
/// that cannot be opened is an error naming it.
Result<Fd> openMapFile(const std::string& path, StatusLine& status);

/// The map decoded from the KML (or KMZ) file `file`, opened from `path`;
/// with `multiGeometry`, polygons inside MultiGeometry are kept. Ends
/// `status`'s line.
Result<MapDocument> decodeMap(Fd& file, const std::string& path, bool multiGeometry,
                              StatusLine& status);

}  // namespace kavrel
