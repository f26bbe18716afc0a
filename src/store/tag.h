#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/db.h"

namespace kavrel {

/// What a folder's name holds (in capitals) to be a region, and what a
/// folder's name inside a region holds to be an area; a tag whose name
/// holds either is one of this tool's region or area tags.
inline constexpr std::string_view kRegionMarker = "RNO";
inline constexpr std::string_view kAreaMarker = "ANO";

/// Signs every tag the tool creates, as its `last_changed_by`.
inline constexpr std::string_view userId = "d0ae3b9f-28e3-4a33-81b9-83849bc17623";

/// The ids of every tag whose name contains neither "ANO" nor "RNO", in the
/// server's order. Letter case counts, whatever the column's collation: a
/// "Piano room" tag is another system's tag. A failed query or read returns
/// an empty list and the error.
Result<std::vector<std::int64_t>> readOtherTags(Connection& db);

/// The id of the first tag the server returns whose name equals `name`, or 0
/// when no row came back. A failed lookup is returned as an error, never as
/// "not found", so a broken connection cannot lead to a duplicate tag.
Result<std::int64_t> findTagId(Connection& db, std::string_view name);

/// The id of the tag named `name`, created first (colour 1309699,
/// description "KML auto tag", now(), `user`) when no tag with a positive id
/// has that name. A failed lookup or insert returns 0 and the error. An
/// insert that raises any warning (a name longer than the column, cut under
/// a non-strict sql_mode, would never be found again by its full name) fails
/// too, naming the column's limit when the name is over it; outside a
/// transaction its row is rolled back, inside one the caller's rollback
/// takes it back.
Result<std::int64_t> findOrCreateTag(Connection& db, std::string_view name, std::string_view user);

/// How a removal's text is compared with tag names.
enum class NameMatch {
  /// A LIKE pattern (escape "|") in which letter case counts whatever the
  /// column's character set and collation ("%RNO%" does not match "Governor
  /// office"), as the folder names are tested.
  kCaseSensitive,
  /// The name itself, compared with `=` as findTagId compares it: the
  /// placemark's own tag is removed by the comparison that found it
  /// (trailing blanks and letter case as the column's collation says).
  kEqual,
};

/// The condition on `column` for `match`: "LIKE ... ESCAPE '|'" or "= ?".
/// The case-sensitive form converts the pattern to utf8mb4 and puts a binary
/// collation on it, which the server then applies to the column whatever
/// its own collation (utf8mb4 with any collation, utf8mb3, latin1) and
/// whatever character set the session exchanges text in.
std::string tagNameCondition(std::string_view column, NameMatch match);

/// One access point's assignment of one tag.
struct Assignment {
  std::int64_t tagId = 0;
  std::int64_t accessPoint = 0;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

/// A removal's LIKE pattern (escape "|") or, for NameMatch::kEqual, the
/// name itself, and how tag names are compared with it.
struct TagPattern {
  std::string pattern;
  NameMatch match = NameMatch::kCaseSensitive;
};

/// The three removals of a placemark, in the order they run: every region
/// tag, every area tag, and the placemark's own tag by its name.
enum class Removal { kRegionTags, kAreaTags, kOwnTag };
inline constexpr std::array<Removal, 3> kRemovals{Removal::kRegionTags, Removal::kAreaTags,
                                                  Removal::kOwnTag};

/// The patterns of the three removals, entry i for kRemovals[i]; the
/// placemark's own tag is compared with "=" as the lookup that found it
/// compared ("_" and "%" in a name are not wildcards, trailing blanks count
/// as the collation says).
std::array<TagPattern, 3> earlierTagPatterns(std::string_view placemarkName);

/// The removal of earlierTagPatterns' entry `index`; none for an index out
/// of range (a row read only for its tag, -1).
std::optional<Removal> removalAt(int index);

/// Whether a read locks the rows it reads.
enum class RowLocks {
  /// Until the transaction ends (a locking read of the latest rows).
  kLock,
  /// Not at all (a consistent read): for a dry run, which changes nothing
  /// and keeps no other writer waiting.
  kNone,
};

/// One assignment row as a removal read finds it: the index of the first
/// pattern its tag matches, or -1 for a row read only because its tag is
/// one of the tags asked for besides the patterns.
struct ReadAssignment {
  Assignment pair;
  int pattern = -1;
};

/// The assignment rows of the access points `accessPoints` whose tag
/// matches one of `patterns` or is one of `alsoTags`, in one pass, each
/// with the first pattern its tag matches; read as `locks` says (see
/// assignmentsMatching).
Result<std::vector<ReadAssignment>> readAssignmentsMatching(
    Connection& db, const std::vector<std::int64_t>& accessPoints,
    std::span<const TagPattern> patterns, std::span<const std::int64_t> alsoTags, RowLocks locks);

/// The assignments of the access points `accessPoints` whose tag matches
/// one of `patterns`, one list per pattern, read in one pass. An assignment
/// whose tag matches several patterns is in the list of the first: the
/// lists are what removals by each pattern in turn would take. With
/// RowLocks::kLock the read locks every assignment row of those access
/// points (and, under REPEATABLE READ, the gaps beside them) until the
/// transaction ends, so none can be added or changed before the caller
/// deletes what it found; no other assignment row and no tag row is locked.
/// Outside a transaction the locks go when the statement ends.
Result<std::vector<std::vector<Assignment>>> assignmentsMatching(
    Connection& db, const std::vector<std::int64_t>& accessPoints,
    std::span<const TagPattern> patterns, RowLocks locks = RowLocks::kLock);

/// How a delete reaches the assignment rows it names.
enum class PairLookup {
  /// The server picks an index that holds both columns.
  kServerChooses,
  /// Through the primary key, which is (tag_id, access_point_id). InnoDB
  /// then deletes each row through its clustered record; through a
  /// secondary index it would check every entry for other transactions'
  /// locks first, at several times the cost per row.
  kPrimaryKey,
};

/// kPrimaryKey when the primary key of `orvo_tag_access_point` is exactly
/// its (tag_id, access_point_id) pair, in either order; else
/// kServerChooses. A failed query returns kServerChooses and the error.
Result<PairLookup> howToFindAssignments(Connection& db);

/// Deletes exactly `assignments`, each named by its (tag, access point)
/// pair, so that no other assignment row is read or locked. Returns the
/// number of rows deleted (an assignment that went meanwhile is not
/// counted), or -1 and the error.
Result<std::int64_t> deleteAssignments(Connection& db, std::span<const Assignment> assignments,
                                       PairLookup lookup = PairLookup::kServerChooses);

/// Gives tag `tagId` to each of `accessPoints`. Returns the number of
/// assignments inserted (those that exist already are skipped and not
/// counted), or -1 and the error; a warning other than a skipped duplicate
/// is an error: the server would have stored something else or nothing.
Result<std::int64_t> assignTag(Connection& db, const std::vector<std::int64_t>& accessPoints,
                               std::int64_t tagId);

}  // namespace kavrel
