// User-variable names and the polygon text of one ring: sanitize,
// quoteVariableName, createGeometryAreaSQL, and the mapping of names the
// server would refuse (too long, characters outside the BMP).

#include "geo/geometry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "support/apply_fixture.h"
#include "support/temp_dir.h"

namespace kavrel {
namespace {

using namespace std::string_literals;

struct Case {
  std::string input;
  std::string expected;
};

// Repeats `piece` `count` times.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// The number of characters of `text`, or -1 when it is not valid UTF-8
// within the BMP (or holds U+0000).
long acceptedLength(std::string_view text) {
  long count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const Utf8Char ch = decodeUtf8At(text, pos);
    if (!ch.valid || ch.codePoint == 0 || ch.codePoint > 0xffff) return -1;
    pos += ch.length;
  }
  return count;
}

TEST(Sanitize, ReplacesEachListedCharacterByOneUnderscore) {
  for (const char c : std::string_view(" -&<>=?!'\")(")) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_EQ(sanitize(std::string{'A', c, 'b'}), "a_b");
    EXPECT_EQ(sanitize(std::string(2, c)), "__");
  }
}

TEST(Sanitize, Cases) {
  const Case kCases[] = {
      {"", ""},
      {"Plain", "plain"},
      {"Zone - A (north)", "zone___a__north_"},
      {"O'Neil \"Big\" <1>=2? Yes! & more", "o_neil__big___1__2__yes____more"},
      // Kept: back-quote . , / ; : % tab, line feed, no-break space.
      {"A`b.c,d/e;f:g%h\ti\nj\xc2\xa0k", "a`b.c,d/e;f:g%h\ti\nj\xc2\xa0k"},
      {"__x__", "__x__"},
      {"ÄÖÜ Straße", "äöü_straße"},
      {"ΑΘΗΝΑ-ΣΟΦΟΣ", "αθηνα_σοφοσ"},
      {"МОСКВА (Центр)", "москва__центр_"},
      {"İSTANBUL", "istanbul"},
      {"Café 😀", "café_😀"},
      {"A\0B"s, "a\0b"s},
      // Invalid bytes stay; what is around them is still handled.
      {"A\xff"
       "B C",
       "a\xff"
       "b_c"},
      {"\xc3-\xc3", "\xc3_\xc3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(sanitize(c.input), c.expected);
  }
}

TEST(Sanitize, NamesDifferingInCaseOrListedCharactersMeet) {
  EXPECT_EQ(sanitize("Park North"), sanitize("park-north"));
  EXPECT_EQ(sanitize("ÄRA (1)"), sanitize("ära_!1?"));
}

TEST(QuoteVariableName, Cases) {
  const Case kCases[] = {
      {"", "@``"},       {"zone_main", "@`zone_main`"}, {"a`b", "@`a``b`"},
      {"``", "@``````"}, {"a\nb\tc", "@`a\nb\tc`"},     {"x';--\"", "@`x';--\"`"},
      {"äöü", "@`äöü`"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(quoteVariableName(c.input), c.expected);
  }
  EXPECT_EQ(quoteVariableName("a`b").size(), std::string("a`b").size() + 4);
}

TEST(CreateGeometryAreaSQL, PolygonText) {
  const Case kCases[] = {
      {"", "POLYGON(())"},
      {"1,2,0 3,4,0 5,6,0 1,2,0", "POLYGON((1 2,3 4,5 6,1 2))"},
      {"1.5,-2.25 3,4 1.5,-2.25", "POLYGON((1.5 -2.25,3 4,1.5 -2.25))"},
      {"1,2,3,4 5,6,7,8", "POLYGON((1 2,5 6))"},
      {"  1,2   3,4  ", "POLYGON((1 2,3 4))"},
      {"abc def", "POLYGON(())"},
      {" \n\t ", "POLYGON(())"},
      {"a,b c,d", "POLYGON((a b,c d))"},
      // A space after a comma splits the tuple.
      {"1, 2 3,4", "POLYGON((1 ,3 4))"},
      {"1 ,2", "POLYGON((2))"},
      // Commas are trimmed before white space, one pass each.
      {", 1,2", "POLYGON((,1 2))"},
      {"1,2 ,", "POLYGON((1 2,))"},
      {",", "POLYGON(())"},
      // Indented lines, altitude: the line feed falls into the third field.
      {"\n          1,2,0\n          3,4,0\n          1,2,0\n        ", "POLYGON((1 2,3 4,1 2))"},
      // Every XML white-space character separates tuples: line feeds, CR
      // LF, tabs, with or without spaces beside them.
      {"\n  1,2\n  3,4\n  1,2\n", "POLYGON((1 2,3 4,1 2))"},
      {"1,2,0\r\n 3,4,0\r\n", "POLYGON((1 2,3 4))"},
      {"1,2,0\n3,4,0\n5,6,0", "POLYGON((1 2,3 4,5 6))"},
      {"1,2\r\n3,4\r\n5,6", "POLYGON((1 2,3 4,5 6))"},
      {"\t1,2\t3,4", "POLYGON((1 2,3 4))"},
      {"1,2 \n3,4\t\t 5,6", "POLYGON((1 2,3 4,5 6))"},
      {"1,2\r3,4", "POLYGON((1 2,3 4))"},
      // Other white space is no separator (the server judges the field).
      {"1,2\v3,4", "POLYGON((1 2\v3))"},
      // Unicode white space goes only at the ends.
      {"\xe3\x80\x80"
       "1,2 3,4\xc2\xa0",
       "POLYGON((1 2,3 4))"},
      {"1,2\xc2\xa0 3,4", "POLYGON((1 2\xc2\xa0,3 4))"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    const AreaSql sql = createGeometryAreaSQL("zone_main", c.input);
    EXPECT_EQ(sql.polygon, c.expected);
    EXPECT_EQ(sql.statement, "SET @`zone_main` = ST_GEOMFROMTEXT(?)");
  }
}

// A ring needs four points, the last the same as the first; what is not a
// ring is said before anything is sent. Fields the client cannot compare
// are left for the server to judge.
TEST(CreateGeometryAreaSQL, SaysWhyPointsMakeNoRing) {
  const Case kCases[] = {
      // Rings, however their tuples are separated.
      {"0,0 1,0 1,1 0,0", ""},
      {"0,0,5\n1,0,5\n1,1,5\n0,0,5", ""},
      {"0,0\r\n1,0\r\n1,1\r\n0,0\r\n", ""},
      {"0,0\t1,0\t1,1\t0,0", ""},
      {" 0,0\n\t1,0 \r\n 1,1\t 0,0 ", ""},
      // Closed when the numbers are equal, however written.
      {"0.0,1e0 1,0 1,1 0,1.000", ""},
      // Not numbers: the server decides.
      {"a,b 1,0 1,1 c,d", ""},
      {"", "has no point; a ring needs at least four, the last the same as the first"},
      {"abc", "has no point; a ring needs at least four, the last the same as the first"},
      {"5,6,0", "has 1 point; a ring needs at least four, the last the same as the first"},
      {"5,6\n5,6", "has 2 points; a ring needs at least four, the last the same as the first"},
      {"0,0\t1,0\t0,0", "has 3 points; a ring needs at least four, the last the same as the first"},
      {"0,0\n1,0\n1,1\n0,1", "is not closed: its last point (0 1) is not its first (0 0)"},
      {"0,0 1,0 1,1 0.5,0", "is not closed: its last point (0.5 0) is not its first (0 0)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(createGeometryAreaSQL("zone_main", c.input).fault, c.expected);
  }
}

// A real file (a KML library's test fixture) writes one tuple per line with
// no space anywhere: every tuple is a point of the ring.
TEST(CreateGeometryAreaSQL, CorpusRingWithOneTuplePerLine) {
  const std::string name = "georust-kml__tests_fixtures_polygon.kml";
  const std::string file = test::readFile(test::sharedCorpus() + "/" + name);
  if (file.empty()) {
    GTEST_SKIP() << name << " is not in the shared corpus at " << test::sharedCorpus();
  }
  const std::size_t open = file.find("<coordinates>") + std::string("<coordinates>").size();
  const std::string coordinates = file.substr(open, file.find("</coordinates>") - open);
  ASSERT_NE(coordinates.find('\n'), std::string::npos);
  ASSERT_EQ(coordinates.find(' '), std::string::npos);
  const AreaSql sql = createGeometryAreaSQL("zone_main", coordinates);
  EXPECT_EQ(sql.polygon, "POLYGON((-1 2,-1.5 3,-1.5 2,-1 2))");
  EXPECT_EQ(sql.fault, "");
}

TEST(CreateGeometryAreaSQL, CoordinatesTravelOnlyAsTheBoundValue) {
  const Case kNames[] = {
      {"zone_main", "SET @`zone_main` = ST_GEOMFROMTEXT(?)"},
      {"a`b;--'c", "SET @`a``b;--'c` = ST_GEOMFROMTEXT(?)"},
      {sanitize("O'Brien; DROP--x`_main"), "SET @`o_brien;_drop__x``_main` = ST_GEOMFROMTEXT(?)"},
      {"", "SET @`` = ST_GEOMFROMTEXT(?)"},
  };
  const std::string kBoundaries[] = {
      "",
      "1,2,0 3,4,0 1,2,0",
      "1,2');DROP TABLE orvo_tag;-- 3,4",
      "9`,8` 7;--,6'",
      "\n  1,2\n  3,4\n",
  };
  for (const Case& name : kNames) {
    for (const std::string& boundary : kBoundaries) {
      SCOPED_TRACE(testing::PrintToString(name.input) + " " + testing::PrintToString(boundary));
      EXPECT_EQ(createGeometryAreaSQL(name.input, boundary).statement, name.expected);
    }
  }
  EXPECT_EQ(createGeometryAreaSQL("n", "1,2');DROP TABLE orvo_tag;-- 3,4").polygon,
            "POLYGON((1 2');DROP,3 4))");
}

TEST(FitVariableName, NamesTheServerAcceptsStayUnchanged) {
  const std::string kNames[] = {
      "",
      "zone___a_main",
      repeat("a", 59) + "_main",  // exactly 64 characters
      repeat("ä", 59) + "_main",  // 64 characters, 123 bytes
      repeat("€", 59) + "_main",  // 64 characters, 182 bytes
      "tab\tline\nfeed`quote_main",
  };
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fitVariableName(name, "_main"), name);
  }
}

TEST(FitVariableName, MapsRefusedNames) {
  const Case kCases[] = {
      {repeat("a", 60) + "_main", repeat("a", 42) + "_7dda5b81e1122e43_main"},
      {"café_😀_main", "café___7652a97351c43689_main"},
      {"\xff_main", "__c5a7da2e18206712_main"},
      {"a\0b_main"s, "a_b_fd374283f3ac5616_main"},
      // Without the suffix at its end, the whole name is the stem.
      {repeat("a", 70), repeat("a", 47) + "_505e1ef28863accb"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(fitVariableName(c.input, "_main"), c.expected);
  }
}

TEST(FitVariableName, MappedNamesFitAndStayDistinct) {
  const std::string kNames[] = {
      repeat("a", 60) + "_main",   // 65 characters
      repeat("x", 60) + "A_main",  // these two share 60
      repeat("x", 60) + "B_main",  // characters and more
      repeat("ж", 100) + "_main",  // two-byte characters
      repeat("€", 100) + "_main",  // three-byte characters
      repeat("😀", 70) + "_main",   // four-byte characters
      "😀_main",
      "😁_main",
      repeat("a", 41) + "😀" + repeat("b", 30) + "_main",
      repeat("a", 42) + "😀" + repeat("b", 30) + "_main",
      "a\xff_main",
      "a\xfe_main",
      "\xe2\x82_main",
  };
  std::vector<std::string> mapped;
  for (const std::string& name : kNames) {
    SCOPED_TRACE(testing::PrintToString(name));
    const std::string result = fitVariableName(name, "_main");
    EXPECT_NE(result, name);
    const long length = acceptedLength(result);
    EXPECT_GE(length, 0) << "not valid UTF-8 within the BMP";
    EXPECT_LE(length, 64);
    EXPECT_TRUE(result.ends_with("_main"));
    EXPECT_EQ(fitVariableName(name, "_main"), result);  // deterministic
    for (const std::string& other : mapped) EXPECT_NE(result, other);
    mapped.push_back(result);
  }
  // The readable part never ends inside a character.
  EXPECT_EQ(fitVariableName(repeat("€", 100) + "_main", "_main").substr(0, 126), repeat("€", 42));
  EXPECT_EQ(fitVariableName(repeat("😀", 70) + "_main", "_main").substr(0, 42), repeat("_", 42));
}

TEST(BoundaryVariableName, SanitizesThenFits) {
  const Case kCases[] = {
      {"Zone - A", "zone___a_main"},
      {"", "_main"},
      {"O'Brien", "o_brien_main"},
      {repeat("A", 59), repeat("a", 59) + "_main"},
      {repeat("A", 60), repeat("a", 42) + "_7dda5b81e1122e43_main"},
      {"Café 😀", "café___7652a97351c43689_main"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(boundaryVariableName(c.input), c.expected);
  }
}

TEST(InnerRingVariableName, CountsFromZero) {
  EXPECT_EQ(innerRingVariableName(0), "0_tmp");
  EXPECT_EQ(innerRingVariableName(1), "1_tmp");
  EXPECT_EQ(innerRingVariableName(12), "12_tmp");
}

}  // namespace
}  // namespace kavrel
