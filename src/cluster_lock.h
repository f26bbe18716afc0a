#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db.h"
#include "error.h"
#include "run_lock.h"

namespace kavrel {

/// How old a cluster run lock's heartbeat may grow before another run may
/// take the lock over. Every placemark's transaction renews the heartbeat,
/// so the lease only has to outlast the slowest placemark (seconds even for
/// the largest boundaries measured) and the steps between two placemarks;
/// ten minutes leaves a wide margin for a loaded cluster.
inline constexpr int kRunLockLeaseSeconds = 600;

/// The table that holds the cluster run lock, one row per schema.
inline constexpr std::string_view kRunLockTable = "kavrel_run_lock";

/// The exact statement that creates the lock table, for the tool and for a
/// DBA when the tool's login may not create tables.
std::string_view runLockTableSql();

/// Who holds a cluster run lock, as its row says.
struct RunLockHolder {
  std::string token;
  std::string host;
  std::int64_t pid = 0;
  std::string takenAt;    ///< UTC, as the server prints a DATETIME(6)
  std::string heartbeat;  ///< UTC
  bool stale = false;     ///< the heartbeat is older than the lease
};

/// How a run takes the cluster lock.
struct ClusterLockOptions {
  /// Take the lock over at once, whatever its heartbeat (-break-run-lock).
  bool breakLock = false;
  int waitSeconds = kRunLockWaitSeconds;
  int leaseSeconds = kRunLockLeaseSeconds;
  /// Written into the row to say who holds it.
  std::string host;
  std::int64_t pid = 0;
};

/// The run lock of a cluster: a row keyed by the schema in kRunLockTable,
/// holding a random token. Concurrent inserts of one key on different
/// nodes cannot both commit, so at most one run holds it, and since every
/// placemark's transaction deletes and inserts the row again, two runs'
/// placemarks can never both commit either.
class ClusterRunLock {
 public:
  /// Takes the lock on the connection's current schema, creating the table
  /// first when it is missing. A lock held by another run is waited for up
  /// to `waitSeconds` (taken over at once when its heartbeat is older than
  /// the lease, or with `breakLock`); after that the error names the holder
  /// and since when it holds the lock. A missing table that this login may
  /// not create is an error that quotes runLockTableSql(). Nothing but the
  /// lock row is written.
  static Result<ClusterRunLock> take(Connection& db, const ClusterLockOptions& options);

  /// Renews the heartbeat inside the caller's open transaction: deletes the
  /// row by its token and inserts it again. When the row is gone (the lock
  /// was taken over) it is an error saying so, and the caller must not
  /// commit.
  std::optional<Error> touch(Connection& db) const;

  /// Deletes the row by its token, in a transaction of its own (the
  /// connection must not be inside one). A row taken over by another run is
  /// left alone.
  std::optional<Error> release(Connection& db) const;

  const std::string& token() const { return token_; }

 private:
  std::string schema_;
  std::string token_;
  std::string host_;
  std::int64_t pid_ = 0;
  std::string takenAt_;
};

/// The current holder of `schema`'s lock row, or nullopt when there is none.
Result<std::optional<RunLockHolder>> readRunLockHolder(Connection& db, std::string_view schema,
                                                       int leaseSeconds = kRunLockLeaseSeconds);

/// For a dry run, which takes no lock: returns at once when no live run
/// holds `schema`'s lock (no lock table, no row, or a row whose heartbeat
/// is older than `leaseSeconds`), else waits up to `waitSeconds` for it to
/// go; a lock still held then is an error naming its holder. Writes
/// nothing.
std::optional<Error> waitForNoClusterRun(Connection& db, int waitSeconds = kRunLockWaitSeconds,
                                         int leaseSeconds = kRunLockLeaseSeconds);

}  // namespace kavrel
