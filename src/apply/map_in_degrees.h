#pragma once

#include <optional>
#include <vector>

#include "apply/walk.h"
#include "base/error.h"
#include "kml/base.h"
#include "store/location_srid.h"

namespace kavrel {

/// With a geographic SRID (`location.srid()` not 0), the first point of the
/// polygons a run builds from `groups` that lies outside longitude
/// (-180, 180] or latitude [-90, 90], as an error that names its placemark
/// and says the map must be in degrees; nullopt when every point is within
/// them, or for SRID 0. `multiGeometry` as the run's option: the polygons
/// inside a MultiGeometry count only with it. Fields that are not numbers
/// are left to the server, as elsewhere.
std::optional<Error> checkMapInDegrees(const std::vector<kml::GroupStructure>& groups,
                                       bool multiGeometry, const LocationSql& location);
/// The same for every list of groups the run walks, in the walk's order.
std::optional<Error> checkMapInDegrees(const WalkedGroups& walked, bool multiGeometry,
                                       const LocationSql& location);

}  // namespace kavrel
