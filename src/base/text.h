#pragma once

// Unicode helpers on UTF-8 text. Every function here accepts any bytes:
// text that is not valid UTF-8 never makes them fail, and no byte of it is
// lost (each says what it does with such bytes).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel {

/// One character read from UTF-8 text: its code point and how many bytes it
/// took. An invalid sequence (a stray continuation byte, a truncated or
/// overlong sequence, an encoded surrogate, a value above U+10FFFF) is read
/// as one step with `valid` false and `codePoint` 0; its `length` covers the
/// longest start of a sequence that could still have been valid, at least one
/// byte, so stepping by `length` visits every byte exactly once.
struct Utf8Char {
  char32_t codePoint = 0;
  std::size_t length = 1;
  bool valid = false;
};

/// Reads the character that starts at byte `pos` of `text`. At or past the
/// end of `text` the result is invalid with `length` 0.
Utf8Char decodeUtf8At(std::string_view text, std::size_t pos);

/// The characters of UTF-8 `text`, as the server counts a column's length:
/// every byte that is not a continuation byte.
std::size_t utf8CharacterCount(std::string_view text);

/// The 64-bit FNV-1a hash of the bytes of `text`: a short, stable name for
/// a text too long to be shown whole.
std::uint64_t fnv1a64(std::string_view text);

/// The low `digits` hex digits of `value`, lower-case, with leading zeros
/// ("%0*x"); more than 16 digits count as 16.
std::string toLowerHex(std::uint64_t value, std::size_t digits);

/// Every character of `text` replaced by its simple, one-to-one lower-case
/// mapping ("Ä" -> "ä", "Σ" -> "σ", "İ" -> "i"); characters without one stay.
/// Invalid bytes are copied unchanged. The empty text gives the empty text.
std::string lowerSimple(std::string_view text);

/// `text` without the characters of Unicode's White_Space property at its two
/// ends (space, tab, line feed, vertical tab, form feed, carriage return,
/// U+0085, U+00A0, U+2028, U+3000 and the others); white space inside stays.
/// An invalid byte is not white space: trimming stops at it.
std::string trimWhiteSpace(std::string_view text);

/// `text` in double quotes as the option listing shows a default: a backslash
/// before every `"` and `\`; \a \b \f \n \r \t \v for those controls; \xNN
/// (two lower-case hex digits) for every other ASCII control, for DEL and for
/// every byte of an invalid sequence; \uNNNN or \UNNNNNNNN for other characters
/// that are not printable (C1 controls, format characters, separators other
/// than the space, private use, unassigned). Printable characters, non-ASCII
/// ones included, are copied unchanged.
std::string quoteForUsage(std::string_view text);

/// `text` as the console and the run log show a name: every control
/// character escaped, so a name cannot move the cursor, end a line or send
/// a terminal command. \t \n \r for those three; \xNN (two lower-case hex
/// digits) for the other C0 controls and DEL; \uNNNN for the C1 controls
/// (U+0080 to U+009F). Everything else, invalid bytes and backslashes
/// included, is copied unchanged, so a name without control characters is
/// returned exactly as it is.
std::string shownName(std::string_view text);

/// Whether `id` stands for a tag that a dry run found missing and that a
/// real run would create: such tags get negative ids on the client.
inline bool isNewTag(std::int64_t id) { return id < 0; }

/// A tag id as the run's lines show it: the number, or "(new)" for a tag a
/// dry run would create.
std::string shownTagId(std::int64_t id);

}  // namespace kavrel
