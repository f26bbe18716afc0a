#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/tag.h"

namespace kavrel {

/// What a tag stands for in the map.
enum class TagKind { kRegion, kArea, kPlacemark };

/// The tags a placemark's access points get: its region's, its area's and
/// its own.
struct PlacemarkTags {
  std::int64_t region = 0;
  std::int64_t area = 0;
  std::int64_t placemark = 0;

  /// The three in the order they are assigned.
  std::array<std::int64_t, 3> inAssignmentOrder() const { return {region, area, placemark}; }
};

/// What a placemark's transaction did, statement by statement: the
/// assignments it removed (of every region tag, every area tag, its own
/// tag by name) and the ones it added (of its region's, area's and own
/// tag).
struct PlacemarkCounts {
  std::int64_t removedRegion = 0;
  std::int64_t removedArea = 0;
  std::int64_t removedPlacemark = 0;
  std::int64_t addedRegion = 0;
  std::int64_t addedArea = 0;
  std::int64_t addedPlacemark = 0;

  std::int64_t removed() const { return removedRegion + removedArea + removedPlacemark; }
  /// The count of the removal `removal`.
  std::int64_t& removedBy(Removal removal) {
    switch (removal) {
      case Removal::kRegionTags:
        return removedRegion;
      case Removal::kAreaTags:
        return removedArea;
      case Removal::kOwnTag:
        break;
    }
    return removedPlacemark;
  }
  /// The count of assignment `k` in PlacemarkTags::inAssignmentOrder.
  std::int64_t& addedBy(std::size_t k) {
    return k == 0 ? addedRegion : k == 1 ? addedArea : addedPlacemark;
  }
  /// The six counts in the order the statements run, as the report's files
  /// list them.
  std::array<std::int64_t, 6> inStatementOrder() const {
    return {removedRegion, removedArea, removedPlacemark, addedRegion, addedArea, addedPlacemark};
  }
  friend bool operator==(const PlacemarkCounts&, const PlacemarkCounts&) = default;
};

/// One placemark whose changes stand (committed; in a dry run, accounted).
/// The views point into the caller's data and live only for the call.
struct PlacemarkOutcome {
  std::string_view name;    ///< the placemark's name, as in the file
  std::string_view region;  ///< its region's name
  std::string_view area;    ///< its area's name
  PlacemarkTags tags;
  /// The access points inside its boundary, ascending.
  std::span<const std::int64_t> inside;
  /// The boundary as the server holds it, in well-known binary; empty when
  /// it had none.
  std::string_view boundaryWkb;
  PlacemarkCounts counts;
  /// The assignments removed, per tag id.
  const std::map<std::int64_t, std::int64_t>& removedPerTag;
};

/// Learns what the walk does, as it does it: the ledger, the report and the
/// progress line each keep what they need, so the walk knows none of them.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  /// The walk got or created tag `id` for a region, area or placemark.
  virtual void tagTouched(std::int64_t id, const std::string& name, TagKind kind) = 0;
  /// A placemark's changes stand.
  virtual void placemarkApplied(const PlacemarkOutcome& outcome) = 0;
};

/// Hands every event to each observer added, in the order they were added.
class RunObservers final : public RunObserver {
 public:
  void add(RunObserver& observer) { observers_.push_back(&observer); }
  void tagTouched(std::int64_t id, const std::string& name, TagKind kind) override {
    for (RunObserver* observer : observers_) {
      observer->tagTouched(id, name, kind);
    }
  }
  void placemarkApplied(const PlacemarkOutcome& outcome) override {
    for (RunObserver* observer : observers_) {
      observer->placemarkApplied(outcome);
    }
  }

 private:
  std::vector<RunObserver*> observers_;
};

}  // namespace kavrel
