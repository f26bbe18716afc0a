#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kml/base.h"
#include "run_context.h"

namespace kavrel {

/// Finds the regions among `folders` and below them: a group whose name
/// holds "RNO" (case-sensitive) is a region; its tag is got or created,
/// reported, and its sub-folders then sub-documents are searched for areas.
/// Other groups are searched further, Folders before Documents. A failed
/// tag ends the run.
void findRNO(RunContext& run, const std::vector<kml::GroupStructure>& folders);

/// Finds the areas below region `rno`: a group whose name holds "ANO" is an
/// area; its tag is got or created, reported, and its placemarks handed on
/// through drillDownPlacemark. Other groups are searched further.
void findAno(RunContext& run, std::string_view rno, std::int64_t rnoTagId,
             const std::vector<kml::GroupStructure>& folders);

/// Hands the placemarks of `node` to handlePlacemark when it has any;
/// otherwise descends into its sub-folders, then its sub-documents. Names
/// are not tested below an area.
void drillDownPlacemark(RunContext& run, std::string_view anoName, std::int64_t anoTagId,
                        std::string_view rnoName, std::int64_t rnoTagId,
                        const kml::GroupStructure& node);

/// How many placemarks the walk of `folders` hands to handlePlacemark, by
/// the same rules, without touching the database.
std::size_t countWalkedPlacemarks(const std::vector<kml::GroupStructure>& folders);

/// Whether the walk of `folders` finds a region: a group at any depth
/// whose name holds "RNO".
bool holdsRegion(const std::vector<kml::GroupStructure>& folders);

}  // namespace kavrel
