#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cluster/run_lock.h"
#include "server/db.h"

namespace kavrel {

/// How long a cluster run lock's heartbeat must stand unchanged, as another
/// run watches it on its own clock, before that run may take the lock over
/// (the default of the address's run-lock-lease). Every placemark's
/// transaction renews the heartbeat, so the lease only has to outlast the
/// slowest placemark and the steps between two placemarks; ten minutes
/// leaves a wide margin for a loaded cluster.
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
  std::string heartbeat;  ///< UTC, by the clock of the node that wrote it
  /// The heartbeat looks older than the lease by the reading node's clock:
  /// only a hint, since the writing node's clock may differ.
  bool stale = false;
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
  /// Told a line (with its line feed) when the run starts watching a lock
  /// whose heartbeat looks older than the lease.
  std::function<void(const std::string&)> notice{};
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
  /// to `waitSeconds`; after that the error names the holder and since when
  /// it holds the lock. No two hosts' clocks are compared: the lock is taken
  /// over once its token and heartbeat stood unchanged for the lease on this
  /// run's steady clock, and a heartbeat that looks older than the lease by
  /// this node's clock makes the run watch it that long (saying so through
  /// `notice`) instead of giving up after `waitSeconds`, unless it changes.
  /// `breakLock` takes it over at once. Either way only the row as it was
  /// read is replaced. The lock statements wait at most a second for a row
  /// that a run on this node holds in an open transaction (a conflict like
  /// any other). A missing table that this login may not create is an error
  /// that quotes runLockTableSql(). Nothing but the lock row is written.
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

  /// Whether this run's row is still there (outside a transaction: inside
  /// one, the run's own uncommitted row would be read).
  Result<bool> stillHeld(Connection& db) const;

  /// The error of a run whose row another run took over, quoting `cause`,
  /// the error the run met, when it says more.
  Error takenOverError(const Error& cause) const;

  const std::string& token() const { return token_; }

 private:
  std::optional<Error> takeWaiting(Connection& db, const ClusterLockOptions& options);

  std::string schema_;
  std::string token_;
  std::string host_;
  std::int64_t pid_ = 0;
  std::string takenAt_;
};

/// The current holder of `schema`'s lock row, or nullopt when there is none.
Result<std::optional<RunLockHolder>> readRunLockHolder(Connection& db, std::string_view schema,
                                                       int leaseSeconds = kRunLockLeaseSeconds);

/// For a dry run, which takes no lock: returns when no live run holds
/// `schema`'s lock (no lock table, no row, or a row that stood unchanged
/// for `leaseSeconds` as this run watched it; a heartbeat that looks older
/// than the lease makes it watch that long), else waits up to `waitSeconds`
/// for it to go; a lock still held then is an error naming its holder.
/// `notice` is told a line when the watch of an old-looking row begins.
/// Writes nothing.
std::optional<Error> waitForNoClusterRun(
    Connection& db, int waitSeconds = kRunLockWaitSeconds, int leaseSeconds = kRunLockLeaseSeconds,
    const std::function<void(const std::string&)>& notice = {});

}  // namespace kavrel
