#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kavrel::kml {

/// A text that a record holds without a copy of its own: a view of
/// characters together with a share in whatever keeps them alive (the text
/// store of a decoded tree, or a string made for this text alone). Copies
/// share the characters, so a copy stays valid however long it outlives the
/// record it came from. The characters never change.
class SharedText {
 public:
  /// The empty text; it holds nothing.
  SharedText() = default;

  /// Holds `text` (moved into a string of its own; an empty text holds
  /// nothing). Implicit, so a record's field can be set from a string.
  SharedText(const std::string& text) {
    if (text.empty()) {
      return;
    }
    auto owned = std::make_shared<const std::string>(text);
    view_ = *owned;
    keeper_ = std::move(owned);
  }

  /// Holds a copy of the NUL-terminated `text`.
  SharedText(const char* text) : SharedText(std::string(text)) {}

  /// Views `text`, whose characters `keeper` keeps alive and unchanged.
  SharedText(std::string_view text, std::shared_ptr<const void> keeper) noexcept
      : view_(text), keeper_(std::move(keeper)) {}

  std::string_view view() const noexcept { return view_; }
  operator std::string_view() const noexcept { return view_; }
  bool empty() const noexcept { return view_.empty(); }
  std::size_t size() const noexcept { return view_.size(); }
  const char* data() const noexcept { return view_.data(); }

  /// The characters from `position` on, at most `count` of them, as a view
  /// that is valid while this text (or a copy of it) is. `position` past
  /// the end throws std::out_of_range, as std::string_view's does.
  std::string_view substr(std::size_t position, std::size_t count = std::string_view::npos) const {
    return view_.substr(position, count);
  }

  /// Compares the characters (a text equals any string with the same ones).
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view_ == b; }

 private:
  std::string_view view_;
  std::shared_ptr<const void> keeper_;
};

/// Writes the characters, as a string would be written.
std::ostream& operator<<(std::ostream& out, const SharedText& text);

}  // namespace kavrel::kml
