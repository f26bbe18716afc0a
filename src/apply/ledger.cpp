#include "apply/ledger.h"

#include <array>
#include <cstdio>

#include "base/text.h"
#include "server/batch.h"

namespace kavrel {
namespace {

const char* kindName(TagKind kind) {
  switch (kind) {
    case TagKind::kRegion:
      return "region";
    case TagKind::kArea:
      return "area";
    case TagKind::kPlacemark:
      return "placemark";
  }
  return "";
}

std::int64_t valueOr0(const std::map<std::int64_t, std::int64_t>& map, std::int64_t key) {
  auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

// Reads "tag_id, COUNT(*)" rows into `counts`.
std::optional<Error> readCounts(Connection& db, const std::string& sql, Params params,
                                std::map<std::int64_t, std::int64_t>& counts) {
  static constexpr std::array kColumns{ColumnType::kInt, ColumnType::kInt};
  return db.queryRows(sql, params, kColumns, [&counts](const Row& row) -> std::optional<Error> {
    counts[row.integer(0)] = row.integer(1);
    return std::nullopt;
  });
}

}  // namespace

void Ledger::touch(std::int64_t id, const std::string& name, TagKind kind) {
  if (index_.count(id) != 0) {
    return;
  }
  index_[id] = tags_.size();
  tags_.push_back({id, name, kind, -1, -1});
}

void Ledger::removed(const std::map<std::int64_t, std::int64_t>& perTag, std::int64_t total) {
  for (const auto& [tagId, count] : perTag) {
    removed_[tagId] += count;
  }
  totalRemoved_ += total;
}

void Ledger::placemarkApplied(const PlacemarkOutcome& outcome) {
  removed(outcome.removedPerTag, outcome.counts.removed());
  added(outcome.tags.region, outcome.counts.addedRegion);
  added(outcome.tags.area, outcome.counts.addedArea);
  added(outcome.tags.placemark, outcome.counts.addedPlacemark);
}

void Ledger::added(std::int64_t tagId, std::int64_t count) {
  added_[tagId] += count;
  totalAdded_ += count;
}

std::int64_t Ledger::removedOf(std::int64_t tagId) const { return valueOr0(removed_, tagId); }

std::int64_t Ledger::addedOf(std::int64_t tagId) const { return valueOr0(added_, tagId); }

std::optional<Error> Ledger::countBefore(Connection& db) {
  countsBefore_.clear();
  return readCounts(db, "SELECT tag_id, COUNT(*) FROM orvo_tag_access_point GROUP BY tag_id", {},
                    countsBefore_);
}

std::optional<Error> Ledger::countAfter(Connection& db) {
  std::vector<std::int64_t> ids;
  for (const TouchedTag& tag : tags_) {
    ids.push_back(tag.id);
  }
  std::map<std::int64_t, std::int64_t> after;
  auto err = forEachBatch(ids, kIdsPerStatement, [&](std::span<const std::int64_t> batch) {
    std::vector<Param> params(batch.begin(), batch.end());
    return readCounts(db,
                      "SELECT tag_id, COUNT(*) FROM orvo_tag_access_point WHERE tag_id IN (" +
                          placeholders(batch.size()) + ") GROUP BY tag_id",
                      params, after);
  });
  if (err) {
    return err;
  }
  for (TouchedTag& tag : tags_) {
    tag.before = valueOr0(countsBefore_, tag.id);
    tag.after = valueOr0(after, tag.id);
  }
  return std::nullopt;
}

void Ledger::predictAfter() {
  for (TouchedTag& tag : tags_) {
    tag.before = valueOr0(countsBefore_, tag.id);
    tag.after = tag.before - removedOf(tag.id) + addedOf(tag.id);
  }
}

std::string Ledger::summary() const {
  std::string text = "\nSummary (access points carrying each tag):\n";
  char line[128];
  std::snprintf(line, sizeof line, "%-10s %10s %10s %10s %10s %10s  %s\n", "kind", "tag id",
                "before", "after", "removed", "added", "name");
  text += line;
  for (const TouchedTag& tag : tags_) {
    std::snprintf(line, sizeof line, "%-10s %10s %10lld %10lld %10lld %10lld  ", kindName(tag.kind),
                  shownTagId(tag.id).c_str(), static_cast<long long>(tag.before),
                  static_cast<long long>(tag.after), static_cast<long long>(removedOf(tag.id)),
                  static_cast<long long>(addedOf(tag.id)));
    text += line;
    text += shownName(tag.name);
    text += '\n';
  }
  std::snprintf(line, sizeof line, "Assignments removed: %lld, added: %lld\n",
                static_cast<long long>(totalRemoved_), static_cast<long long>(totalAdded_));
  text += line;
  return text;
}

}  // namespace kavrel
