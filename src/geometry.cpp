#include "geometry.h"

#include <cstdint>
#include <optional>

#include "text.h"

namespace kavrel {

namespace {

constexpr std::string_view kReplacedBySanitize = " -&<>=?!'\")(";
constexpr std::size_t kHashDigits = 16;
// The "_" and the hash that a mapped name carries before its suffix.
constexpr std::size_t kHashPartLength = 1 + kHashDigits;

// Appends "first second," for a piece of a coordinates text; a piece without
// a comma adds nothing.
void appendPoint(std::string& points, std::string_view piece) {
  const std::size_t comma = piece.find(',');
  if (comma == std::string_view::npos) {
    return;
  }
  const std::string_view rest = piece.substr(comma + 1);
  points += piece.substr(0, comma);
  points += ' ';
  points += rest.substr(0, rest.find(','));
  points += ',';
}

std::string_view trimCommas(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(',');
  if (begin == std::string_view::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(',') - begin + 1);
}

// A character the server takes in a back-quoted user-variable name.
bool isAccepted(const Utf8Char& ch) {
  return ch.valid && ch.codePoint != 0 && ch.codePoint <= 0xffff;
}

// The number of characters of `name` when the server accepts every one of
// them; nothing when it refuses one.
std::optional<std::size_t> acceptedLength(std::string_view name) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size(); ++count) {
    const Utf8Char ch = decodeUtf8At(name, pos);
    if (!isAccepted(ch)) {
      return std::nullopt;
    }
    pos += ch.length;
  }
  return count;
}

// The first `maxLength` characters of `text`, each refused character or
// invalid sequence written as "_".
std::string readablePrefix(std::string_view text, std::size_t maxLength) {
  std::string out;
  for (std::size_t pos = 0, count = 0; pos < text.size() && count < maxLength; ++count) {
    const Utf8Char ch = decodeUtf8At(text, pos);
    if (isAccepted(ch)) {
      out += text.substr(pos, ch.length);
    } else {
      out += '_';
    }
    pos += ch.length;
  }
  return out;
}

}  // namespace

std::string sanitize(std::string_view value) {
  // Each listed character becomes "_", which is not listed itself, so one
  // pass gives what replacing them one after the other gives.
  std::string replaced(value);
  for (char& c : replaced) {
    if (kReplacedBySanitize.find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  return lowerSimple(replaced);
}

std::string quoteVariableName(std::string_view name) {
  std::string out = "@`";
  for (const char c : name) {
    if (c == '`') {
      out += '`';
    }
    out += c;
  }
  out += '`';
  return out;
}

AreaSql createGeometryAreaSQL(std::string_view name, std::string_view boundary) {
  std::string points;
  for (std::size_t start = 0;;) {
    const std::size_t space = boundary.find(' ', start);
    appendPoint(points, boundary.substr(start, space - start));
    if (space == std::string_view::npos) {
      break;
    }
    start = space + 1;
  }
  return {"SET " + quoteVariableName(name) + " = ST_GEOMFROMTEXT(?)",
          "POLYGON((" + trimWhiteSpace(trimCommas(points)) + "))"};
}

std::string fitVariableName(std::string_view sanitizedName, std::string_view suffix) {
  const std::optional<std::size_t> length = acceptedLength(sanitizedName);
  if (length && *length <= kMaxVariableNameLength) {
    return std::string(sanitizedName);
  }

  std::optional<std::size_t> suffixLength = acceptedLength(suffix);
  if (!sanitizedName.ends_with(suffix) || !suffixLength ||
      *suffixLength > kMaxVariableNameLength - kHashPartLength) {
    suffix = {};
    suffixLength = 0;
  }
  const std::string_view stem = sanitizedName.substr(0, sanitizedName.size() - suffix.size());
  return readablePrefix(stem, kMaxVariableNameLength - kHashPartLength - *suffixLength) + "_" +
         toLowerHex(fnv1a64(sanitizedName), kHashDigits) + std::string(suffix);
}

std::string boundaryVariableName(std::string_view placemarkName) {
  constexpr std::string_view kSuffix = "_main";
  return fitVariableName(sanitize(std::string(placemarkName) + std::string(kSuffix)), kSuffix);
}

std::string innerRingVariableName(std::size_t index) {
  return sanitize(std::to_string(index) + "_tmp");
}

std::string partVariableName(std::size_t index) {
  return sanitize(std::to_string(index) + "_part");
}

}  // namespace kavrel
