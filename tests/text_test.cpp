// Unicode helpers: simple lower-casing, White_Space trimming and the quoted
// form of option defaults, each also on text that is not valid UTF-8.

#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel {
namespace {

using namespace std::string_literals;

struct Case {
  std::string input;
  std::string expected;
};

TEST(DecodeUtf8At, ReadsOneCharacterOrOneInvalidSequence) {
  struct DecodeCase {
    std::string text;
    char32_t codePoint;
    std::size_t length;
    bool valid;
  };
  const DecodeCase kCases[] = {
      {"A", U'A', 1, true},
      {"\0"s, 0, 1, true},
      {"\xc3\xa4", 0xe4, 2, true},
      {"\xe2\x82\xac", 0x20ac, 3, true},
      {"\xf0\x9f\x98\x80", 0x1f600, 4, true},
      {"\x80", 0, 1, false},              // stray continuation byte
      {"\xc0\xaf", 0, 1, false},          // overlong "/"
      {"\xed\xa0\x80", 0, 1, false},      // encoded surrogate
      {"\xf4\x90\x80\x80", 0, 1, false},  // above U+10FFFF
      {"\xe2\x82"
       "A",
       0, 2, false},                  // truncated, then ASCII
      {"\xf0\x9f\x98", 0, 3, false},  // truncated at the end
      {"\xff", 0, 1, false},
  };
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Utf8Char ch = decodeUtf8At(c.text, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(ch.codePoint), static_cast<std::uint32_t>(c.codePoint));
    EXPECT_EQ(ch.length, c.length);
    EXPECT_EQ(ch.valid, c.valid);
  }
  EXPECT_EQ(decodeUtf8At("ab", 2).length, 0u);
  EXPECT_FALSE(decodeUtf8At("", 0).valid);
}

TEST(LowerSimple, LowersEveryCharacterThatHasASimpleMapping) {
  const Case kCases[] = {
      {"", ""},
      {"ABC xyz 019 _-.", "abc xyz 019 _-."},
      {"ÄÖÜ", "äöü"},
      {"ΑΘΗΝΑ ΣΟΦΟΣ", "αθηνα σοφοσ"},  // simple mapping: no final sigma
      {"МОСКВА Ёж", "москва ёж"},
      {"İ", "i"},                                // simple mapping: no combining dot
      {"ẞ", "ß"},                                // U+1E9E
      {"ß ﬁ", "ß ﬁ"},                            // no lower-case mapping: unchanged
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // U+10400 -> U+10428
      {"A\0B"s, "a\0b"s},
      // Invalid bytes are copied as they are; the letters around them lower.
      {"A\xff"
       "B",
       "a\xff"
       "b"},
      {"\xc3", "\xc3"},
      {"\xc3"
       "A",
       "\xc3"
       "a"},
      {"\xc0\xaf"
       "A",
       "\xc0\xaf"
       "a"},
      {"\xed\xa0\x80"
       "Z",
       "\xed\xa0\x80"
       "z"},
      {"\xe2\x82"
       "X\x80",
       "\xe2\x82"
       "x\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(lowerSimple(c.input), c.expected);
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const Case kCases[] = {
      {"", ""},
      {"x", "x"},
      {"  a b  ", "a b"},
      {" \t\n\v\f\r x \r\n", "x"},
      {"\xc2\x85x\xc2\x85", "x"},                                  // U+0085 next line
      {"\xc2\xa0x\xc2\xa0", "x"},                                  // U+00A0 no-break space
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},                          // U+2028, U+2029
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},                          // U+3000 ideographic space
      {" \t\xc2\xa0\xe3\x80\x80\n", ""},                           // nothing but white space
      {" a \xc2\xa0\t b ", "a \xc2\xa0\t b"},                      // inside stays
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                          // U+FEFF is not white space
      {",x,", ",x,"},
      {"\x1cx\x1f", "\x1cx\x1f"},  // separators, but not White_Space
      // An invalid byte is not white space and is never lost.
      {" \xff ", "\xff"},
      {"\n\xc2 x", "\xc2 x"},  // truncated U+0085
      {"\t\x85", "\x85"},      // its continuation byte only
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(trimWhiteSpace(c.input), c.expected);
  }
}

TEST(QuoteForUsage, QuotesAndEscapesLikeTheOptionListing) {
  const Case kCases[] = {
      {"", R"("")"},
      {"localhost:3306", R"("localhost:3306")"},
      {"/tmp/a b.kml", R"("/tmp/a b.kml")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0"s, R"("\x00")"},
      {"\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
      // Printable non-ASCII passes unchanged, emoji included.
      {"Ä ü Σ ж € 😀", "\"Ä ü Σ ж € 😀\""},
      // Characters that are not printable are written by code point.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      // Every byte of an invalid sequence is kept as \x.. .
      {"\xff", R"("\xff")"},
      {"a\xe2\x82"
       "b",
       R"("a\xe2\x82b")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(quoteForUsage(c.input), c.expected);
  }
}

// A name shown on the console or in the run log cannot forge a line or
// send a terminal command; a name without controls is shown byte for byte.
TEST(ShownName, EscapesControlsAndKeepsEverythingElse) {
  const Case kCases[] = {
      {"", ""},
      {"Market Square", "Market Square"},
      {"Křižík ☃ \\n stays", "Křižík ☃ \\n stays"},        // a backslash is not a control
      {"\xff\xfe half\xe2\x82", "\xff\xfe half\xe2\x82"},  // invalid bytes stay
      {"Fake\rError [database wiped]", "Fake\\rError [database wiped]"},
      {"a\nb\tc", "a\\nb\\tc"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {"nul\0end"s, "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m next\xc2\x85",
       "csi\\u009b31m next\\u0085"},
      {"nbsp\xc2\xa0 is printable", "nbsp\xc2\xa0 is printable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(shownName(c.input), c.expected);
  }
}

}  // namespace
}  // namespace kavrel
