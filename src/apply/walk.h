#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "apply/run_context.h"
#include "base/error.h"
#include "kml/base.h"

namespace kavrel {

/// What the walk of a map finds, in the file's order.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  /// A group whose name holds "RNO" (in capitals), outside any region.
  virtual std::optional<Error> region(const kml::GroupStructure& group) = 0;
  /// A group whose name holds "ANO" (in capitals), inside the last region.
  virtual std::optional<Error> area(const kml::GroupStructure& group) = 0;
  /// The placemarks of the first groups below the last area that hold any.
  virtual std::optional<Error> placemarks(const std::vector<kml::Placemark>& placemarks) = 0;
};

/// Walks `groups` by the map's rules and tells `visitor` what it finds:
/// a group whose name holds "RNO" is a region, and its sub-folders then
/// sub-documents are searched for areas; other groups are searched further
/// for regions, Folders before Documents. Inside a region, a group whose
/// name holds "ANO" is an area; other groups are searched further for
/// areas. Below an area names are not tested: a group with placemarks
/// hands them on; one without is searched further, Folders then Documents.
/// Stops at the visitor's first error and returns it.
std::optional<Error> walkMap(const std::vector<kml::GroupStructure>& groups, WalkVisitor& visitor);

/// The groups the walk of a file starts from, in order: the root's Folders,
/// then, when the run walks root-level Documents too, its Documents. It
/// points into the file's records, which must outlive it.
class WalkedGroups {
 public:
  WalkedGroups(const kml::Kml& kml, bool rootDocuments);
  /// The lists of groups, in the order they are walked.
  const std::vector<const std::vector<kml::GroupStructure>*>& lists() const { return lists_; }
  /// How many groups the walk starts from.
  std::size_t size() const;

 private:
  std::vector<const std::vector<kml::GroupStructure>*> lists_;
};

/// Applies the map's `groups`: each region's and area's tag got or created
/// and reported, each area's placemarks applied (applyPlacemarks). Returns
/// the first failure (a tag that could not be got or made, a placemark
/// that could not be applied); the run must then end.
std::optional<Error> applyMap(RunContext& run, const std::vector<kml::GroupStructure>& groups);
/// Applies each list of `walked` in turn, as above, up to the first failure.
std::optional<Error> applyMap(RunContext& run, const WalkedGroups& walked);

/// How many placemarks the walk of `groups` applies, without touching the
/// database.
std::size_t countWalkedPlacemarks(const std::vector<kml::GroupStructure>& groups);
std::size_t countWalkedPlacemarks(const WalkedGroups& walked);

/// Whether the walk of `groups` finds a region.
bool holdsRegion(const std::vector<kml::GroupStructure>& groups);
bool holdsRegion(const WalkedGroups& walked);

}  // namespace kavrel
