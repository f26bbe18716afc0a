#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db.h"
#include "error.h"
#include "run_context.h"
#include "run_observer.h"
#include "tag.h"
#include "text.h"

namespace kavrel {

/// What one placemark would change: the counts of a real run's six
/// statements and the removals per tag.
struct PredictedChange {
  PlacemarkCounts counts{};
  std::map<std::int64_t, std::int64_t> removedPerTag;
};

/// What a run has removed and added so far, per (tag, access point) pair,
/// against the rows the server holds, which a dry run never changes. A pair
/// the server holds is either still there or gone (removed by the run); a
/// pair the run added is counted, because a table without a unique key on
/// the pair takes the same pair more than once.
class AssignmentDelta {
 public:
  /// `uniquePairs`: the table refuses a second row of a pair, so an
  /// assignment that exists already is skipped and not counted.
  explicit AssignmentDelta(bool uniquePairs) : uniquePairs_(uniquePairs) {}

  /// The distinct tags of the pairs the run added so far on `accessPoints`.
  std::vector<std::int64_t> addedTagsOn(const std::vector<std::int64_t>& accessPoints) const;

  /// Applies one placemark on the client as a real run's statements would
  /// apply it on the server: `server` holds the server's rows of the access
  /// points `inside` whose tag matches a removal pattern or is one of
  /// `tags`; `addedPatterns` gives, for each tag of addedTagsOn(inside), the
  /// first removal pattern its name matches (-1 for none). Each removal
  /// takes the rows of its pattern still there and the added pairs of its
  /// pattern; then each of `tags` (region, area, own) in turn is added to
  /// every access point of `inside` that does not carry it now.
  PredictedChange apply(const std::vector<std::int64_t>& inside,
                        const std::vector<ReadAssignment>& server,
                        const std::map<std::int64_t, int>& addedPatterns,
                        const PlacemarkTags& tags);

  /// The server's pairs `server` as the run would leave them: those it
  /// removed left out, those it added put in (every added pair, whatever
  /// `server` was read for).
  std::vector<Assignment> applied(const std::vector<Assignment>& server) const;

 private:
  struct Change {
    bool serverGone = false;
    std::int64_t added = 0;
  };
  const Change* find(std::int64_t accessPoint, std::int64_t tag) const;

  bool uniquePairs_;
  std::unordered_map<std::int64_t, std::map<std::int64_t, Change>> byAccessPoint_;
};

/// How the server compares tag names: the character set and collation of
/// orvo_tag.tag_name (checked to be plain identifiers before they go into a
/// statement) and its length in characters (-1 when it has none).
struct TagNameColumn {
  std::string charset;
  std::string collation;
  std::int64_t maxChars = -1;
};

/// Reads the column tag_name's character set, collation and length from
/// information_schema.
Result<TagNameColumn> readTagNameColumn(Connection& db);

/// Whether the assignment table has a unique key (or primary key) on
/// exactly its (tag_id, access_point_id) pair.
Result<bool> assignmentPairsAreUnique(Connection& db);

/// Makes the session refuse writes: every transaction after it is read
/// only (user variables still work), a safety net for a dry run.
std::optional<Error> refuseWrites(Connection& db);

/// A dry run's state: the tags it would create, the pairs it would remove
/// and add, and how the server compares names. Every statement it sends is
/// a read; what the run would write is held here instead.
class DryRun {
 public:
  /// Reads what the accounting needs from the server.
  static Result<DryRun> start(Connection& db);

  /// The id of the tag named `name`, looked up as a real run looks it up;
  /// when the server has none, the new tag this run would have created
  /// under a name the server finds equal, or else a new one. A name longer
  /// than the column is an error, as the real insert would be.
  Result<std::int64_t> tagFor(Connection& db, std::string_view name);

  /// What the placemark named `placemarkName` would change on the access
  /// points `inside`, with the region, area and own tags `tags`; the
  /// change is then held as done.
  Result<PredictedChange> placemark(Connection& db, const std::vector<std::int64_t>& inside,
                                    std::string_view placemarkName, const PlacemarkTags& tags);

  const AssignmentDelta& delta() const { return delta_; }

 private:
  DryRun(TagNameColumn column, bool uniquePairs)
      : column_(std::move(column)), delta_(uniquePairs) {}

  Result<std::vector<ReadAssignment>> readAssignments(Connection& db,
                                                      const std::vector<std::int64_t>& inside,
                                                      std::string_view placemarkName,
                                                      const PlacemarkTags& tags);
  Result<std::map<std::int64_t, int>> patternsOfAdded(Connection& db,
                                                      const std::vector<std::int64_t>& inside,
                                                      std::string_view placemarkName);
  Result<bool> namesEqual(Connection& db, const std::string& a, std::string_view b);
  Result<std::int64_t> firstEqualName(Connection& db, std::span<const std::size_t> indexes,
                                      std::string_view name);
  Result<std::int64_t> newTagEqualTo(Connection& db, std::string_view name);
  const std::string& nameOf(std::int64_t tag) const;
  std::string compared(std::string_view placeholder) const;

  TagNameColumn column_;
  AssignmentDelta delta_;
  /// The names of the tags this run would create; tag -(i + 1) is entry i.
  std::vector<std::string> newTags_;
  /// The names the server stores for the existing tags the run met.
  std::unordered_map<std::int64_t, std::string> storedNames_;
  /// Answers of the server to "is tag T's name equal to placemark name N".
  std::map<std::pair<std::int64_t, std::string>, bool> equalToName_;
};

/// The id of the region, area or placemark tag named `name` for this run:
/// found or created on the server in a real run, found on the server or
/// held as new on the client in a dry run.
Result<std::int64_t> tagForRun(RunContext& run, std::string_view name);

}  // namespace kavrel
