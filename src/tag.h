#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "error.h"

namespace kavrel {

/// Signs every tag the tool creates, as its `last_changed_by`.
inline constexpr std::string_view userId = "d0ae3b9f-28e3-4a33-81b9-83849bc17623";

/// The ids of every tag whose name contains neither "ANO" nor "RNO" (as the
/// server's LIKE compares), in the server's order. A failed query or read
/// returns an empty list and the error.
Result<std::vector<std::int64_t>> GetOtherTags(Connection& db);

/// The id of the first tag the server returns whose name equals `name`, or 0
/// when no row came back. A failed lookup is returned as an error, never as
/// "not found", so a broken connection cannot lead to a duplicate tag.
Result<std::int64_t> GetTagIdFor(Connection& db, std::string_view name);

/// The id of the tag named `name`, created first (colour 1309699,
/// description "KML auto tag", now(), `user`) when no tag with a positive id
/// has that name. A failed lookup or insert returns 0 and the error.
Result<std::int64_t> GetOrCreateTag(Connection& db, std::string_view name, std::string_view user);

/// A statement's text with the one value it binds.
struct TagSql {
  std::string statement;
  Param param;
};

/// The assignment: gives tag `tagId` to every access point whose location
/// lies inside the polygon held in the user variable `areaName`.
TagSql createTagLocksInGeometryAreaSQL(std::int64_t tagId, std::string_view areaName);

/// The removal: takes from every access point inside the polygon held in
/// `areaName` every tag whose name matches the LIKE pattern
/// `removalTagName` ("|" is the pattern's escape character).
TagSql createTagRemovalLocksInGeometryAreaWithTagSQL(std::string_view areaName,
                                                     std::string_view removalTagName);

/// Runs the assignment; returns the number of pairs inserted (pairs that
/// exist already are not counted), or -1 and the error.
Result<std::int64_t> TagLocksInGeometry(Connection& db, std::string_view areaName,
                                        std::int64_t tagId);

/// Runs the removal; returns the number of pairs deleted, or -1 and the
/// error. A variable that holds NULL, or was never set, removes nothing.
Result<std::int64_t> RemoveNamedTagsFromLocksInGeometry(Connection& db, std::string_view areaName,
                                                        std::string_view tagName);

/// A LIKE pattern (escape character "|") that matches exactly `name`:
/// "%", "_" and "|" are escaped.
std::string likeExactly(std::string_view name);

}  // namespace kavrel
