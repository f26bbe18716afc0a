#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apply/run_observer.h"
#include "base/error.h"
#include "server/db.h"

namespace kavrel {

/// A region, area or placemark tag that the run got or created, with what
/// the run did to it.
struct TouchedTag {
  std::int64_t id = 0;
  std::string name;
  TagKind kind = TagKind::kRegion;
  /// Access points carrying the tag before the run and after it; -1 until
  /// counted.
  std::int64_t before = -1;
  std::int64_t after = -1;
};

/// The account of a run: the tags it touched, in the order it first met
/// them, and the assignments it removed and added, per tag and in all.
class Ledger final : public RunObserver {
 public:
  void tagTouched(std::int64_t id, const std::string& name, TagKind kind) override {
    touch(id, name, kind);
  }
  void placemarkApplied(const PlacemarkOutcome& outcome) override;
  /// Notes that the run got or created tag `id` for a region, area or
  /// placemark; a tag met again keeps its first entry.
  void touch(std::int64_t id, const std::string& name, TagKind kind);
  /// Notes a removal that deleted `total` assignments, `perTag` of them
  /// per tag (as counted just before the delete).
  void removed(const std::map<std::int64_t, std::int64_t>& perTag, std::int64_t total);
  void added(std::int64_t tagId, std::int64_t count);

  /// Counts, for every tag, the access points that carry it now: call it
  /// before the run changes anything.
  std::optional<Error> countBefore(Connection& db);
  /// Counts the access points that carry each touched tag now, and fills
  /// `before` (0 for tags that had none or did not exist) and `after`.
  std::optional<Error> countAfter(Connection& db);
  /// Fills `before` as countAfter does and `after` from the removals and
  /// additions noted: for a dry run, whose changes exist only here.
  void predictAfter();

  const std::vector<TouchedTag>& tags() const { return tags_; }
  std::int64_t removedOf(std::int64_t tagId) const;
  std::int64_t addedOf(std::int64_t tagId) const;

  /// The summary table, one line per touched tag, then the totals.
  std::string summary() const;

 private:
  std::vector<TouchedTag> tags_;
  std::map<std::int64_t, std::size_t> index_;
  std::map<std::int64_t, std::int64_t> removed_;
  std::map<std::int64_t, std::int64_t> added_;
  std::map<std::int64_t, std::int64_t> countsBefore_;
  std::int64_t totalRemoved_ = 0;
  std::int64_t totalAdded_ = 0;
};

}  // namespace kavrel
