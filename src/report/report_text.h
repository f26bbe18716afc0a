#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel {

/// Appends `value` in decimal.
void appendInt(std::string& out, std::int64_t value);

/// Appends the shortest decimal text that reads back as exactly `value`;
/// `value` must be finite (JSON has no NaN nor infinity).
void appendDouble(std::string& out, double value);

/// Appends `text` as a JSON string. Invalid UTF-8 becomes U+FFFD, so the
/// result is always valid JSON. With `inScript`, `<`, `>` and `&` are
/// escaped as well, and so are U+2028 and U+2029, so that the string can
/// stand inside a <script> element (no "</script>" nor "<!--" can appear)
/// and be read as JavaScript.
void appendJsonString(std::string& out, std::string_view text, bool inScript);

/// `text` escaped for HTML text and attribute values: `&`, `<`, `>` and both
/// quotes as references, control characters other than tab and line feed as
/// spaces, invalid UTF-8 as U+FFFD.
std::string htmlEscaped(std::string_view text);

/// Writes what goes between the items of a list: call next() before each
/// item. Before the first it writes `beforeFirst` (nothing by default),
/// before every later one `separator`; a list with no items gets neither.
class ListSeparator {
 public:
  explicit ListSeparator(std::string& out, std::string_view separator = ",",
                         std::string_view beforeFirst = {})
      : out_(out), separator_(separator), beforeFirst_(beforeFirst) {}

  /// Appends the text that precedes the next item.
  void next() {
    out_.append(first_ ? beforeFirst_ : separator_);
    first_ = false;
  }

 private:
  std::string& out_;
  std::string_view separator_;
  std::string_view beforeFirst_;
  bool first_ = true;
};

}  // namespace kavrel
