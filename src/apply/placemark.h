#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apply/run_context.h"
#include "kml/base.h"
#include "server/db.h"

namespace kavrel {

/// Applies each placemark of `placemarks` in turn: makes sure its own tag
/// exists, builds its boundary, takes the earlier region, area and
/// placemark tags from the access points inside, and gives them the
/// region's, the area's and the placemark's tag. The removals and
/// assignments of one placemark form one transaction, so a run that ends
/// inside a placemark leaves that placemark's access points as they were.
/// Returns the boundary variable of the last placemark ("" for an empty
/// list), or the first failure (a tag lookup, boundary, removal,
/// assignment or commit that failed), after which the run must end: the
/// lines made up to the failure are written, the failure's own are not.
/// The run's mode finds or makes the tag and makes the changes (in a dry
/// run, reads only, counted on the client, with the same lines). The run's
/// observers learn every tag touched and every placemark whose changes
/// stand.
Result<std::string> applyPlacemarks(RunContext& run, std::string_view areaName,
                                    std::int64_t areaTag, std::string_view regionName,
                                    std::int64_t regionTag,
                                    const std::vector<kml::Placemark>& placemarks);

}  // namespace kavrel
