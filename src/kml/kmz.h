#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kml/base.h"
#include "kml/decode.h"

namespace kavrel {

/// True when `head`, the first bytes of a file, is the start of a ZIP
/// archive: a local file header ("PK\3\4") or the end record of an archive
/// without entries ("PK\5\6").
bool looksLikeZip(std::string_view head);

/// The map a file held: its decoded tree and, when the file was a KMZ
/// archive, the name of the entry that was decoded (empty for a KML file).
struct MapDocument {
  kml::Kml kml;
  std::string kmzEntry;
};

/// Picks the main document of a KMZ archive from its entry names, in the
/// archive's order: "doc.kml" at the archive's root; else the first entry
/// at the root whose name ends in ".kml" (any letter case); else the first
/// such entry in any folder. Returns the index in `names`, or -1 when no
/// entry is a KML document. Folders (names ending in "/") never count.
long mainKmzEntry(const std::vector<std::string>& names);

/// Decodes the main KML document (see mainKmzEntry) of the KMZ archive
/// held whole in `archive`, as decodeKml() decodes a KML file, with the same
/// strictness. Nothing is written to disk. The entry's uncompressed size is
/// bounded by `maxBytes`: an entry that says it is larger is refused before
/// it is read, and one that holds more than it says is refused after at
/// most `maxBytes` bytes. An archive that cannot be read (truncated,
/// corrupt), one without a KML entry, an encrypted entry, a damaged entry
/// (checksum) and an entry that is not valid KML are errors whose message
/// starts with `name` (the archive's path as the user gave it) and, once an
/// entry is chosen, names it: `map.kmz: entry "doc.kml": mismatched tag at
/// line 3, column 2`.
Result<MapDocument> decodeKmz(std::string_view archive, std::string_view name,
                              std::size_t maxBytes = kMaxKmlFileBytes, DecodeOptions options = {});

/// Decodes the file open on `fd` (from its current position) as a KMZ
/// archive when its first bytes say it is a ZIP archive, whatever its name,
/// and otherwise as a KML document exactly as decodeKmlFile() does. `name`
/// is the path as the user gave it, for the messages of an archive. An
/// archive larger than `maxBytes` is refused like a KML file that is.
Result<MapDocument> decodeMapFile(int fd, std::string_view name,
                                  std::size_t maxBytes = kMaxKmlFileBytes,
                                  DecodeOptions options = {});

}  // namespace kavrel
