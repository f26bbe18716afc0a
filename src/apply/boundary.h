#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "kml/base.h"
#include "server/db.h"

namespace kavrel {

/// How a placemark's boundary is built, from the run's options and the
/// server.
struct BoundaryOptions {
  /// The union of every polygon inside the placemark's MultiGeometry too.
  bool multiGeometry = false;
  /// The largest packet the server takes (max_allowed_packet); 0 when not
  /// known, and then not checked.
  std::uint64_t maxPacketBytes = 0;
};

/// Builds the placemark's boundary in the connection: the polygon of its
/// outer ring, less the polygon of each inner ring in turn, left in the user
/// variable whose name it returns. Every statement is written to `out`'s run
/// log before it is sent.
///
/// A rejected outer ring prints "failed create area <message>" (no line
/// feed) and leaves the variable NULL, so that the placemark touches no
/// access point; the name is still returned. A ring is rejected by the
/// client, without being sent, when it has fewer than four points or is not
/// closed, or when its statement would be larger than
/// `options.maxPacketBytes`; by the server when it makes it NULL or refuses
/// it (both give the same message). A placemark without a Polygon element
/// of its own is rejected with a message that says what it holds instead.
/// On MySQL, a difference or union the server refuses because the rings
/// cross themselves or each other (MariaDB computes one anyway) fails as a
/// rejected outer ring does: "failed create area <message>" naming the
/// placemark, the variable NULL, the name returned and the run going on.
/// A rejected inner ring, difference or union prints its own console text
/// and is returned as an error marked as shown on the console; a boundary
/// that reads back as NULL or cannot be read, a lost hole that cannot be
/// restored and a failed statement are returned as errors. After any error
/// the run must end.
///
/// When the server's difference dropped a hole (it loses holes of a few
/// billionths of a square degree), the polygon is set again from its rings
/// computed on the client, every hole kept, with a "HOLES" run-log line.
///
/// With `options.multiGeometry`, the boundary is the union of the
/// placemark's own polygon (when it has one) and every polygon inside its
/// MultiGeometry, each outer ring less its own inner rings: the first built
/// in the boundary variable, each later one in a part variable (1_part,
/// 2_part, ...) and then united with it ("UNION" line). A refused outer ring
/// of a later polygon leaves that polygon out.
Result<std::string> buildBoundaryForPlacemark(Connection& db, RunOutput& out,
                                              const kml::Placemark& placemark,
                                              const BoundaryOptions& options = {});

/// The server's max_allowed_packet, read once per run; 0 when the server
/// gives none.
Result<std::uint64_t> readPacketLimit(Connection& db);

}  // namespace kavrel
