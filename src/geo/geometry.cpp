#include "geo/geometry.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include "base/text.h"

namespace kavrel {

namespace {

constexpr std::string_view kReplacedBySanitize = " -&<>=?!'\")(";
constexpr std::size_t kHashDigits = 16;
// The "_" and the hash that a mapped name carries before its suffix.
constexpr std::size_t kHashPartLength = 1 + kHashDigits;

// XML's white space: the characters that separate a ring's tuples.
constexpr std::string_view kTupleSeparators = " \t\n\r";

// The first two comma-separated fields of one tuple.
struct Pair {
  std::string_view first;
  std::string_view second;
};

// The pair of a piece of a coordinates text; nothing for a piece without a
// comma.
std::optional<Pair> pairOf(std::string_view piece) {
  const std::size_t comma = piece.find(',');
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = piece.substr(comma + 1);
  return Pair{piece.substr(0, comma), rest.substr(0, rest.find(','))};
}

// The field as a number when the whole of it is one.
std::optional<double> number(std::string_view field) {
  double value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) {
    return std::nullopt;
  }
  return value;
}

// Whether two fields stand for the same coordinate; nothing when either is
// not a number and the texts differ.
std::optional<bool> sameCoordinate(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  const std::optional<double> x = number(a);
  const std::optional<double> y = number(b);
  if (!x || !y) {
    return std::nullopt;
  }
  return *x == *y;
}

std::string pointText(const Pair& p) {
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "(" + s.
  std::string text = "(";
  text += p.first;
  text += ' ';
  text += p.second;
  text += ')';
  return text;
}

// What a ring's fault is judged by: how many points it has, its first and
// its last.
struct RingEnds {
  std::size_t count = 0;
  Pair first;
  Pair last;
};

// Why the points cannot be a ring; empty when they can, or when the server
// has to judge fields the client cannot compare.
std::string ringFault(const RingEnds& ring) {
  if (ring.count < 4) {
    const std::string count = ring.count == 0   ? "no point"
                              : ring.count == 1 ? "1 point"
                                                : std::to_string(ring.count) + " points";
    return "has " + count + "; a ring needs at least four, the last the same as the first";
  }
  const std::optional<bool> sameX = sameCoordinate(ring.first.first, ring.last.first);
  const std::optional<bool> sameY = sameCoordinate(ring.first.second, ring.last.second);
  if ((sameX && !*sameX) || (sameY && !*sameY)) {
    return "is not closed: its last point " + pointText(ring.last) + " is not its first " +
           pointText(ring.first);
  }
  return "";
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
  RingEnds ends;
  std::string points;
  for (std::size_t start = 0;;) {
    const std::size_t end = boundary.find_first_of(kTupleSeparators, start);
    if (const std::optional<Pair> pair = pairOf(boundary.substr(start, end - start))) {
      ends.first = ends.count == 0 ? *pair : ends.first;
      ends.last = *pair;
      ++ends.count;
      points += pair->first;
      points += ' ';
      points += pair->second;
      points += ',';
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return {"SET " + quoteVariableName(name) + " = ST_GEOMFROMTEXT(?)",
          "POLYGON((" + trimWhiteSpace(trimCommas(points)) + "))", ringFault(ends)};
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
