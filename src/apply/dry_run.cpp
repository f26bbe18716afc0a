#include "apply/dry_run.h"

#include <algorithm>
#include <set>

#include "server/batch.h"

namespace kavrel {

const AssignmentDelta::Change* AssignmentDelta::find(std::int64_t accessPoint,
                                                     std::int64_t tag) const {
  auto at = byAccessPoint_.find(accessPoint);
  if (at == byAccessPoint_.end()) {
    return nullptr;
  }
  auto change = at->second.find(tag);
  return change == at->second.end() ? nullptr : &change->second;
}

std::vector<std::int64_t> AssignmentDelta::addedTagsOn(
    const std::vector<std::int64_t>& accessPoints) const {
  std::set<std::int64_t> tags;
  for (std::int64_t accessPoint : accessPoints) {
    auto at = byAccessPoint_.find(accessPoint);
    if (at == byAccessPoint_.end()) {
      continue;
    }
    for (const auto& [tag, change] : at->second) {
      if (change.added > 0) {
        tags.insert(tag);
      }
    }
  }
  return {tags.begin(), tags.end()};
}

PredictedChange AssignmentDelta::apply(const std::vector<std::int64_t>& inside,
                                       const std::vector<ReadAssignment>& server,
                                       const std::map<std::int64_t, Removal>& addedRemovals,
                                       const PlacemarkTags& placemarkTags) {
  PredictedChange out;
  const std::array<std::int64_t, 3> tags = placemarkTags.inAssignmentOrder();
  // The server's rows per pair (more than one only without a unique key).
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> serverRows;
  for (const ReadAssignment& row : server) {
    ++serverRows[{row.pair.accessPoint, row.pair.tagId}];
  }
  // The removals: every row of the removal's tags that the run has not
  // removed yet, then every pair the run added whose tag it takes first.
  for (Removal removal : kRemovals) {
    std::int64_t removed = 0;
    std::vector<Assignment> gone;
    for (const ReadAssignment& row : server) {
      if (removalAt(row.pattern) != removal) {
        continue;
      }
      const Change* change = find(row.pair.accessPoint, row.pair.tagId);
      if (change != nullptr && change->serverGone) {
        continue;
      }
      ++removed;
      ++out.removedPerTag[row.pair.tagId];
      gone.push_back(row.pair);
    }
    for (const Assignment& pair : gone) {
      byAccessPoint_[pair.accessPoint][pair.tagId].serverGone = true;
    }
    for (std::int64_t accessPoint : inside) {
      auto at = byAccessPoint_.find(accessPoint);
      if (at == byAccessPoint_.end()) {
        continue;
      }
      for (auto& [tag, change] : at->second) {
        auto matched = addedRemovals.find(tag);
        if (change.added == 0 || matched == addedRemovals.end() || matched->second != removal) {
          continue;
        }
        removed += change.added;
        out.removedPerTag[tag] += change.added;
        change.added = 0;
      }
    }
    out.counts.removedBy(removal) = removed;
  }
  // The assignments: with a unique key, only where the pair is not there
  // now; without one, everywhere.
  for (std::size_t k = 0; k < tags.size(); ++k) {
    std::int64_t added = 0;
    for (std::int64_t accessPoint : inside) {
      Change& change = byAccessPoint_[accessPoint][tags[k]];
      auto rows = serverRows.find({accessPoint, tags[k]});
      const std::int64_t onServer =
          change.serverGone || rows == serverRows.end() ? 0 : rows->second;
      if (uniquePairs_ && onServer + change.added > 0) {
        continue;
      }
      ++change.added;
      ++added;
    }
    out.counts.addedBy(k) = added;
  }
  return out;
}

std::vector<Assignment> AssignmentDelta::applied(const std::vector<Assignment>& server) const {
  std::vector<Assignment> pairs;
  for (const Assignment& pair : server) {
    const Change* change = find(pair.accessPoint, pair.tagId);
    if (change == nullptr || !change->serverGone) {
      pairs.push_back(pair);
    }
  }
  for (const auto& [accessPoint, changes] : byAccessPoint_) {
    for (const auto& [tag, change] : changes) {
      for (std::int64_t i = 0; i < change.added; ++i) {
        pairs.push_back({tag, accessPoint});
      }
    }
  }
  return pairs;
}

namespace {

bool isPlainIdentifier(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool contains(std::string_view name, std::string_view marker) {
  return name.find(marker) != std::string_view::npos;
}

// The longest a sort key pads a name to (a TEXT column's names are padded
// to this, not to the column's length): a longer name has no key.
constexpr std::int64_t kMaxPaddedChars = 2048;

// The tables a run writes, for the statements that read their definitions.
constexpr std::string_view kTagTable = "orvo_tag";
constexpr std::string_view kAssignmentTable = "orvo_tag_access_point";
constexpr std::array<Param, 2> kWrittenTables{kTagTable, kAssignmentTable};
constexpr std::array<Param, 3> kKeyTables{kTagTable, kAssignmentTable, kAssignmentTable};
constexpr std::array<Param, 2> kIdTables{kAssignmentTable, kTagTable};

// The largest value of an integer column type `dataType` ("int", ...),
// INT64_MAX when it holds every id or is no integer type this knows.
std::int64_t largestOf(std::string_view dataType, bool isUnsigned) {
  struct Limit {
    std::string_view type;
    std::int64_t signedMax;
    std::int64_t unsignedMax;
  };
  static constexpr Limit kLimits[] = {{"tinyint", 127, 255},
                                      {"smallint", 32767, 65535},
                                      {"mediumint", 8388607, 16777215},
                                      {"int", 2147483647, 4294967295}};
  for (const Limit& limit : kLimits) {
    if (dataType == limit.type) {
      return isUnsigned ? limit.unsignedMax : limit.signedMax;
    }
  }
  return INT64_MAX;
}

}  // namespace

std::string unpredictableLine(std::string_view shownSubject,
                              const std::vector<std::string>& reasons) {
  if (reasons.empty()) {
    return "";
  }
  std::string line(shownSubject);
  line += ") cannot be predicted: ";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    line += i == 0 ? "" : "; ";
    line += reasons[i];
  }
  return line + "\n";
}

Result<TagNameColumn> readTagNameColumn(Connection& db) {
  static constexpr std::array kColumns{ColumnType::kBytes, ColumnType::kBytes, ColumnType::kInt};
  TagNameColumn column;
  bool found = false;
  auto err = db.queryRows(
      "SELECT IFNULL(CHARACTER_SET_NAME, ''), IFNULL(COLLATION_NAME, ''), "
      "IFNULL(CHARACTER_MAXIMUM_LENGTH, -1) FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'orvo_tag' AND COLUMN_NAME = 'tag_name'",
      {}, kColumns, [&](const Row& row) -> std::optional<Error> {
        column.charset = std::string(row.bytes(0));
        column.collation = std::string(row.bytes(1));
        column.maxChars = row.integer(2);
        found = true;
        return std::nullopt;
      });
  if (err) {
    return {{}, Error{"cannot read how the server compares tag names: " + err->message, err->code}};
  }
  if (!found || !isPlainIdentifier(column.charset) || !isPlainIdentifier(column.collation)) {
    return {{},
            Error{"cannot read how the server compares tag names: the column orvo_tag.tag_name "
                  "has no character set and collation this login can see"}};
  }
  // The server says itself whether its collation pads (the name of the
  // attribute's column differs between servers).
  const std::string typed = "CONVERT(? USING " + column.charset + ") COLLATE " + column.collation;
  auto [pads, padErr] = db.queryFirstInt("SELECT " + typed + " = " + typed,
                                         {std::string_view("a"), std::string_view("a ")});
  if (padErr) {
    return {
        {},
        Error{"cannot read how the server compares tag names: " + padErr->message, padErr->code}};
  }
  column.padSpace = pads.value_or(0) == 1;
  return {std::move(column), std::nullopt};
}

std::string nameSortKeySql(const TagNameColumn& column, std::string_view text) {
  if (!column.padSpace) {
    return "WEIGHT_STRING(" + std::string(text) + " COLLATE " + column.collation + ")";
  }
  // WEIGHT_STRING keeps the weights of trailing blanks, which a PAD SPACE
  // comparison ignores: they are cut, and every name is padded to one
  // length, which also pads the levels of a collation of several levels
  // and the characters that weigh as a blank (a no-break space under
  // Unicode collations) as the comparison pads them.
  const std::int64_t width =
      column.maxChars > 0 ? std::min(column.maxChars, kMaxPaddedChars) : kMaxPaddedChars;
  const std::string trimmed = "TRIM(TRAILING ' ' FROM " + std::string(text) + ")";
  return "IF(CHAR_LENGTH(" + trimmed + ") > " + std::to_string(width) + ", NULL, WEIGHT_STRING(" +
         trimmed + " COLLATE " + column.collation + " AS CHAR(" + std::to_string(width) + ")))";
}

Result<bool> assignmentPairsAreUnique(Connection& db) {
  auto [count, err] = db.queryFirstInt(
      "SELECT COUNT(*) FROM (SELECT INDEX_NAME FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'orvo_tag_access_point' "
      "AND NON_UNIQUE = 0 GROUP BY INDEX_NAME "
      "HAVING GROUP_CONCAT(LOWER(COLUMN_NAME) ORDER BY LOWER(COLUMN_NAME)) = "
      "'access_point_id,tag_id') AS pair_keys");
  if (err) {
    return {false, err};
  }
  return {count.value_or(0) > 0, std::nullopt};
}

std::optional<Error> refuseWrites(Connection& db) {
  return db.run("SET SESSION TRANSACTION READ ONLY");
}

namespace {

std::optional<Error> readTriggers(Connection& db, WriteHazards& hazards) {
  static constexpr std::array kColumns{ColumnType::kBytes, ColumnType::kBytes, ColumnType::kBytes,
                                       ColumnType::kBytes};
  return db.queryRows(
      "SELECT LOWER(EVENT_OBJECT_TABLE), TRIGGER_NAME, ACTION_TIMING, EVENT_MANIPULATION "
      "FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = DATABASE() "
      "AND LOWER(EVENT_OBJECT_TABLE) IN (?, ?) ORDER BY TRIGGER_NAME",
      kWrittenTables, kColumns, [&](const Row& row) -> std::optional<Error> {
        const std::string table(row.bytes(0));
        const std::string event(row.bytes(3));
        const std::string reason = "the table " + table + " has the trigger " +
                                   std::string(row.bytes(1)) + " (" + std::string(row.bytes(2)) +
                                   " " + event + "), which a dry run does not fire";
        // One trigger may fire on several events ("INSERT,DELETE").
        const bool inserts = contains(event, "INSERT");
        if (table == kTagTable && inserts) {
          hazards.createTag.push_back(reason);
        }
        if (table == kAssignmentTable && inserts) {
          hazards.assign.push_back(reason);
        }
        if (table == kAssignmentTable && contains(event, "DELETE")) {
          hazards.remove.push_back(reason);
        }
        return std::nullopt;
      });
}

// Foreign keys from the written tables (their inserts must find the row
// they name) and to the assignment table (its deletes may be refused or
// cascade). The assignment table's keys to the tag and the access point
// hold by construction: a run assigns only tags it found or created to
// access points it read.
std::optional<Error> readForeignKeys(Connection& db, WriteHazards& hazards) {
  static constexpr std::array kColumns{ColumnType::kBytes, ColumnType::kBytes, ColumnType::kBytes,
                                       ColumnType::kBytes};
  return db.queryRows(
      "SELECT LOWER(TABLE_NAME), CONSTRAINT_NAME, LOWER(REFERENCED_TABLE_NAME), "
      "LOWER(GROUP_CONCAT(CONCAT(COLUMN_NAME, ' -> ', "
      "IF(REFERENCED_TABLE_SCHEMA = DATABASE(), '', CONCAT(REFERENCED_TABLE_SCHEMA, '.')), "
      "REFERENCED_TABLE_NAME, '.', REFERENCED_COLUMN_NAME) ORDER BY ORDINAL_POSITION)) "
      "FROM information_schema.KEY_COLUMN_USAGE WHERE REFERENCED_TABLE_NAME IS NOT NULL "
      "AND ((TABLE_SCHEMA = DATABASE() AND LOWER(TABLE_NAME) IN (?, ?)) OR "
      "(REFERENCED_TABLE_SCHEMA = DATABASE() AND LOWER(REFERENCED_TABLE_NAME) = ?)) "
      "GROUP BY TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME, REFERENCED_TABLE_NAME "
      "ORDER BY TABLE_NAME, CONSTRAINT_NAME",
      kKeyTables, kColumns, [&](const Row& row) -> std::optional<Error> {
        const std::string table(row.bytes(0));
        const std::string columns(row.bytes(3));
        if (table == kAssignmentTable &&
            (columns == "tag_id -> orvo_tag.tag_id" ||
             columns == "access_point_id -> orvo_access_point.access_point_id")) {
          return std::nullopt;
        }
        const std::string key = "the foreign key " + std::string(row.bytes(1)) + " (" + table +
                                "." + columns + "), which a dry run does not check";
        if (row.bytes(2) == kAssignmentTable && table != kAssignmentTable) {
          hazards.remove.push_back("the table " + table + " refers to " +
                                   std::string(kAssignmentTable) + " by " + key);
        } else if (table == kTagTable) {
          hazards.createTag.push_back("the table " + table + " has " + key);
        } else {
          hazards.assign.push_back("the table " + table + " has " + key);
        }
        return std::nullopt;
      });
}

std::optional<Error> readChecks(Connection& db, WriteHazards& hazards) {
  static constexpr std::array kColumns{ColumnType::kBytes, ColumnType::kBytes};
  return db.queryRows(
      "SELECT LOWER(TABLE_NAME), CONSTRAINT_NAME FROM information_schema.TABLE_CONSTRAINTS "
      "WHERE CONSTRAINT_SCHEMA = DATABASE() AND LOWER(TABLE_NAME) IN (?, ?) "
      "AND CONSTRAINT_TYPE = 'CHECK' ORDER BY CONSTRAINT_NAME",
      kWrittenTables, kColumns, [&](const Row& row) -> std::optional<Error> {
        const std::string table(row.bytes(0));
        const std::string reason = "the table " + table + " has the check constraint " +
                                   std::string(row.bytes(1)) + ", which a dry run does not check";
        (table == kTagTable ? hazards.createTag : hazards.assign).push_back(reason);
        return std::nullopt;
      });
}

}  // namespace

Result<WriteHazards> readWriteHazards(Connection& db) {
  WriteHazards hazards;
  std::optional<Error> err = readTriggers(db, hazards);
  if (!err) {
    err = readForeignKeys(db, hazards);
  }
  if (!err) {
    err = readChecks(db, hazards);
  }
  if (err) {
    return {{},
            Error{"cannot read the triggers and constraints of the tables a run writes: " +
                      err->message,
                  err->code}};
  }
  return {std::move(hazards), std::nullopt};
}

Result<IdLimits> readIdLimits(Connection& db) {
  IdLimits limits;
  static constexpr std::array kColumns{ColumnType::kBytes, ColumnType::kBytes, ColumnType::kBytes,
                                       ColumnType::kInt};
  auto err = db.queryRows(
      "SELECT LOWER(TABLE_NAME), LOWER(COLUMN_NAME), LOWER(DATA_TYPE), "
      "LOWER(COLUMN_TYPE) LIKE '%unsigned%' FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND ((LOWER(TABLE_NAME) = ? AND "
      "LOWER(COLUMN_NAME) IN ('tag_id', 'access_point_id')) OR "
      "(LOWER(TABLE_NAME) = ? AND LOWER(COLUMN_NAME) = 'tag_id'))",
      kIdTables, kColumns, [&](const Row& row) -> std::optional<Error> {
        const std::int64_t largest = largestOf(row.bytes(2), row.integer(3) == 1);
        if (row.bytes(0) == kTagTable) {
          limits.maxNewTagId = largest;
        } else if (row.bytes(1) == "tag_id") {
          limits.maxTagId = largest;
        } else {
          limits.maxAccessPointId = largest;
        }
        return std::nullopt;
      });
  if (err) {
    return {{}, err};
  }
  // The counter, and the largest id for a counter that lags behind it; a
  // run holds the run lock, so no other run creates tags meanwhile.
  static constexpr std::array kCounter{ColumnType::kInt, ColumnType::kInt, ColumnType::kInt};
  err = db.queryRows(
      "SELECT IFNULL((SELECT AUTO_INCREMENT FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'orvo_tag'), 1), "
      "IFNULL((SELECT MAX(tag_id) FROM orvo_tag), 0), @@auto_increment_increment",
      {}, kCounter, [&](const Row& row) -> std::optional<Error> {
        const std::int64_t largest = row.integer(1);
        limits.nextTagId = std::max(row.integer(0), largest < INT64_MAX ? largest + 1 : largest);
        limits.tagIdStep = std::max<std::int64_t>(1, row.integer(2));
        return std::nullopt;
      });
  return {limits, err};
}

namespace {

// The refusal of the value the tag insert gives column `name` (one of
// orvo_tag's), when the column's type cannot hold it.
std::optional<std::string> refusedValue(std::string_view name, std::string_view dataType,
                                        bool isUnsigned, std::int64_t maxChars) {
  struct Given {
    std::string_view column;
    std::string_view value;
    bool number;
  };
  static constexpr Given kGiven[] = {{"tag_colour", "1309699", true},
                                     {"tag_description", "KML auto tag", false},
                                     {"last_changed_by", userId, false}};
  for (const Given& given : kGiven) {
    if (name != given.column) {
      continue;
    }
    const bool tooLarge = given.number && largestOf(dataType, isUnsigned) < 1309699;
    const bool tooLong =
        maxChars >= 0 && maxChars < static_cast<std::int64_t>(utf8CharacterCount(given.value));
    if (tooLarge || tooLong) {
      return "the column orvo_tag." + std::string(name) + " (" + std::string(dataType) +
             ") cannot hold the value \"" + std::string(given.value) + "\" the insert gives it";
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> readTagInsertRefusals(Connection& db) {
  std::vector<std::string> refusals;
  static constexpr std::array kColumns{ColumnType::kBytes, ColumnType::kBytes, ColumnType::kInt,
                                       ColumnType::kInt, ColumnType::kInt};
  auto err = db.queryRows(
      "SELECT LOWER(COLUMN_NAME), LOWER(DATA_TYPE), LOWER(COLUMN_TYPE) LIKE '%unsigned%', "
      "IS_NULLABLE = 'NO' AND COLUMN_DEFAULT IS NULL AND LOWER(EXTRA) NOT LIKE '%auto_increment%' "
      "AND LOWER(EXTRA) NOT LIKE '%generated%' AND LOWER(EXTRA) NOT IN ('virtual', 'stored', "
      "'persistent'), IFNULL(CHARACTER_MAXIMUM_LENGTH, -1) "
      "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
      "'orvo_tag' ORDER BY ORDINAL_POSITION",
      {}, kColumns, [&](const Row& row) -> std::optional<Error> {
        const std::string_view name = row.bytes(0);
        static constexpr std::string_view kGivenValues[] = {
            "tag_name", "tag_colour", "tag_description", "last_changed_on", "last_changed_by"};
        const bool given = std::find(std::begin(kGivenValues), std::end(kGivenValues), name) !=
                           std::end(kGivenValues);
        if (!given && row.integer(3) == 1) {
          refusals.push_back("the column orvo_tag." + std::string(name) +
                             " has no default and the insert gives it no value");
        }
        if (auto refused = refusedValue(name, row.bytes(1), row.integer(2) == 1, row.integer(4))) {
          refusals.push_back(*refused);
        }
        return std::nullopt;
      });
  return {std::move(refusals), err};
}

Result<DryRun> DryRun::start(Connection& db) {
  auto [column, columnErr] = readTagNameColumn(db);
  if (columnErr) {
    return {DryRun({}, true, {}, {}, {}), columnErr};
  }
  auto [unique, uniqueErr] = assignmentPairsAreUnique(db);
  if (uniqueErr) {
    return {DryRun({}, true, {}, {}, {}), uniqueErr};
  }
  auto [hazards, hazardErr] = readWriteHazards(db);
  if (hazardErr) {
    return {DryRun({}, true, {}, {}, {}), hazardErr};
  }
  auto [limits, limitErr] = readIdLimits(db);
  if (limitErr) {
    return {DryRun({}, true, {}, {}, {}), limitErr};
  }
  auto [refusals, refusalErr] = readTagInsertRefusals(db);
  if (refusalErr) {
    return {DryRun({}, true, {}, {}, {}), refusalErr};
  }
  return {DryRun(std::move(column), unique, std::move(hazards), limits, std::move(refusals)),
          std::nullopt};
}

const std::string& DryRun::nameOf(std::int64_t tag) const {
  static const std::string kNone;
  if (isNewTag(tag)) {
    return newTags_[static_cast<std::size_t>(-tag - 1)];
  }
  auto it = storedNames_.find(tag);
  return it == storedNames_.end() ? kNone : it->second;
}

// The name's sort key, its length in the column's character set without
// trailing blanks, and whether that character set holds every character of
// it: one statement.
Result<DryRun::NameSeen> DryRun::seeName(Connection& db, std::string_view name) {
  static constexpr std::array kColumns{ColumnType::kBytes, ColumnType::kInt, ColumnType::kInt};
  NameSeen seen;
  auto err = db.queryRows("SELECT " + nameSortKeySql(column_, "x") +
                              ", CHAR_LENGTH(TRIM(TRAILING ' ' FROM x)), "
                              "CAST(CONVERT(x USING utf8mb4) AS BINARY) = CAST(? AS BINARY) "
                              "FROM (SELECT CONVERT(? USING " +
                              column_.charset + ") AS x) AS q",
                          std::array<Param, 2>{name, name}, kColumns,
                          [&](const Row& row) -> std::optional<Error> {
                            if (!row.isNull(0)) {
                              seen.key = std::string(row.bytes(0));
                            }
                            seen.trimmedChars = row.integer(1);
                            seen.holdable = row.integer(2) == 1;
                            return std::nullopt;
                          });
  return {std::move(seen), err};
}

// The existing tag `id`, its stored name and sort key read when first met.
Result<std::int64_t> DryRun::existingTag(Connection& db, std::int64_t id) {
  if (storedNames_.count(id) != 0) {
    return {id, std::nullopt};
  }
  static constexpr std::array kColumns{ColumnType::kBytes, ColumnType::kBytes};
  auto err = db.queryRows(
      "SELECT tag_name, " + nameSortKeySql(column_, "tag_name") + " FROM orvo_tag WHERE tag_id = ?",
      std::array<Param, 1>{id}, kColumns, [&](const Row& row) -> std::optional<Error> {
        storedNames_[id] = std::string(row.bytes(0));
        if (!row.isNull(1)) {
          keys_[id] = std::string(row.bytes(1));
        }
        return std::nullopt;
      });
  if (err) {
    return {0, err};
  }
  storedNames_.try_emplace(id);
  return {id, std::nullopt};
}

std::int64_t DryRun::predictedId(std::int64_t tag) const {
  if (!isNewTag(tag)) {
    return tag;
  }
  const std::int64_t index = -tag - 1;
  if (index > (INT64_MAX - limits_.nextTagId) / limits_.tagIdStep) {
    return INT64_MAX;
  }
  return limits_.nextTagId + index * limits_.tagIdStep;
}

// A name the server has no tag of: the new tag of an earlier name it finds
// equal, or a new one when the real insert would succeed.
Result<std::int64_t> DryRun::newTag(Connection& db, std::string_view name) {
  auto [seen, err] = seeName(db, name);
  if (err) {
    return {0, err};
  }
  const std::string quoted = "the tag \"" + std::string(name) + "\" would not be created: ";
  if (!seen.holdable) {
    return {0, Error{quoted + "the column tag_name (character set " + column_.charset +
                     ") cannot hold every character of the name"}};
  }
  // A name longer than the column equals no stored name (and has no key
  // when it is longer than the padding).
  const bool comparable = column_.maxChars < 0 || seen.trimmedChars <= column_.maxChars;
  if (seen.key && comparable) {
    if (auto earlier = newTagOfKey_.find(*seen.key); earlier != newTagOfKey_.end()) {
      newTagOfName_.emplace(name, earlier->second);
      return {earlier->second, std::nullopt};
    }
  }
  const auto length = static_cast<std::int64_t>(utf8CharacterCount(name));
  if (column_.maxChars >= 0 && length > column_.maxChars) {
    return {0,
            Error{quoted + "the column tag_name holds at most " + std::to_string(column_.maxChars) +
                  " characters and the name has " + std::to_string(length)}};
  }
  if (!tagRefusals_.empty()) {
    std::string reasons;
    for (const std::string& refusal : tagRefusals_) {
      reasons += reasons.empty() ? "" : "; ";
      reasons += refusal;
    }
    return {0, Error{quoted + reasons}};
  }
  const std::int64_t tag = -static_cast<std::int64_t>(newTags_.size()) - 1;
  const std::int64_t id = predictedId(tag);
  if (id > limits_.maxNewTagId) {
    return {0, Error{quoted + "its id would be " + std::to_string(id) +
                     ", above the largest the column orvo_tag.tag_id holds (" +
                     std::to_string(limits_.maxNewTagId) + ")"}};
  }
  newTags_.emplace_back(name);
  if (seen.key) {
    keys_[tag] = *seen.key;
    newTagOfKey_.emplace(std::move(*seen.key), tag);
  }
  newTagOfName_.emplace(name, tag);
  createdNow_ = tag;
  return {tag, std::nullopt};
}

Result<std::int64_t> DryRun::tagFor(Connection& db, std::string_view name) {
  createdNow_ = 0;
  auto [id, err] = findTagId(db, name);
  if (err) {
    return {0, err};
  }
  if (id > 0) {
    return existingTag(db, id);
  }
  if (auto met = newTagOfName_.find(std::string(name)); met != newTagOfName_.end()) {
    return {met->second, std::nullopt};
  }
  return newTag(db, name);
}

std::vector<std::string> DryRun::unpredictableCreation(std::int64_t tag) const {
  return tag != 0 && tag == createdNow_ ? hazards_.createTag : std::vector<std::string>{};
}

// The real run's inserts store an id the column cannot hold as another
// number, with a warning it fails on: the placemark's first assignment
// with such an id fails.
std::optional<Error> DryRun::checkAssignable(const std::vector<std::int64_t>& inside,
                                             const PlacemarkTags& tags) const {
  const auto largestAccessPoint = std::max_element(inside.begin(), inside.end());
  for (std::int64_t tag : tags.inAssignmentOrder()) {
    const std::string assigning = "assigning tag " + shownTagId(tag) + " would fail: ";
    if (const std::int64_t id = predictedId(tag); id > limits_.maxTagId) {
      return Error{assigning + "its id " + (isNewTag(tag) ? "would be " : "is ") +
                   std::to_string(id) +
                   ", above the largest the column orvo_tag_access_point.tag_id holds (" +
                   std::to_string(limits_.maxTagId) + ")"};
    }
    if (*largestAccessPoint > limits_.maxAccessPointId) {
      return Error{assigning + "the access point " + std::to_string(*largestAccessPoint) +
                   " has an id above the largest the column "
                   "orvo_tag_access_point.access_point_id holds (" +
                   std::to_string(limits_.maxAccessPointId) + ")"};
    }
  }
  return std::nullopt;
}

// The server's assignment rows of the access points `inside` that the
// removals would take, each with its pattern, read as a real run reads them
// but without locking; and the rows of the existing tags among `tags`, which
// decide what the assignments would skip.
Result<std::vector<ReadAssignment>> DryRun::readAssignments(Connection& db,
                                                            const std::vector<std::int64_t>& inside,
                                                            std::string_view placemarkName,
                                                            const PlacemarkTags& tags) {
  std::vector<std::int64_t> existing;
  for (std::int64_t tag : tags.inAssignmentOrder()) {
    if (!isNewTag(tag)) {
      existing.push_back(tag);
    }
  }
  return readAssignmentsMatching(db, inside, earlierTagPatterns(placemarkName), existing,
                                 RowLocks::kNone);
}

// The first removal that would take each tag the run added on `inside`
// from the server: its stored name holds "RNO" or "ANO" (letter case
// counting), or the server finds it equal to the placemark's name, which
// is what its sort key says: the placemark's own tag was found or made
// under a name equal to it. A tag no removal takes is left out.
std::map<std::int64_t, Removal> DryRun::removalsOfAdded(const std::vector<std::int64_t>& inside,
                                                        std::int64_t placemarkTag) const {
  std::map<std::int64_t, Removal> removals;
  auto own = keys_.find(placemarkTag);
  for (std::int64_t tag : delta_.addedTagsOn(inside)) {
    const std::string& name = nameOf(tag);
    if (contains(name, kRegionMarker)) {
      removals[tag] = Removal::kRegionTags;
    } else if (contains(name, kAreaMarker)) {
      removals[tag] = Removal::kAreaTags;
    } else {
      auto key = keys_.find(tag);
      const bool equal = tag == placemarkTag ||
                         (own != keys_.end() && key != keys_.end() && key->second == own->second);
      if (equal) {
        removals[tag] = Removal::kOwnTag;
      }
    }
  }
  return removals;
}

Result<PredictedChange> DryRun::placemark(Connection& db, const std::vector<std::int64_t>& inside,
                                          std::string_view placemarkName, const PlacemarkTags& tags,
                                          std::vector<std::string>& unpredictable) {
  if (inside.empty()) {
    return {{}, std::nullopt};
  }
  auto [server, readErr] = readAssignments(db, inside, placemarkName, tags);
  if (readErr) {
    return {{}, readErr};
  }
  if (auto err = checkAssignable(inside, tags)) {
    return {{}, err};
  }
  PredictedChange change =
      delta_.apply(inside, server, removalsOfAdded(inside, tags.placemark), tags);
  if (change.counts.removed() > 0) {
    unpredictable.insert(unpredictable.end(), hazards_.remove.begin(), hazards_.remove.end());
  }
  unpredictable.insert(unpredictable.end(), hazards_.assign.begin(), hazards_.assign.end());
  return {std::move(change), std::nullopt};
}

}  // namespace kavrel
