#include "tag.h"

#include "geometry.h"

namespace kavrel {

Result<std::vector<std::int64_t>> GetOtherTags(Connection& db) {
  return db.queryInts("SELECT tag_id from orvo_tag WHERE tag_name not like ? AND tag_name not like ?",
                      {std::string_view("%ANO%"), std::string_view("%RNO%")});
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
  return {"INSERT IGNORE INTO orvo_tag_access_point (tag_id, access_point_id) "
          "SELECT ?, ap.access_point_id FROM orvo_access_point AS ap "
          "WHERE st_contains(" + quoteVariableName(areaName) + ", ap.access_point_location)",
          tagId};
}

TagSql createTagRemovalLocksInGeometryAreaWithTagSQL(std::string_view areaName,
                                                     std::string_view removalTagName) {
  // The multi-table form lets the server drive the delete from the
  // subqueries instead of scanning every assignment.
  return {"DELETE tap FROM orvo_tag_access_point AS tap "
          "WHERE tap.access_point_id IN (SELECT ap.access_point_id FROM orvo_access_point AS ap "
          "WHERE st_contains(" + quoteVariableName(areaName) + ", ap.access_point_location)) "
          "AND tap.tag_id IN (SELECT t.tag_id FROM orvo_tag AS t "
          "WHERE t.tag_name LIKE ? ESCAPE '|')",
          removalTagName};
}

namespace {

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
  return runCounted(db, createTagLocksInGeometryAreaSQL(tagId, areaName));
}

Result<std::int64_t> RemoveNamedTagsFromLocksInGeometry(Connection& db, std::string_view areaName,
                                                        std::string_view tagName) {
  return runCounted(db, createTagRemovalLocksInGeometryAreaWithTagSQL(areaName, tagName));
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
