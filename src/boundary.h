#pragma once

#include <string>

#include "db.h"
#include "error.h"
#include "kml/base.h"

namespace kavrel {

/// Builds the placemark's boundary in the connection: the polygon of its
/// outer ring, less the polygon of each inner ring in turn, left in the user
/// variable whose name it returns. Every statement is written to the run log
/// before it is sent.
///
/// A rejected outer ring prints "failed create area <message>" (no line
/// feed) and leaves the variable NULL, so that the placemark touches no
/// access point; the name is still returned. A rejected inner ring or
/// difference prints its own text and ends the process (status 1); so does
/// a boundary that reads back as NULL or cannot be read. The error result
/// is always empty.
///
/// With `multiGeometry`, the boundary is the union of the placemark's own
/// polygon (when it has one) and every polygon inside its MultiGeometry,
/// each outer ring less its own inner rings: the first built in the
/// boundary variable, each later one in a part variable (1_part, 2_part,
/// ...) and then united with it ("UNION" line). A refused outer ring of a
/// later polygon leaves that polygon out.
Result<std::string> buildBoundaryForPlacemark(Connection& db, const kml::Placemark& placemark,
                                              bool multiGeometry = false);

}  // namespace kavrel
