// Tag lookup and creation, and the assignment and removal of tags on the
// access points inside a polygon, on the private test server.
#include "tag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "support/test_db.h"

namespace kavrel {
namespace {

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

void setPolygon(Connection& db, const std::string& variable, const std::string& wkt) {
  auto [outcome, err] =
      db.execute("SET @`" + variable + "` = ST_GEOMFROMTEXT(?)", {std::string_view(wkt)});
  ASSERT_FALSE(err) << err->message;
}

TEST(TagTest, OtherTagsLeaveOutRegionAndAreaNames) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  auto [empty, emptyErr] = GetOtherTags(t.db());
  EXPECT_FALSE(emptyErr);
  EXPECT_TRUE(empty.empty());

  std::int64_t plain = t.addTag("Front door");
  t.addTag("North RNO");
  t.addTag("PIANO HALL");
  std::int64_t zone = t.addTag("Zone 4");
  auto [ids, err] = GetOtherTags(t.db());
  EXPECT_FALSE(err);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{plain, zone}));
}

TEST(TagTest, GetOrCreateTagCreatesOnceWithItsColumns) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  auto [id, err] = GetOrCreateTag(t.db(), " Block 7 ", userId);
  ASSERT_FALSE(err) << err->message;
  EXPECT_GT(id, 0);
  auto [again, againErr] = GetOrCreateTag(t.db(), " Block 7 ", userId);
  EXPECT_FALSE(againErr);
  EXPECT_EQ(again, id);
  EXPECT_EQ(t.count("orvo_tag"), 1);

  auto [row, rowErr] = t.admin().queryText(
      "SELECT CONCAT_WS('|', tag_name, tag_colour, tag_description, last_changed_by, "
      "TIMESTAMPDIFF(SECOND, last_changed_on, now()) < 60) FROM orvo_tag WHERE tag_id = ?",
      {id});
  ASSERT_FALSE(rowErr);
  EXPECT_EQ(*row, " Block 7 |1309699|KML auto tag|d0ae3b9f-28e3-4a33-81b9-83849bc17623|1");

  auto [emptyName, emptyErr] = GetOrCreateTag(t.db(), "", userId);
  EXPECT_FALSE(emptyErr);
  EXPECT_GT(emptyName, id);
}

TEST(TagTest, StoredTagWithoutPositiveIdCountsAsMissing) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  t.exec("INSERT INTO orvo_tag (tag_id, tag_name) VALUES (-5, 'Ghost')");
  auto [id, err] = GetOrCreateTag(t.db(), "Ghost", userId);
  ASSERT_FALSE(err);
  EXPECT_GT(id, 0);
  EXPECT_EQ(t.count("orvo_tag"), 2);
}

// A failed lookup must not be mistaken for a missing tag: that would insert
// a second tag of the same name on a connection that is failing.
TEST(TagTest, FailedLookupIsAnErrorAndInsertsNothing) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  t.addTag("Block 7");
  // A login that may insert tags but not read them: every lookup fails.
  const std::string user = "'ins_" + t.name() + "'@'127.0.0.1'";
  t.exec("CREATE USER " + user + " IDENTIFIED BY 'pw'");
  t.exec("GRANT INSERT ON " + t.name() + ".orvo_tag TO " + user);
  auto [limited, openErr] =
      Connection::open(test::testServerAddress(t.name()), "ins_" + t.name(), "pw");
  ASSERT_FALSE(openErr) << openErr->message;
  ASSERT_TRUE(limited.isOpen());

  auto [lookup, lookupErr] = GetTagIdFor(limited, "Block 7");
  ASSERT_TRUE(lookupErr);
  EXPECT_NE(lookupErr->message.find("SELECT command denied"), std::string::npos)
      << lookupErr->message;
  EXPECT_EQ(lookup, 0);

  auto [id, err] = GetOrCreateTag(limited, "Block 7", userId);
  ASSERT_TRUE(err);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(t.count("orvo_tag"), 1);
  t.exec("DROP USER " + user);
}

// Region and area tags are recognised by "RNO" and "ANO" in capitals, as
// the folders are; under the case-insensitive collations that servers use
// by default, a plain LIKE would also take "Piano room" for an area tag and
// strip it from every access point. Each character set and collation a
// real tag table may have.
TEST(TagTest, RegionAndAreaPatternsAreCaseSensitiveUnderEveryCollation) {
  const char* kTableCharsets[] = {
      "utf8mb4 COLLATE utf8mb4_general_ci", "utf8mb4 COLLATE utf8mb4_unicode_ci",
      "utf8mb4 COLLATE utf8mb4_bin",        "utf8mb3 COLLATE utf8mb3_general_ci",
      "latin1 COLLATE latin1_swedish_ci",
  };
  for (const char* charset : kTableCharsets) {
    SCOPED_TRACE(charset);
    test::TestDb t;
    ASSERT_TRUE(t.ok());
    t.exec(std::string("ALTER TABLE orvo_tag CONVERT TO CHARACTER SET ") + charset);
    std::int64_t ap = t.addAccessPoint(1, 1);
    std::int64_t region = t.addTag("North RNO");
    std::int64_t area = t.addTag("\xC3\x81rea ANO");  // "Área ANO"
    std::vector<std::int64_t> foreign = {t.addTag("Piano room"), t.addTag("Governor office"),
                                         t.addTag("canoe club"), t.addTag("Mono rnoano")};
    for (std::int64_t tag : {region, area}) {
      t.assign(tag, ap);
    }
    for (std::int64_t tag : foreign) {
      t.assign(tag, ap);
    }

    auto [others, othersErr] = GetOtherTags(t.db());
    ASSERT_FALSE(othersErr) << othersErr->message;
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, foreign);

    auto [rno, rnoErr] = RemoveNamedTagsFromLocks(t.db(), {ap}, "%RNO%", NameMatch::kCaseSensitive);
    ASSERT_FALSE(rnoErr) << rnoErr->message;
    EXPECT_EQ(rno, 1);
    auto [ano, anoErr] = RemoveNamedTagsFromLocks(t.db(), {ap}, "%ANO%", NameMatch::kCaseSensitive);
    ASSERT_FALSE(anoErr) << anoErr->message;
    EXPECT_EQ(ano, 1);
    Pairs kept;
    for (std::int64_t tag : foreign) {
      kept.emplace_back(tag, ap);
    }
    EXPECT_EQ(t.assignments(), kept);

    // The statement that decides containment in the server compares alike.
    setPolygon(t.db(), "b", "POLYGON((0.5 0.5,1.5 0.5,1.5 1.5,0.5 1.5,0.5 0.5))");
    t.assign(region, ap);
    auto [inGeometry, geometryErr] = RemoveNamedTagsFromLocksInGeometry(t.db(), "b", "%ANO%");
    ASSERT_FALSE(geometryErr) << geometryErr->message;
    EXPECT_EQ(inGeometry, 0);
    auto [regionAgain, regionErr] = RemoveNamedTagsFromLocksInGeometry(t.db(), "b", "%RNO%");
    ASSERT_FALSE(regionErr) << regionErr->message;
    EXPECT_EQ(regionAgain, 1);
    EXPECT_EQ(t.assignments(), kept);
  }
}

// The placemark's own tag is removed by the comparison its lookup used:
// under a case-insensitive collation "block 7" found the tag "Block 7", so
// the removal by that name must take it too.
TEST(TagTest, OwnTagRemovalComparesAsTheLookup) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::int64_t ap = t.addAccessPoint(1, 1);
  std::int64_t own = t.addTag("Block 7");
  t.assign(own, ap);
  auto [found, findErr] = GetTagIdFor(t.db(), "block 7");
  ASSERT_FALSE(findErr);
  EXPECT_EQ(found, own);
  auto [removed, err] =
      RemoveNamedTagsFromLocks(t.db(), {ap}, likeExactly("block 7"), NameMatch::kServer);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(removed, 1);
}

// The three removals read their assignments in one pass: each assignment
// goes to the first pattern its tag matches, as if the removals ran one
// after the other, and the id lists are padded, which must neither repeat
// nor lose a row. The deletes name exactly those pairs, in short statements
// also padded; a pair that went meanwhile is not counted.
TEST(TagTest, RemovalsReadOnceAndDeleteExactlyWhatEachPatternTakes) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::vector<std::int64_t> aps;
  for (int i = 0; i < 5; ++i) {
    aps.push_back(t.addAccessPoint(i, i));
  }
  std::int64_t outside = t.addAccessPoint(9, 9);
  std::int64_t region = t.addTag("North RNO");
  std::int64_t area = t.addTag("Lake ANO");
  std::int64_t both = t.addTag("RNO and ANO");
  std::int64_t own = t.addTag("Block_7");
  std::int64_t lookalike = t.addTag("Block 7");  // "_" is not a wildcard here
  std::int64_t foreign = t.addTag("Piano room");
  for (std::int64_t tag : {region, area, both, own, lookalike, foreign}) {
    for (std::int64_t ap : {aps[0], aps[2], aps[4], outside}) {
      t.assign(tag, ap);
    }
  }
  const TagPattern patterns[] = {{"%RNO%", NameMatch::kCaseSensitive},
                                 {"%ANO%", NameMatch::kCaseSensitive},
                                 {likeExactly("block_7"), NameMatch::kServer}};
  // Five ids: a list padded to eight.
  auto [found, err] = AssignmentsMatching(t.db(), aps, patterns);
  ASSERT_FALSE(err) << err->message;
  ASSERT_EQ(found.size(), 3u);
  auto sorted = [](std::vector<Assignment> list) {
    std::sort(list.begin(), list.end(), [](const Assignment& a, const Assignment& b) {
      return std::tie(a.tagId, a.accessPoint) < std::tie(b.tagId, b.accessPoint);
    });
    return list;
  };
  auto pairsOf = [&](std::initializer_list<std::int64_t> tags) {
    std::vector<Assignment> list;
    for (std::int64_t tag : tags) {
      for (std::int64_t ap : {aps[0], aps[2], aps[4]}) {
        list.push_back({tag, ap});
      }
    }
    return sorted(list);
  };
  EXPECT_EQ(sorted(found[0]), pairsOf({region, both}));
  EXPECT_EQ(sorted(found[1]), pairsOf({area}));
  EXPECT_EQ(sorted(found[2]), pairsOf({own}));

  t.exec("DELETE FROM orvo_tag_access_point WHERE tag_id = " + std::to_string(region) +
         " AND access_point_id = " + std::to_string(aps[2]));
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto [removed, deleteErr] = DeleteAssignments(t.db(), found[i]);
    ASSERT_FALSE(deleteErr) << deleteErr->message;
    EXPECT_EQ(removed, i == 0 ? 5 : 3) << "pattern " << i;
  }
  Pairs left = t.assignments();
  Pairs expected;
  for (std::int64_t tag : {region, area, both, own, lookalike, foreign}) {
    expected.emplace_back(tag, outside);
    if (tag == lookalike || tag == foreign) {
      for (std::int64_t ap : {aps[0], aps[2], aps[4]}) {
        expected.emplace_back(tag, ap);
      }
    }
  }
  std::sort(expected.begin(), expected.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
}

// Many pairs: several deletes, the last one padded; every row goes once.
TEST(TagTest, LongRemovalDeletesEveryPairOnce) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::int64_t region = t.addTag("North RNO");
  std::vector<std::int64_t> aps;
  std::string values;
  for (int i = 0; i < 203; ++i) {
    aps.push_back(t.addAccessPoint(i, 0));
    values += (i ? ",(" : "(") + std::to_string(region) + "," + std::to_string(aps.back()) + ")";
  }
  t.exec("INSERT INTO orvo_tag_access_point (tag_id, access_point_id) VALUES " + values);
  auto [removed, err] = RemoveNamedTagsFromLocks(t.db(), aps, "%RNO%", NameMatch::kCaseSensitive);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(removed, 203);
  EXPECT_TRUE(t.assignments().empty());
}

// Deletes go through the primary key only where it is the (tag, access
// point) pair; a table keyed otherwise keeps the server's own choice. On
// every layout exactly the named pairs go.
TEST(TagTest, DeletesUseThePrimaryKeyOnlyWhereItIsThePair) {
  struct Layout {
    const char* name;
    const char* alter;  // empty: the tests' own schema
    PairLookup expected;
  };
  const Layout kLayouts[] = {
      {"primary key (tag_id, access_point_id)", "", PairLookup::kPrimaryKey},
      {"primary key (access_point_id, tag_id)",
       "DROP PRIMARY KEY, ADD PRIMARY KEY (access_point_id, tag_id)", PairLookup::kPrimaryKey},
      {"surrogate primary key, unique pair",
       "DROP PRIMARY KEY, ADD COLUMN id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY FIRST, "
       "ADD UNIQUE KEY pair (tag_id, access_point_id)",
       PairLookup::kServerChooses},
      {"unique pair, no primary key",
       "DROP PRIMARY KEY, ADD UNIQUE KEY pair (tag_id, access_point_id)",
       PairLookup::kServerChooses},
  };
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    test::TestDb t;
    ASSERT_TRUE(t.ok());
    if (*layout.alter != '\0') {
      t.exec(std::string("ALTER TABLE orvo_tag_access_point ") + layout.alter);
    }
    auto [lookup, err] = HowToFindAssignments(t.db());
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(lookup, layout.expected);

    std::int64_t a = t.addAccessPoint(1, 1);
    std::int64_t b = t.addAccessPoint(2, 2);
    std::int64_t x = t.addTag("X RNO");
    std::int64_t y = t.addTag("Y ANO");
    for (std::int64_t tag : {x, y}) {
      t.assign(tag, a);
      t.assign(tag, b);
    }
    const Assignment named[] = {{x, a}, {y, b}, {x, b}};
    auto [removed, deleteErr] = DeleteAssignments(t.db(), named, lookup);
    ASSERT_FALSE(deleteErr) << deleteErr->message;
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(t.assignments(), (Pairs{{y, a}}));
  }
}

// INSERT IGNORE skips duplicates, which is wanted, but it also turns every
// other error into a warning: a tag id too large for the column would be
// stored as another id. Such an assignment fails instead.
TEST(TagTest, AssignmentWarningsOtherThanDuplicatesAreErrors) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::int64_t a = t.addAccessPoint(1, 1);
  std::int64_t b = t.addAccessPoint(2, 2);
  std::int64_t tag = t.addTag("T");
  t.assign(tag, a);
  setPolygon(t.db(), "b", "POLYGON((0.5 0.5,2.5 0.5,2.5 2.5,0.5 2.5,0.5 0.5))");

  // Duplicates alone: skipped, not counted, no error.
  auto [count, err] = TagLocks(t.db(), {a, b}, tag);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(count, 1);
  auto [again, againErr] = TagLocksInGeometry(t.db(), "b", tag);
  ASSERT_FALSE(againErr) << againErr->message;
  EXPECT_EQ(again, 0);

  t.exec("ALTER TABLE orvo_tag_access_point MODIFY tag_id INT NOT NULL");
  const std::int64_t tooLarge = (std::int64_t{1} << 31) + 5;
  auto before = t.assignments();
  auto [ids, idsErr] = TagLocks(t.db(), {a, b}, tooLarge);
  ASSERT_TRUE(idsErr);
  EXPECT_EQ(ids, -1);
  EXPECT_NE(idsErr->message.find("1264"), std::string::npos) << idsErr->message;
  auto [inGeometry, geometryErr] = TagLocksInGeometry(t.db(), "b", tooLarge);
  ASSERT_TRUE(geometryErr);
  EXPECT_EQ(inGeometry, -1);
  // The rows the server did store (under another id) are the caller's to
  // roll back; here, outside a transaction, they show why this matters.
  EXPECT_NE(t.assignments(), before);
}

// Access points on a 10 x 10 grid of whole numbers; polygons keep off the
// grid lines so no point lies on an edge.
class GeometryTagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.ok());
    inside1 = t.addAccessPoint(1, 1);
    inside2 = t.addAccessPoint(2, 2);
    outside = t.addAccessPoint(8, 8);
    setPolygon(t.db(), "block_main", "POLYGON((0.5 0.5,3.5 0.5,3.5 3.5,0.5 3.5,0.5 0.5))");
  }
  test::TestDb t;
  std::int64_t inside1 = 0, inside2 = 0, outside = 0;
};

TEST_F(GeometryTagTest, AssignmentCountsOnlyNewPairsInside) {
  std::int64_t tag = t.addTag("Block");
  t.assign(tag, inside1);
  auto [count, err] = TagLocksInGeometry(t.db(), "block_main", tag);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(t.assignments(), (Pairs{{tag, inside1}, {tag, inside2}}));

  auto [unset, unsetErr] = TagLocksInGeometry(t.db(), "never_set", tag);
  EXPECT_FALSE(unsetErr);
  EXPECT_EQ(unset, 0);
}

TEST_F(GeometryTagTest, RemovalTakesMatchingTagsInsideOnly) {
  std::int64_t rno = t.addTag("North RNO");
  std::int64_t ano = t.addTag("Centre ANO");
  std::int64_t other = t.addTag("Cleaning crew");
  for (std::int64_t ap : {inside1, inside2, outside}) {
    t.assign(rno, ap);
    t.assign(ano, ap);
    t.assign(other, ap);
  }
  auto [count, err] = RemoveNamedTagsFromLocksInGeometry(t.db(), "block_main", "%RNO%");
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(count, 2);
  EXPECT_EQ(t.accessPointsTagged("North RNO"), (std::vector<std::int64_t>{outside}));
  EXPECT_EQ(t.accessPointsTagged("Centre ANO"),
            (std::vector<std::int64_t>{inside1, inside2, outside}));
  EXPECT_EQ(t.accessPointsTagged("Cleaning crew").size(), 3u);

  setPolygon(t.db(), "block_main", "POLYGON((9 9,9.5 9,9.5 9.5,9 9))");
  auto [none, noneErr] = RemoveNamedTagsFromLocksInGeometry(t.db(), "block_main", "%ANO%");
  EXPECT_FALSE(noneErr);
  EXPECT_EQ(none, 0);

  std::ignore = t.db().execute("SET @`block_main` = NULL");
  auto [nullCount, nullErr] = RemoveNamedTagsFromLocksInGeometry(t.db(), "block_main", "%");
  EXPECT_FALSE(nullErr);
  EXPECT_EQ(nullCount, 0);
}

// Removing a placemark's own tag by name must match that name exactly: a
// name holding LIKE's wildcards or escape characters is not a pattern.
TEST_F(GeometryTagTest, ExactNameRemovalIgnoresWildcards) {
  struct Case {
    std::string name;
    std::string lookalike;
  };
  const Case kCases[] = {
      {"Zone_12", "Zone112"}, {"50% off", "50 %% off and more"},
      {"a\\b", "a\\\\b"},     {"a\\_b", "a\\xb"},
      {"pipe|_x", "pipe|yx"}, {"x|", "x||"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    t.exec("DELETE FROM orvo_tag_access_point");
    std::int64_t own = t.addTag(c.name);
    std::int64_t lookalike = t.addTag(c.lookalike);
    t.assign(own, inside1);
    t.assign(lookalike, inside1);
    auto [count, err] =
        RemoveNamedTagsFromLocksInGeometry(t.db(), "block_main", likeExactly(c.name));
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(t.assignments(), (Pairs{{lookalike, inside1}}));
  }
}

TEST_F(GeometryTagTest, VariableNamesNeverChangeTheStatement) {
  const std::string names[] = {"a'b", "semi;colon", "dash--dash", "back`quote", "new\nline"};
  std::int64_t tag = t.addTag("T");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string quoted = "@`";
    for (char c : name) {
      quoted += c;
      if (c == '`') quoted += '`';
    }
    quoted += "`";
    auto [set, setErr] = t.db().execute(
        "SET " + quoted + " = ST_GEOMFROMTEXT('POLYGON((0.5 0.5,1.5 0.5,1.5 1.5,0.5 0.5))')");
    ASSERT_FALSE(setErr) << setErr->message;
    t.exec("DELETE FROM orvo_tag_access_point");
    auto [count, err] = TagLocksInGeometry(t.db(), name, tag);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(count, 1);
    auto [removed, removeErr] = RemoveNamedTagsFromLocksInGeometry(t.db(), name, "T");
    ASSERT_FALSE(removeErr) << removeErr->message;
    EXPECT_EQ(removed, 1);
  }
}

// The removal must not be planned as a dependent subquery run once per
// assignment row: that scans the whole assignment table every time.
TEST_F(GeometryTagTest, RemovalPlanHasNoDependentSubquery) {
  auto sql = createTagRemovalLocksInGeometryAreaWithTagSQL("block_main", "%RNO%");
  // EXPLAIN's ten columns, read as text; select_type is the second.
  const std::vector<ColumnType> columns(10, ColumnType::kBytes);
  std::string plan;
  auto err = t.db().queryRows("EXPLAIN " + sql.statement, std::array<Param, 1>{sql.param}, columns,
                              [&plan](const Row& row) {
                                plan += std::string(row.bytes(1)) + "\n";
                                return std::optional<Error>();
                              });
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(plan.find("DEPENDENT"), std::string::npos) << plan;
  EXPECT_FALSE(plan.empty());
}

}  // namespace
}  // namespace kavrel
