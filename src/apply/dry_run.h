#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apply/run_observer.h"
#include "base/error.h"
#include "base/text.h"
#include "server/db.h"
#include "store/tag.h"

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
  /// `tags`; `addedRemovals` gives, for each tag of addedTagsOn(inside), the
  /// first removal whose pattern its name matches (a tag left out matches
  /// none). Each removal takes the rows of its pattern still there and the
  /// added pairs it takes; then each of `tags` (region, area, own) in turn
  /// is added to every access point of `inside` that does not carry it now.
  PredictedChange apply(const std::vector<std::int64_t>& inside,
                        const std::vector<ReadAssignment>& server,
                        const std::map<std::int64_t, Removal>& addedRemovals,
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
/// statement), its length in characters (-1 when it has none), and whether
/// the collation ignores trailing blanks (PAD SPACE) or counts them (NO PAD).
struct TagNameColumn {
  std::string charset;
  std::string collation;
  std::int64_t maxChars = -1;
  bool padSpace = true;
};

/// Reads the column tag_name's character set, collation and length from
/// information_schema, and asks the server whether the collation pads.
Result<TagNameColumn> readTagNameColumn(Connection& db);

/// The SQL of the sort key of the text expression `text` under `column`'s
/// collation: equal keys for exactly the names the server finds equal with
/// `=` (under PAD SPACE trailing blanks cut and every name padded to the
/// column's length, at most 2048 characters, as the comparison pads the
/// shorter side; NULL for a longer name).
std::string nameSortKeySql(const TagNameColumn& column, std::string_view text);

/// Whether the assignment table has a unique key (or primary key) on
/// exactly its (tag_id, access_point_id) pair.
Result<bool> assignmentPairsAreUnique(Connection& db);

/// Makes the session refuse writes: every transaction after it is read
/// only (user variables still work), a safety net for a dry run.
std::optional<Error> refuseWrites(Connection& db);

/// What a real run's writes meet that a dry run cannot try without
/// writing: triggers, foreign keys other than the assignment table's own
/// two (to orvo_tag and orvo_access_point, which a run always satisfies)
/// and check constraints on the tables it writes, each said as the reason
/// why the outcome of a write cannot be predicted.
struct WriteHazards {
  /// Met by the insert of a tag.
  std::vector<std::string> createTag;
  /// Met by the inserts of assignments.
  std::vector<std::string> assign;
  /// Met by the deletes of assignments.
  std::vector<std::string> remove;
};

/// Reads the triggers, foreign keys and check constraints of the two
/// tables a run writes (as far as this login may see them).
Result<WriteHazards> readWriteHazards(Connection& db);

/// Why the insert of any tag would fail, read from orvo_tag's columns: a
/// column it gives no value that has no default, or one too small for
/// the value it gives (the colour 1309699, the description "KML auto
/// tag", the user id); empty when it would not.
Result<std::vector<std::string>> readTagInsertRefusals(Connection& db);

/// The largest id the assignment table's columns hold, and what the tag
/// table's next ids will be: an assignment of a larger id is stored as
/// another number (a warning the real run fails on).
struct IdLimits {
  /// The largest tag_id and access_point_id of orvo_tag_access_point
  /// (INT64_MAX when the column's type holds every id).
  std::int64_t maxTagId = INT64_MAX;
  std::int64_t maxAccessPointId = INT64_MAX;
  /// The largest tag_id orvo_tag holds.
  std::int64_t maxNewTagId = INT64_MAX;
  /// The id the next tag created gets, and the step to the one after.
  std::int64_t nextTagId = 1;
  std::int64_t tagIdStep = 1;
};

/// Reads the columns' types and the tag table's counter.
Result<IdLimits> readIdLimits(Connection& db);

/// A dry run's state: the tags it would create, the pairs it would remove
/// and add, and how the server compares names. Every statement it sends is
/// a read; what the run would write is held here instead.
class DryRun {
 public:
  /// Reads what the accounting needs from the server.
  static Result<DryRun> start(Connection& db);

  /// The id of the tag named `name`, looked up as a real run looks it up;
  /// when the server has none, the new tag this run would have created
  /// under a name the server finds equal, or else a new one. A name the
  /// column cannot hold (too long, or characters its character set
  /// lacks) and a tag whose id the column could not take are errors, as
  /// the real insert would fail. One statement besides the lookup for a
  /// name the server has no tag of, and none for a name met before.
  Result<std::int64_t> tagFor(Connection& db, std::string_view name);

  /// Why creating the tag `tag`, when the last tagFor would create it,
  /// cannot be predicted; empty otherwise or when nothing stands in the way.
  std::vector<std::string> unpredictableCreation(std::int64_t tag) const;

  /// What the placemark named `placemarkName` would change on the access
  /// points `inside`, with the region, area and own tags `tags`; the
  /// change is then held as done. An assignment that the real run's
  /// insert would fail on (an id the assignment table cannot hold) is an
  /// error; `unpredictable` gets the reasons why the real writes could end
  /// otherwise than counted.
  Result<PredictedChange> placemark(Connection& db, const std::vector<std::int64_t>& inside,
                                    std::string_view placemarkName, const PlacemarkTags& tags,
                                    std::vector<std::string>& unpredictable);

  const AssignmentDelta& delta() const { return delta_; }

 private:
  DryRun(TagNameColumn column, bool uniquePairs, WriteHazards hazards, IdLimits limits,
         std::vector<std::string> tagRefusals)
      : column_(std::move(column)),
        delta_(uniquePairs),
        hazards_(std::move(hazards)),
        limits_(limits),
        tagRefusals_(std::move(tagRefusals)) {}

  /// What the server says of a name it has no tag of.
  struct NameSeen {
    /// None for a name longer than a sort key pads to.
    std::optional<std::string> key;
    std::int64_t trimmedChars = 0;
    bool holdable = false;
  };
  Result<NameSeen> seeName(Connection& db, std::string_view name);
  Result<std::int64_t> existingTag(Connection& db, std::int64_t id);
  Result<std::int64_t> newTag(Connection& db, std::string_view name);
  std::optional<Error> checkAssignable(const std::vector<std::int64_t>& inside,
                                       const PlacemarkTags& tags) const;
  std::int64_t predictedId(std::int64_t tag) const;

  Result<std::vector<ReadAssignment>> readAssignments(Connection& db,
                                                      const std::vector<std::int64_t>& inside,
                                                      std::string_view placemarkName,
                                                      const PlacemarkTags& tags);
  std::map<std::int64_t, Removal> removalsOfAdded(const std::vector<std::int64_t>& inside,
                                                  std::int64_t placemarkTag) const;
  const std::string& nameOf(std::int64_t tag) const;

  TagNameColumn column_;
  AssignmentDelta delta_;
  WriteHazards hazards_;
  IdLimits limits_;
  std::vector<std::string> tagRefusals_;
  /// The names of the tags this run would create; tag -(i + 1) is entry i.
  std::vector<std::string> newTags_;
  /// The names the server stores for the existing tags the run met.
  std::unordered_map<std::int64_t, std::string> storedNames_;
  /// The sort key of every tag the run met, existing or new.
  std::unordered_map<std::int64_t, std::string> keys_;
  /// The new tag of each sort key, and of each name met (as written).
  std::unordered_map<std::string, std::int64_t> newTagOfKey_;
  std::unordered_map<std::string, std::int64_t> newTagOfName_;
  /// The tag the last tagFor would create, 0 when it found one.
  std::int64_t createdNow_ = 0;
};

/// The line that says why the real writes of `shownSubject` (a region,
/// area or placemark as the lines show it) could end otherwise than a dry
/// run counts: "NAME) cannot be predicted: REASON; REASON"; empty when
/// there is no reason.
std::string unpredictableLine(std::string_view shownSubject,
                              const std::vector<std::string>& reasons);

}  // namespace kavrel
