#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrel {

/// How many access-point ids one statement binds: far below the server's
/// limit of 65,535 placeholders and its packet size, large enough that a
/// placemark with thousands of access points takes few round trips. A power
/// of two, so that a full batch is already at its padded size.
inline constexpr std::size_t kIdsPerStatement = 1024;

/// The length a list of `count` values is padded to before it is bound:
/// the next power of two. Lists of similar length then share one statement
/// text, and so one prepared statement, instead of preparing a new one for
/// every length.
inline std::size_t paddedCount(std::size_t count) {
  return std::bit_ceil(std::max<std::size_t>(count, 1));
}

/// `count` copies of `one` joined by `separator`: "?,?,...,?" by default.
inline std::string placeholders(std::size_t count, std::string_view one = "?",
                                std::string_view separator = ",") {
  std::string text;
  text.reserve(count * (one.size() + separator.size()));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      text += separator;
    }
    text += one;
  }
  return text;
}

/// Calls `step` with consecutive slices of `items` of at most `size`
/// elements; stops at the first error and returns it.
template <class T, class Step>
std::optional<Error> forEachBatch(std::span<const T> items, std::size_t size, Step step) {
  for (std::size_t at = 0; at < items.size(); at += size) {
    if (std::optional<Error> err = step(items.subspan(at, std::min(size, items.size() - at)))) {
      return err;
    }
  }
  return std::nullopt;
}

template <class T, class Step>
std::optional<Error> forEachBatch(const std::vector<T>& items, std::size_t size, Step step) {
  return forEachBatch(std::span<const T>(items), size, step);
}

/// `batch` (not empty) followed by copies of its last element up to
/// paddedCount(batch.size()) elements: repeating a value changes neither
/// which rows an IN list nor which rows an OR of pairs selects.
template <class T>
std::vector<T> padded(std::span<const T> batch) {
  assert(!batch.empty());
  std::vector<T> list(batch.begin(), batch.end());
  list.resize(paddedCount(batch.size()), batch.back());
  return list;
}

}  // namespace kavrel
