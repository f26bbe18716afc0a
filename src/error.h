#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kavrel {

/// A failure, carried as a value: the message is what the user sees.
struct Error {
  std::string message;
  /// The server's or client's error number when the failure came from the
  /// database (1213 for a deadlock, for example); 0 otherwise.
  unsigned int code = 0;
};

/// A value beside an optional error, read as `auto [value, err] = f();`.
/// When `err` is set, `value` holds the type's empty value (0, "", {}).
template <class T>
struct [[nodiscard]] Result {
  T value{};
  std::optional<Error> err;
};

/// Shorthand for returning a failure from a function that returns Result<T>.
inline std::optional<Error> makeError(std::string message) { return Error{std::move(message)}; }

}  // namespace kavrel
