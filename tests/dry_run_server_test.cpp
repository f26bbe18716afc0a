// What a dry run asks the private test server: how tag names compare under
// the column's collation, told by one sort key per name.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "apply/dry_run.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

struct Collation {
  const char* charset;
  const char* collation;
  const char* columnType;
};

// Names that differ only in what some collation ignores: letter case,
// trailing blanks, a trailing no-break space, accents, an expansion.
const std::vector<std::string> kNames = {
    "Yard",
    "yard",
    "Yard ",
    "Yard  ",
    "YARD\t",
    "Y\xc3\xa4rd",
    "Yard\xc2\xa0",
    "Yard \xc2\xa0",
    "Stra\xc3\x9f"
    "e",
    "Strasse",
    "STRASSE ",
    "a",
    "A ",
    "\xc3\xa4",
    " a",
};

TEST(DryRunServerTest, SortKeysAreEqualExactlyWhenTheServerFindsNamesEqual) {
  // PAD SPACE and NO PAD, one level and several, and a column too long to
  // pad its names to.
  const Collation kCollations[] = {
      {"utf8mb4", "utf8mb4_general_ci", "VARCHAR(40)"},
      {"utf8mb4", "utf8mb4_general_nopad_ci", "VARCHAR(40)"},
      {"utf8mb4", "utf8mb4_unicode_ci", "VARCHAR(40)"},
      {"utf8mb4", "utf8mb4_unicode_520_nopad_ci", "VARCHAR(40)"},
      {"utf8mb4", "utf8mb4_bin", "VARCHAR(40)"},
      {"utf8mb4", "utf8mb4_nopad_bin", "VARCHAR(40)"},
      {"utf8mb4", "uca1400_as_cs", "VARCHAR(40)"},
      {"utf8mb4", "uca1400_ai_ci", "TEXT"},
      {"utf8mb3", "utf8mb3_general_ci", "VARCHAR(40)"},
      {"latin1", "latin1_swedish_ci", "VARCHAR(40)"},
      {"latin1", "latin1_german2_ci", "VARCHAR(40)"},
  };
  for (const Collation& c : kCollations) {
    SCOPED_TRACE(c.collation);
    test::TestDb t;
    ASSERT_TRUE(t.ok());
    t.exec(std::string("ALTER TABLE orvo_tag MODIFY tag_name ") + c.columnType + " CHARACTER SET " +
           c.charset + " COLLATE " + c.collation + " NOT NULL");
    auto [column, columnErr] = readTagNameColumn(t.db());
    ASSERT_FALSE(columnErr) << columnErr->message;

    // A dry run's new tags: two names share one exactly when the server
    // finds them equal (the real run's lookup would find the first).
    auto [dry, startErr] = DryRun::start(t.db());
    ASSERT_FALSE(startErr) << startErr->message;
    std::vector<std::int64_t> tags;
    for (const std::string& name : kNames) {
      auto [tag, err] = dry.tagFor(t.db(), name);
      ASSERT_FALSE(err) << err->message;
      tags.push_back(tag);
    }
    const std::string typed =
        std::string("CONVERT(? USING ") + c.charset + ") COLLATE " + c.collation;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        auto [equal, err] =
            t.admin().queryFirstInt("SELECT " + typed + " = " + typed, {kNames[i], kNames[j]});
        ASSERT_FALSE(err) << err->message;
        EXPECT_EQ(tags[i] == tags[j], equal == 1)
            << "\"" << kNames[i] << "\" and \"" << kNames[j] << "\"";
      }
    }

    // The keys of stored names, as a dry run reads them for the tags it
    // finds, against the server's comparison of the stored names.
    for (const std::string& name : kNames) {
      t.addTag(name);
    }
    const std::string key = nameSortKeySql(column, "a.tag_name");
    const std::string other = nameSortKeySql(column, "b.tag_name");
    static constexpr std::array kColumns{ColumnType::kBytes, ColumnType::kBytes, ColumnType::kInt,
                                         ColumnType::kInt};
    int pairs = 0;
    auto err = t.admin().queryRows(
        "SELECT a.tag_name, b.tag_name, a.tag_name = b.tag_name, " + key + " = " + other +
            " FROM orvo_tag AS a JOIN orvo_tag AS b ON a.tag_id < b.tag_id",
        {}, kColumns, [&](const Row& row) -> std::optional<Error> {
          ++pairs;
          EXPECT_EQ(row.integer(2), row.integer(3))
              << "\"" << row.bytes(0) << "\" and \"" << row.bytes(1) << "\"";
          return std::nullopt;
        });
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(pairs, static_cast<int>(kNames.size() * (kNames.size() - 1) / 2));
  }
}

// A name longer than a sort key pads to (in a TEXT column) has no key: two
// such names that differ only past the padding stay two tags.
TEST(DryRunServerTest, NamesLongerThanTheKeysPaddingAreNotTakenForEqual) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  t.exec("ALTER TABLE orvo_tag MODIFY tag_name TEXT CHARACTER SET utf8mb4 NOT NULL");
  auto [dry, startErr] = DryRun::start(t.db());
  ASSERT_FALSE(startErr) << startErr->message;
  const std::string head(3000, 'x');
  auto [first, firstErr] = dry.tagFor(t.db(), head + "1");
  auto [second, secondErr] = dry.tagFor(t.db(), head + "2");
  auto [again, againErr] = dry.tagFor(t.db(), head + "1");
  ASSERT_FALSE(firstErr || secondErr || againErr);
  EXPECT_NE(first, second);
  EXPECT_EQ(again, first);
}

}  // namespace
}  // namespace kavrel
