#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kavrel {

/// What a failure from the database means to its caller, so that code above
/// the database layer never looks at the server's error numbers.
enum class ErrorKind {
  kOther,
  kDeadlock,         // the server rolled the transaction back (a deadlock victim, or a
                     // group's lost certification); it may be tried again
  kDuplicate,        // a row with the same unique key exists
  kLostConnection,   // the client lost the server (gone away, or lost during a statement)
  kLockWaitTimeout,  // another session held a lock for longer than the lock wait allows
  kDataTooLong,      // a value longer than its column (strict mode)
  kAccessDenied,     // the login may not do this to the table or the database
  kNoSuchTable,      // the table does not exist
  kCommitRefused,    // the server refused the transaction at COMMIT (a cluster's certification)
  kNotReady,         // a cluster node that is not ready for statements
  kInvalidGeometry,  // polygon text the server cannot read (where it refuses instead of NULL),
                     // or polygons it refuses to compute with (rings that cross themselves)
  kUnknownVariable,  // a system variable the server does not have (a plugin not loaded)
};

/// What became of the changes a failed step was making, where the run can
/// tell: the advice that closes a failed run's message is chosen from it,
/// never from the message's words.
enum class Outcome {
  kUnstated,    // nothing beyond what the message says
  kNotWritten,  // a placemark's transaction failed before its COMMIT: the
                // server discards its changes
  kUnknown,     // the connection went while the answer to a COMMIT was on its
                // way: its changes may stand or not, and nobody can tell
};

/// A failure, carried as a value: the message is what the user sees.
struct Error {
  std::string message;
  /// The server's or client's error number when the failure came from the
  /// database; 0 otherwise. Code outside the database layer reads kind().
  unsigned int code = 0;
  /// Set when the failure's own console text was printed where it happened
  /// (a ring or difference the server refused): the line that ends the run
  /// then adds no "Error [...]" line to the console.
  bool consoleShown = false;
  /// What became of the failed step's changes.
  Outcome outcome = Outcome::kUnstated;

  /// What `code` means; kOther for a failure not from the database. Defined
  /// by the database layer, which alone knows the numbers.
  ErrorKind kind() const;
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
