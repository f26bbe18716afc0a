#include "tag.h"

#include <array>
#include <string>
#include <utility>

#include "batch.h"
#include "geometry.h"

namespace kavrel {

std::string tagNameLike(std::string_view column, NameMatch match) {
  std::string condition(column);
  condition += match == NameMatch::kCaseSensitive ? " LIKE ? COLLATE utf8mb4_bin ESCAPE '|'"
                                                  : " LIKE ? ESCAPE '|'";
  return condition;
}

Result<std::vector<std::int64_t>> GetOtherTags(Connection& db) {
  static const std::string kSql = "SELECT tag_id from orvo_tag WHERE NOT (" +
                                  tagNameLike("tag_name", NameMatch::kCaseSensitive) +
                                  ") AND NOT (" +
                                  tagNameLike("tag_name", NameMatch::kCaseSensitive) + ")";
  return db.queryInts(kSql, {std::string_view("%ANO%"), std::string_view("%RNO%")});
}

Result<std::int64_t> GetTagIdFor(Connection& db, std::string_view name) {
  auto [id, err] = db.queryFirstInt("SELECT tag_id FROM orvo_tag WHERE tag_name=?", {name});
  if (err) {
    return {0, err};
  }
  return {id.value_or(0), std::nullopt};
}

Result<std::int64_t> GetOrCreateTag(Connection& db, std::string_view name, std::string_view user) {
  auto [id, err] = GetTagIdFor(db, name);
  if (err) {
    return {0, err};
  }
  if (id > 0) {
    return {id, std::nullopt};
  }
  auto [outcome, insertErr] = db.execute(
      "INSERT INTO orvo_tag(tag_name, tag_colour, tag_description, last_changed_on, "
      "last_changed_by) VALUES (?,1309699,'KML auto tag',now(),?)",
      {name, user});
  if (insertErr) {
    return {0, insertErr};
  }
  return {outcome.insertId, std::nullopt};
}

TagSql createTagLocksInGeometryAreaSQL(std::int64_t tagId, std::string_view areaName) {
  return {
      "INSERT IGNORE INTO orvo_tag_access_point (tag_id, access_point_id) "
      "SELECT ?, ap.access_point_id FROM orvo_access_point AS ap "
      "WHERE st_contains(" +
          quoteVariableName(areaName) + ", ap.access_point_location)",
      tagId};
}

TagSql createTagRemovalLocksInGeometryAreaWithTagSQL(std::string_view areaName,
                                                     std::string_view removalTagName,
                                                     NameMatch match) {
  // The multi-table form lets the server drive the delete from the
  // subqueries instead of scanning every assignment.
  return {
      "DELETE tap FROM orvo_tag_access_point AS tap "
      "WHERE tap.access_point_id IN (SELECT ap.access_point_id FROM orvo_access_point AS ap "
      "WHERE st_contains(" +
          quoteVariableName(areaName) +
          ", ap.access_point_location)) "
          "AND tap.tag_id IN (SELECT t.tag_id FROM orvo_tag AS t "
          "WHERE " +
          tagNameLike("t.tag_name", match) + ")",
      removalTagName};
}

namespace {

// Duplicate entry: an assignment that exists already, skipped by IGNORE.
constexpr unsigned int kDuplicateEntry = 1062;

// INSERT IGNORE turns every error into a warning, not only duplicates: a tag
// id too large for the column is stored as another number, a missing
// reference is dropped. Only skipped duplicates are harmless.
std::optional<Error> onlyDuplicatesSkipped(Connection& db, unsigned int warnings,
                                           std::int64_t tagId) {
  if (warnings == 0) {
    return std::nullopt;
  }
  auto [found, err] = db.warnings(warnings);
  if (err) {
    return err;
  }
  for (const ServerWarning& warning : found.list) {
    if (warning.code != kDuplicateEntry) {
      return Error{"assigning tag " + std::to_string(tagId) + ": the server reported " +
                       warning.level + " " + std::to_string(warning.code) + ": " + warning.message,
                   warning.code};
    }
  }
  if (!found.complete) {
    return Error{"assigning tag " + std::to_string(tagId) + ": the server reported " +
                 std::to_string(warnings) + " warnings and showed only " +
                 std::to_string(found.list.size()) + ", so their causes cannot be checked"};
  }
  return std::nullopt;
}

// Runs an INSERT IGNORE of assignments of tag `tagId`; returns the rows
// inserted, or the error, a warning other than a skipped duplicate included.
Result<std::int64_t> insertAssignments(Connection& db, std::string_view sql, Params params,
                                       std::int64_t tagId) {
  auto [outcome, err] = db.execute(sql, params);
  if (err) {
    return {-1, err};
  }
  if (auto warned = onlyDuplicatesSkipped(db, outcome.warnings, tagId)) {
    return {-1, warned};
  }
  return {outcome.affectedRows, std::nullopt};
}

Result<std::int64_t> runCounted(Connection& db, const TagSql& sql) {
  auto [outcome, err] = db.execute(sql.statement, {sql.param});
  if (err) {
    return {-1, err};
  }
  return {outcome.affectedRows, std::nullopt};
}

}  // namespace

Result<std::int64_t> TagLocksInGeometry(Connection& db, std::string_view areaName,
                                        std::int64_t tagId) {
  const TagSql sql = createTagLocksInGeometryAreaSQL(tagId, areaName);
  return insertAssignments(db, sql.statement, std::span<const Param>(&sql.param, 1), tagId);
}

Result<std::int64_t> RemoveNamedTagsFromLocksInGeometry(Connection& db, std::string_view areaName,
                                                        std::string_view tagName, NameMatch match) {
  return runCounted(db, createTagRemovalLocksInGeometryAreaWithTagSQL(areaName, tagName, match));
}

namespace {

// The assignments of the access points of `batch` whose tag matches the
// pattern, as (tag id, access point id) pairs, read without locking
// anything.
using Pair = std::pair<std::int64_t, std::int64_t>;
Result<std::vector<Pair>> assignmentsToRemove(Connection& db, std::span<const std::int64_t> batch,
                                              std::string_view pattern, NameMatch match) {
  std::vector<Param> params(batch.begin(), batch.end());
  params.emplace_back(pattern);
  std::vector<Pair> pairs;
  static constexpr std::array kColumns{ColumnType::kInt, ColumnType::kInt};
  auto err = db.queryRows(
      "SELECT tap.tag_id, tap.access_point_id FROM orvo_tag_access_point AS tap "
      "JOIN orvo_tag AS t ON t.tag_id = tap.tag_id "
      "WHERE tap.access_point_id IN (" +
          placeholders(batch.size()) + ") AND " + tagNameLike("t.tag_name", match),
      params, kColumns, [&pairs](const Row& row) -> std::optional<Error> {
        pairs.emplace_back(row.integer(0), row.integer(1));
        return std::nullopt;
      });
  return {std::move(pairs), err};
}

// How many assignments one delete names: each is a point lookup on the
// primary key, so only those rows are read and locked.
constexpr std::size_t kPairsPerStatement = 500;

// Deletes exactly `pairs`; returns how many rows went.
Result<std::int64_t> deletePairs(Connection& db, const std::vector<Pair>& pairs) {
  std::int64_t removed = 0;
  auto err = forEachBatch(
      pairs, kPairsPerStatement, [&](std::span<const Pair> batch) -> std::optional<Error> {
        std::vector<Param> params;
        params.reserve(batch.size() * 2);
        for (const auto& [tagId, accessPoint] : batch) {
          params.emplace_back(tagId);
          params.emplace_back(accessPoint);
        }
        auto [outcome, deleteErr] = db.execute(
            "DELETE FROM orvo_tag_access_point WHERE " +
                placeholders(batch.size(), "(tag_id = ? AND access_point_id = ?)", " OR "),
            params);
        if (deleteErr) {
          return deleteErr;
        }
        removed += outcome.affectedRows;
        return std::nullopt;
      });
  if (err) {
    return {-1, err};
  }
  return {removed, std::nullopt};
}

}  // namespace

Result<std::int64_t> RemoveNamedTagsFromLocks(Connection& db,
                                              const std::vector<std::int64_t>& accessPoints,
                                              std::string_view pattern, NameMatch match,
                                              std::map<std::int64_t, std::int64_t>* perTag) {
  std::int64_t removed = 0;
  auto err = forEachBatch(accessPoints, kIdsPerStatement,
                          [&](std::span<const std::int64_t> batch) -> std::optional<Error> {
                            auto [pairs, readErr] = assignmentsToRemove(db, batch, pattern, match);
                            if (readErr || pairs.empty()) {
                              return readErr;
                            }
                            auto [deleted, deleteErr] = deletePairs(db, pairs);
                            if (deleteErr) {
                              return deleteErr;
                            }
                            if (perTag != nullptr) {
                              for (const auto& pair : pairs) {
                                ++(*perTag)[pair.first];
                              }
                            }
                            removed += deleted;
                            return std::nullopt;
                          });
  if (err) {
    return {-1, err};
  }
  return {removed, std::nullopt};
}

Result<std::int64_t> TagLocks(Connection& db, const std::vector<std::int64_t>& accessPoints,
                              std::int64_t tagId) {
  std::int64_t inserted = 0;
  auto err = forEachBatch(
      accessPoints, kIdsPerStatement,
      [&](std::span<const std::int64_t> batch) -> std::optional<Error> {
        std::vector<Param> params;
        params.reserve(batch.size() * 2);
        for (std::int64_t accessPoint : batch) {
          params.emplace_back(tagId);
          params.emplace_back(accessPoint);
        }
        auto [count, insertErr] = insertAssignments(
            db,
            "INSERT IGNORE INTO orvo_tag_access_point (tag_id, access_point_id) VALUES " +
                placeholders(batch.size(), "(?,?)"),
            params, tagId);
        if (insertErr) {
          return insertErr;
        }
        inserted += count;
        return std::nullopt;
      });
  if (err) {
    return {-1, err};
  }
  return {inserted, std::nullopt};
}

std::string likeExactly(std::string_view name) {
  std::string pattern;
  pattern.reserve(name.size());
  for (char c : name) {
    if (c == '%' || c == '_' || c == '|') {
      pattern += '|';
    }
    pattern += c;
  }
  return pattern;
}

}  // namespace kavrel
