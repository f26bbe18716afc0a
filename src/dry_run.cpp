#include "dry_run.h"

#include <algorithm>
#include <set>

#include "batch.h"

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
                                       const std::map<std::int64_t, int>& addedPatterns,
                                       const PlacemarkTags& placemarkTags) {
  PredictedChange out;
  const std::array<std::int64_t, 3> tags = placemarkTags.inAssignmentOrder();
  std::array<std::int64_t, 6> counts{};
  // The server's rows per pair (more than one only without a unique key).
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> serverRows;
  for (const ReadAssignment& row : server) {
    ++serverRows[{row.pair.accessPoint, row.pair.tagId}];
  }
  // The removals: every row of the pattern's tags that the run has not
  // removed yet, then every pair the run added whose tag matches it first.
  for (int pattern = 0; pattern < 3; ++pattern) {
    std::int64_t removed = 0;
    std::vector<Assignment> gone;
    for (const ReadAssignment& row : server) {
      if (row.pattern != pattern) {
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
        auto matched = addedPatterns.find(tag);
        if (change.added == 0 || matched == addedPatterns.end() || matched->second != pattern) {
          continue;
        }
        removed += change.added;
        out.removedPerTag[tag] += change.added;
        change.added = 0;
      }
    }
    counts[static_cast<std::size_t>(pattern)] = removed;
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
    counts[3 + k] = added;
  }
  out.counts = {counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]};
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

// How many new tags' names one statement compares a name with.
constexpr std::size_t kNamesPerComparison = 256;

}  // namespace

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
  return {std::move(column), std::nullopt};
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

Result<DryRun> DryRun::start(Connection& db) {
  auto [column, columnErr] = readTagNameColumn(db);
  if (columnErr) {
    return {DryRun({}, true), columnErr};
  }
  auto [unique, uniqueErr] = assignmentPairsAreUnique(db);
  if (uniqueErr) {
    return {DryRun({}, true), uniqueErr};
  }
  return {DryRun(std::move(column), unique), std::nullopt};
}

std::string DryRun::compared(std::string_view placeholder) const {
  std::string text = "CONVERT(";
  text += placeholder;
  text += " USING ";
  text += column_.charset;
  text += ") COLLATE ";
  text += column_.collation;
  return text;
}

const std::string& DryRun::nameOf(std::int64_t tag) const {
  static const std::string kNone;
  if (isNewTag(tag)) {
    return newTags_[static_cast<std::size_t>(-tag - 1)];
  }
  auto it = storedNames_.find(tag);
  return it == storedNames_.end() ? kNone : it->second;
}

Result<bool> DryRun::namesEqual(Connection& db, const std::string& a, std::string_view b) {
  auto [equal, err] =
      db.queryFirstInt("SELECT " + compared("?") + " = " + compared("?"), {std::string_view(a), b});
  if (err) {
    return {false, err};
  }
  return {equal.value_or(0) == 1, std::nullopt};
}

// The index of the first of `names` that the server finds equal to `name`
// under the column's collation, or -1: one statement.
Result<std::int64_t> DryRun::firstEqualName(Connection& db, std::span<const std::size_t> indexes,
                                            std::string_view name) {
  const std::vector<std::size_t> list = padded(indexes);
  std::string sql = "SELECT IFNULL(CASE";
  std::vector<Param> params;
  params.reserve(list.size() + 1);
  for (std::size_t i : list) {
    sql += " WHEN x = " + compared("?") + " THEN " + std::to_string(i);
    params.emplace_back(std::string_view(newTags_[i]));
  }
  sql += " END, -1) FROM (SELECT " + compared("?") + " AS x) AS q";
  params.emplace_back(name);
  auto [index, err] = db.queryFirstInt(sql, params);
  return {index.value_or(-1), err};
}

// The new tag whose name the server finds equal to `name`, or 0. Tags are
// new only when no tag equal to them existed, so at most one is equal.
Result<std::int64_t> DryRun::newTagEqualTo(Connection& db, std::string_view name) {
  for (std::size_t i = 0; i < newTags_.size(); ++i) {
    if (newTags_[i] == name) {
      return {-static_cast<std::int64_t>(i) - 1, std::nullopt};
    }
  }
  std::vector<std::size_t> indexes(newTags_.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    indexes[i] = i;
  }
  std::int64_t found = 0;
  auto err = forEachBatch(indexes, kNamesPerComparison,
                          [&](std::span<const std::size_t> batch) -> std::optional<Error> {
                            if (found != 0) {
                              return std::nullopt;
                            }
                            auto [index, queryErr] = firstEqualName(db, batch, name);
                            if (!queryErr && index >= 0) {
                              found = -index - 1;
                            }
                            return queryErr;
                          });
  return {found, err};
}

Result<std::int64_t> DryRun::tagFor(Connection& db, std::string_view name) {
  auto [id, err] = GetTagIdFor(db, name);
  if (err) {
    return {0, err};
  }
  if (id > 0) {
    if (storedNames_.count(id) == 0) {
      auto [stored, nameErr] = db.queryText("SELECT tag_name FROM orvo_tag WHERE tag_id = ?", {id});
      if (nameErr) {
        return {0, nameErr};
      }
      storedNames_[id] = stored.value_or("");
    }
    return {id, std::nullopt};
  }
  auto [earlier, earlierErr] = newTagEqualTo(db, name);
  if (earlierErr || earlier != 0) {
    return {earlier, earlierErr};
  }
  const auto length = static_cast<std::int64_t>(utf8CharacterCount(name));
  if (column_.maxChars >= 0 && length > column_.maxChars) {
    return {0, Error{"the tag \"" + std::string(name) +
                     "\" would not be created: the column tag_name holds at most " +
                     std::to_string(column_.maxChars) + " characters and the name has " +
                     std::to_string(length)}};
  }
  newTags_.emplace_back(name);
  return {-static_cast<std::int64_t>(newTags_.size()), std::nullopt};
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
  return ReadAssignmentsMatching(db, inside, earlierTagPatterns(placemarkName), existing,
                                 RowLocks::kNone);
}

// The first removal pattern that each tag the run added on `inside` would
// match on the server: its stored name holds "RNO" or "ANO" (letter case
// counting), or the server finds it equal to the placemark's name.
Result<std::map<std::int64_t, int>> DryRun::patternsOfAdded(Connection& db,
                                                            const std::vector<std::int64_t>& inside,
                                                            std::string_view placemarkName) {
  std::map<std::int64_t, int> patterns;
  for (std::int64_t tag : delta_.addedTagsOn(inside)) {
    const std::string& name = nameOf(tag);
    if (contains(name, "RNO")) {
      patterns[tag] = 0;
      continue;
    }
    if (contains(name, "ANO")) {
      patterns[tag] = 1;
      continue;
    }
    auto key = std::make_pair(tag, std::string(placemarkName));
    auto cached = equalToName_.find(key);
    if (cached == equalToName_.end()) {
      auto [equal, err] = namesEqual(db, name, placemarkName);
      if (err) {
        return {{}, err};
      }
      cached = equalToName_.emplace(std::move(key), equal).first;
    }
    patterns[tag] = cached->second ? 2 : -1;
  }
  return {std::move(patterns), std::nullopt};
}

Result<PredictedChange> DryRun::placemark(Connection& db, const std::vector<std::int64_t>& inside,
                                          std::string_view placemarkName,
                                          const PlacemarkTags& tags) {
  if (inside.empty()) {
    return {{}, std::nullopt};
  }
  auto [server, readErr] = readAssignments(db, inside, placemarkName, tags);
  if (readErr) {
    return {{}, readErr};
  }
  auto [patterns, patternErr] = patternsOfAdded(db, inside, placemarkName);
  if (patternErr) {
    return {{}, patternErr};
  }
  return {delta_.apply(inside, server, patterns, tags), std::nullopt};
}

Result<std::int64_t> tagForRun(RunContext& run, std::string_view name) {
  if (run.dryRun != nullptr) {
    return run.dryRun->tagFor(run.db, name);
  }
  return GetOrCreateTag(run.db, name, userId);
}

}  // namespace kavrel
