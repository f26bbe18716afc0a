#include "store/tag.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/text.h"
#include "server/batch.h"

namespace kavrel {

std::string tagNameCondition(std::string_view column, NameMatch match) {
  std::string condition(column);
  condition += match == NameMatch::kCaseSensitive
                   ? " LIKE CONVERT(? USING utf8mb4) COLLATE utf8mb4_bin ESCAPE '|'"
                   : " = ?";
  return condition;
}

namespace {

// The LIKE pattern of the names that hold `marker` (which has no wildcard).
std::string namesHolding(std::string_view marker) {
  std::string pattern(1, '%');
  pattern.append(marker);
  pattern += '%';
  return pattern;
}

}  // namespace

Result<std::vector<std::int64_t>> readOtherTags(Connection& db) {
  static const std::string kSql = "SELECT tag_id from orvo_tag WHERE NOT (" +
                                  tagNameCondition("tag_name", NameMatch::kCaseSensitive) +
                                  ") AND NOT (" +
                                  tagNameCondition("tag_name", NameMatch::kCaseSensitive) + ")";
  const std::string area = namesHolding(kAreaMarker);
  const std::string region = namesHolding(kRegionMarker);
  return db.queryInts(kSql, {std::string_view(area), std::string_view(region)});
}

Result<std::int64_t> findTagId(Connection& db, std::string_view name) {
  auto [id, err] = db.queryFirstInt("SELECT tag_id FROM orvo_tag WHERE tag_name=?", {name});
  if (err) {
    return {0, err};
  }
  return {id.value_or(0), std::nullopt};
}

namespace {

// What the server noted on the last statement, which raised `count`
// warnings: the first that `excused` does not excuse, how many SHOW
// WARNINGS listed, and whether that was all of them. Nothing is asked of
// the server when the statement raised none.
struct WarningCheck {
  std::optional<ServerWarning> warning;
  std::size_t shown = 0;
  bool complete = true;
};

template <class Excused>
Result<WarningCheck> unexcusedWarning(Connection& db, unsigned int count, Excused excused) {
  WarningCheck check;
  if (count == 0) {
    return {std::move(check), std::nullopt};
  }
  auto [found, err] = db.warnings(count);
  if (err) {
    return {{}, err};
  }
  check.shown = found.list.size();
  check.complete = found.complete;
  for (ServerWarning& warning : found.list) {
    if (!excused(warning)) {
      check.warning = std::move(warning);
      break;
    }
  }
  return {std::move(check), std::nullopt};
}

// The insert of a tag's row.
constexpr std::string_view kInsertTag =
    "INSERT INTO orvo_tag(tag_name, tag_colour, tag_description, last_changed_on, "
    "last_changed_by) VALUES (?,1309699,'KML auto tag',now(),?)";

// ", and the column tag_name holds at most N characters; the name has M"
// when the name is longer than the column, else nothing (also when the
// limit cannot be read).
std::string nameLimitNote(Connection& db, std::string_view name) {
  auto [limit, err] = db.queryFirstInt(
      "SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'orvo_tag' AND COLUMN_NAME = 'tag_name'");
  const std::size_t length = utf8CharacterCount(name);
  if (err || !limit || *limit < 0 || length <= static_cast<std::size_t>(*limit)) {
    return "";
  }
  return "; the column tag_name holds at most " + std::to_string(*limit) +
         " characters and the name has " + std::to_string(length);
}

// The failure of the insert of tag `name`: the server's first note (an error
// or a warning) and, when the name is over the column's limit, that limit.
Error tagNotCreated(Connection& db, std::string_view name, const std::string& cause,
                    unsigned int code) {
  return Error{
      "the tag \"" + std::string(name) + "\" was not created: " + cause + nameLimitNote(db, name),
      code};
}

// The failure that `warnings` warnings on the insert of tag `name` mean:
// the server would store something else than asked (a name cut to the
// column's length under a non-strict sql_mode, a value out of range).
std::optional<Error> warnedInsert(Connection& db, std::string_view name, unsigned int warnings) {
  auto [found, err] = unexcusedWarning(db, warnings, [](const ServerWarning&) { return false; });
  if (err) {
    return err;
  }
  if (found.warning) {
    const ServerWarning& first = *found.warning;
    return tagNotCreated(db, name,
                         "the server would store it changed (" + first.level + " " +
                             std::to_string(first.code) + ": " + first.message + ")",
                         first.code);
  }
  if (!found.complete) {
    return tagNotCreated(db, name, std::to_string(warnings) + " warnings", 0);
  }
  return std::nullopt;
}

// Inserts the tag's row and returns its id. An error or any warning fails
// the insert; in the transaction opened here (when the caller has none
// open) its row is then rolled back.
Result<std::int64_t> insertTag(Connection& db, std::string_view name, std::string_view user) {
  const bool ownTransaction = !db.inTransaction();
  if (ownTransaction) {
    if (auto err = db.run("START TRANSACTION")) {
      return {0, err};
    }
  }
  auto [outcome, err] = db.execute(kInsertTag, {name, user});
  std::optional<Error> failure;
  if (err) {
    failure = err->kind() == ErrorKind::kDataTooLong
                  ? tagNotCreated(db, name, err->message, err->code)
                  : *err;
  } else {
    failure = warnedInsert(db, name, outcome.warnings);
  }
  if (ownTransaction) {
    auto endErr = db.run(failure ? "ROLLBACK" : "COMMIT");
    if (!failure && endErr) {
      failure = endErr;
    }
  }
  if (failure) {
    return {0, failure};
  }
  return {outcome.insertId, std::nullopt};
}

}  // namespace

Result<std::int64_t> findOrCreateTag(Connection& db, std::string_view name, std::string_view user) {
  // On a cluster, another node's write can make the insert lose (a
  // deadlock), and where tag_name has a unique key another writer may have
  // created the tag meanwhile (a duplicate): both are settled by reading
  // again.
  constexpr int kInsertAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    auto [id, err] = findTagId(db, name);
    if (err) {
      return {0, err};
    }
    if (id > 0) {
      return {id, std::nullopt};
    }
    auto [inserted, insertErr] = insertTag(db, name, user);
    if (!insertErr) {
      return {inserted, std::nullopt};
    }
    const bool retry =
        insertErr->kind() == ErrorKind::kDeadlock || insertErr->kind() == ErrorKind::kDuplicate;
    if (!retry || attempt >= kInsertAttempts) {
      return {0, insertErr};
    }
  }
}

namespace {

// INSERT IGNORE turns every error into a warning, not only duplicates: a tag
// id too large for the column is stored as another number, a missing
// reference is dropped. Only skipped duplicates are harmless.
std::optional<Error> onlyDuplicatesSkipped(Connection& db, unsigned int warnings,
                                           std::int64_t tagId) {
  // A duplicate is an assignment that exists already, skipped by IGNORE.
  auto [found, err] = unexcusedWarning(db, warnings, [](const ServerWarning& warning) {
    return warning.kind() == ErrorKind::kDuplicate;
  });
  if (err) {
    return err;
  }
  if (found.warning) {
    const ServerWarning& warning = *found.warning;
    return Error{"assigning tag " + std::to_string(tagId) + ": the server reported " +
                     warning.level + " " + std::to_string(warning.code) + ": " + warning.message,
                 warning.code};
  }
  if (!found.complete) {
    return Error{"assigning tag " + std::to_string(tagId) + ": the server reported " +
                 std::to_string(warnings) + " warnings and showed only " +
                 std::to_string(found.shown) + ", so their causes cannot be checked"};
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

}  // namespace

namespace {

// The index of the first of `patterns` that the tag `t` matches, NULL when
// none does: "CASE WHEN t.tag_name LIKE ... THEN 0 WHEN ... END".
std::string firstMatchingPattern(std::span<const TagPattern> patterns) {
  std::string text = "CASE";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    text +=
        " WHEN " + tagNameCondition("t.tag_name", patterns[i].match) + " THEN " + std::to_string(i);
  }
  return text + " END";
}

// How many assignments one delete names: each is a point lookup on the
// primary key, so only those rows are read and locked. The server's range
// analysis of an OR of pairs grows faster than the list, so short lists
// cost less per pair than long ones.
constexpr std::size_t kPairsPerDelete = 64;

}  // namespace

std::array<TagPattern, 3> earlierTagPatterns(std::string_view placemarkName) {
  return {TagPattern{namesHolding(kRegionMarker), NameMatch::kCaseSensitive},
          TagPattern{namesHolding(kAreaMarker), NameMatch::kCaseSensitive},
          TagPattern{std::string(placemarkName), NameMatch::kEqual}};
}

std::optional<Removal> removalAt(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= kRemovals.size()) {
    return std::nullopt;
  }
  return kRemovals[static_cast<std::size_t>(index)];
}

Result<std::vector<ReadAssignment>> readAssignmentsMatching(
    Connection& db, const std::vector<std::int64_t>& accessPoints,
    std::span<const TagPattern> patterns, std::span<const std::int64_t> alsoTags, RowLocks locks) {
  std::vector<ReadAssignment> rows;
  if (patterns.empty() && alsoTags.empty()) {
    return {std::move(rows), std::nullopt};
  }
  // The tag's name is read in a subquery, not a join: a locking read locks
  // the rows of the tables in its own FROM clause only, so the tag rows stay
  // free for other writers.
  const std::string head =
      "SELECT tap.tag_id, tap.access_point_id, (SELECT " +
      (patterns.empty() ? std::string("NULL") : firstMatchingPattern(patterns)) +
      " FROM orvo_tag AS t WHERE t.tag_id = tap.tag_id) AS pattern "
      "FROM orvo_tag_access_point AS tap WHERE tap.access_point_id IN (";
  std::string tail = ") HAVING pattern IS NOT NULL";
  if (!alsoTags.empty()) {
    tail += " OR tap.tag_id IN (" + placeholders(alsoTags.size()) + ")";
  }
  if (locks == RowLocks::kLock) {
    tail += " FOR UPDATE";
  }
  static constexpr std::array kColumns{ColumnType::kInt, ColumnType::kInt, ColumnType::kInt};
  auto err = forEachBatch(accessPoints, kIdsPerStatement,
                          [&](std::span<const std::int64_t> batch) -> std::optional<Error> {
                            const std::vector<std::int64_t> ids = padded(batch);
                            std::vector<Param> params;
                            params.reserve(patterns.size() + ids.size() + alsoTags.size());
                            for (const TagPattern& p : patterns) {
                              params.emplace_back(std::string_view(p.pattern));
                            }
                            params.insert(params.end(), ids.begin(), ids.end());
                            params.insert(params.end(), alsoTags.begin(), alsoTags.end());
                            return db.queryRows(
                                head + placeholders(ids.size()) + tail, params, kColumns,
                                [&](const Row& row) -> std::optional<Error> {
                                  const int pattern =
                                      row.isNull(2) ? -1 : static_cast<int>(row.integer(2));
                                  rows.push_back({{row.integer(0), row.integer(1)}, pattern});
                                  return std::nullopt;
                                });
                          });
  return {std::move(rows), err};
}

Result<std::vector<std::vector<Assignment>>> assignmentsMatching(
    Connection& db, const std::vector<std::int64_t>& accessPoints,
    std::span<const TagPattern> patterns, RowLocks locks) {
  std::vector<std::vector<Assignment>> found(patterns.size());
  auto [rows, err] = readAssignmentsMatching(db, accessPoints, patterns, {}, locks);
  if (err) {
    return {std::move(found), err};
  }
  for (const ReadAssignment& row : rows) {
    if (row.pattern < 0 || static_cast<std::size_t>(row.pattern) >= found.size()) {
      return {std::vector<std::vector<Assignment>>(patterns.size()),
              Error{"the removal read returned an assignment that matches no pattern"}};
    }
    found[static_cast<std::size_t>(row.pattern)].push_back(row.pair);
  }
  return {std::move(found), std::nullopt};
}

Result<PairLookup> howToFindAssignments(Connection& db) {
  auto [columns, err] = db.queryText(
      "SELECT GROUP_CONCAT(LOWER(COLUMN_NAME) ORDER BY SEQ_IN_INDEX) "
      "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = 'orvo_tag_access_point' AND INDEX_NAME = 'PRIMARY'");
  if (err) {
    return {PairLookup::kServerChooses, err};
  }
  const bool pair = columns == "tag_id,access_point_id" || columns == "access_point_id,tag_id";
  return {pair ? PairLookup::kPrimaryKey : PairLookup::kServerChooses, std::nullopt};
}

Result<std::int64_t> deleteAssignments(Connection& db, std::span<const Assignment> assignments,
                                       PairLookup lookup) {
  // An index hint needs the multiple-table form of DELETE, on MySQL as on
  // MariaDB.
  const bool primary = lookup == PairLookup::kPrimaryKey;
  const std::string_view head =
      primary ? "DELETE tap FROM orvo_tag_access_point AS tap FORCE INDEX (PRIMARY) WHERE "
              : "DELETE FROM orvo_tag_access_point WHERE ";
  const std::string_view pair = primary ? "(tap.tag_id = ? AND tap.access_point_id = ?)"
                                        : "(tag_id = ? AND access_point_id = ?)";
  std::int64_t removed = 0;
  auto err = forEachBatch(
      assignments, kPairsPerDelete, [&](std::span<const Assignment> batch) -> std::optional<Error> {
        const std::vector<Assignment> pairs = padded(batch);
        std::vector<Param> params;
        params.reserve(pairs.size() * 2);
        for (const Assignment& a : pairs) {
          params.emplace_back(a.tagId);
          params.emplace_back(a.accessPoint);
        }
        auto [outcome, deleteErr] =
            db.execute(std::string(head) + placeholders(pairs.size(), pair, " OR "), params);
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

Result<std::int64_t> assignTag(Connection& db, const std::vector<std::int64_t>& accessPoints,
                               std::int64_t tagId) {
  std::int64_t inserted = 0;
  // Each pair may raise a warning (a skipped duplicate), and all of them are
  // read: a batch raises no more than the server keeps.
  const std::size_t batchSize = std::clamp<std::size_t>(db.warningsKept(), 1, kIdsPerStatement);
  auto err = forEachBatch(
      accessPoints, batchSize, [&](std::span<const std::int64_t> batch) -> std::optional<Error> {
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

}  // namespace kavrel
