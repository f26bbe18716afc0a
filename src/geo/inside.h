#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "geo/edge_grid.h"
#include "server/db.h"
#include "store/location_srid.h"

namespace kavrel {

/// The access points whose location lies inside a boundary, and how they
/// were decided.
struct InsideSet {
  /// Ids of the access points inside, ascending, without repeats.
  std::vector<std::int64_t> ids;
  /// Access points whose location lies in the boundary's bounding box.
  std::size_t candidates = 0;
  /// Candidates so close to an edge that the server decided them.
  std::size_t band = 0;
  /// True when the client could not read the boundary and the server
  /// decided every candidate.
  bool serverDecided = false;
  /// The boundary as the server holds it, in well-known binary; empty for
  /// a NULL boundary.
  std::string wkb;
};

/// How accessPointsInside reads the locations and how much memory the
/// client may spend on a boundary.
struct InsideOptions {
  /// The statements that read the access points' locations.
  LocationSql location{};
  /// The most the client's index of a boundary's edges may take; a
  /// boundary that needs more is decided by the server whole.
  std::size_t edgeGridBudgetBytes = EdgeGrid::kDefaultBudgetBytes;
};

/// The entry to the containment rule: the access points inside the polygon
/// held in the user variable `boundaryName` (a name made by sanitize; quoted here), exactly the set
/// for which the server's ST_Contains(boundary, access_point_location) is
/// true. A NULL or unset variable holds nothing: an empty set, no error.
/// Reads only; run it inside the placemark's transaction.
Result<InsideSet> accessPointsInside(Connection& db, std::string_view boundaryName,
                                     const InsideOptions& options = {});

}  // namespace kavrel
