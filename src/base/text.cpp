#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace kavrel {

namespace {

// Appends the UTF-8 form of a valid code point.
void appendUtf8(std::string& out, UChar32 codePoint) {
  std::uint8_t buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<std::uint32_t>(codePoint));
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

bool isWhiteSpace(const Utf8Char& ch) {
  return ch.valid && u_isUWhiteSpace(static_cast<UChar32>(ch.codePoint));
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space: what the
// option listing shows as it is.
bool isPrintable(char32_t codePoint) {
  constexpr std::uint32_t kShown =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return codePoint == U' ' || (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) & kShown) != 0;
}

// The escape of one control character that has a letter of its own, or null.
const char* letterEscape(char32_t codePoint) {
  switch (codePoint) {
    case U'"':
      return "\\\"";
    case U'\\':
      return "\\\\";
    case U'\a':
      return "\\a";
    case U'\b':
      return "\\b";
    case U'\f':
      return "\\f";
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\t':
      return "\\t";
    case U'\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// Appends one valid character, whose UTF-8 form is `bytes`, in quoted form.
void appendQuoted(std::string& out, char32_t codePoint, std::string_view bytes) {
  if (const char* escape = letterEscape(codePoint)) {
    out += escape;
    return;
  }
  if (codePoint < 0x20 || codePoint == 0x7f) {
    out += "\\x" + toLowerHex(codePoint, 2);
    return;
  }
  if (isPrintable(codePoint)) {
    out += bytes;
    return;
  }
  if (codePoint < 0x10000) {
    out += "\\u" + toLowerHex(codePoint, 4);
    return;
  }
  out += "\\U" + toLowerHex(codePoint, 8);
}

}  // namespace

Utf8Char decodeUtf8At(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) {
    return {0, 0, false};
  }
  // A sequence is at most four bytes; reading through a window of that size
  // keeps the offsets small whatever the length of the text.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + pos);
  const auto available =
      static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, U8_MAX_LENGTH));
  std::int32_t length = 0;
  UChar32 codePoint = 0;
  U8_NEXT(bytes, length, available, codePoint);
  if (codePoint < 0) {
    return {0, static_cast<std::size_t>(length), false};
  }
  return {static_cast<char32_t>(codePoint), static_cast<std::size_t>(length), true};
}

std::size_t utf8CharacterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char byte : text) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3u;
  }
  return hash;
}

std::string toLowerHex(std::uint64_t value, std::size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = std::min<std::size_t>(digits, 16); i-- > 0;) {
    out += kDigits[(value >> (4 * i)) & 0xfu];
  }
  return out;
}

std::string lowerSimple(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8At(text, pos);
    if (ch.valid) {
      appendUtf8(out, u_tolower(static_cast<UChar32>(ch.codePoint)));
    } else {
      out += text.substr(pos, ch.length);
    }
    pos += ch.length;
  }
  return out;
}

std::string trimWhiteSpace(std::string_view text) {
  // One forward pass finds the first and the end of the last character that
  // is not white space; reading backwards could split invalid bytes otherwise.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8At(text, pos);
    if (!isWhiteSpace(ch)) {
      begin = std::min(begin, pos);
      end = pos + ch.length;
    }
    pos += ch.length;
  }
  if (begin >= end) {
    return {};
  }
  return std::string(text.substr(begin, end - begin));
}

std::string quoteForUsage(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8At(text, pos);
    const std::string_view bytes = text.substr(pos, ch.length);
    pos += ch.length;
    if (ch.valid) {
      appendQuoted(out, ch.codePoint, bytes);
      continue;
    }
    for (const char byte : bytes) {
      out += "\\x" + toLowerHex(static_cast<unsigned char>(byte), 2);
    }
  }
  out += '"';
  return out;
}

namespace {

bool isC1(const Utf8Char& ch) { return ch.valid && ch.codePoint >= 0x80 && ch.codePoint <= 0x9f; }

void appendEscapedControl(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += "\\x" + toLowerHex(byte, 2);
  }
}

}  // namespace

std::string shownName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decodeUtf8At(text, pos);
    const std::string_view bytes = text.substr(pos, ch.length);
    pos += ch.length;
    const auto first = static_cast<unsigned char>(bytes[0]);
    if (first < 0x20 || first == 0x7f) {
      appendEscapedControl(out, first);
    } else if (isC1(ch)) {
      out += "\\u" + toLowerHex(ch.codePoint, 4);
    } else {
      out += bytes;
    }
  }
  return out;
}

std::string shownTagId(std::int64_t id) { return isNewTag(id) ? "(new)" : std::to_string(id); }

}  // namespace kavrel
