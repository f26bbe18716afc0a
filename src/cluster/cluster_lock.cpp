#include "cluster/cluster_lock.h"

#include <array>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "base/text.h"

namespace kavrel {
namespace {

// One line, so that the error that shows it to a DBA keeps it whole (a
// line feed in an error is shown escaped). The schema is compared byte for
// byte: under the server's default collation "Vum", "vum" and "vüm" would
// share one lock row.
constexpr std::string_view kCreateTable =
    "CREATE TABLE kavrel_run_lock ("
    "lock_schema VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL PRIMARY KEY, "
    "token CHAR(32) NOT NULL, "
    "holder_host VARCHAR(255) NOT NULL, "
    "holder_pid BIGINT NOT NULL, "
    "taken_at DATETIME(6) NOT NULL, "
    "heartbeat DATETIME(6) NOT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

constexpr std::string_view kInsert =
    "INSERT INTO kavrel_run_lock (lock_schema, token, holder_host, holder_pid, taken_at, "
    "heartbeat) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))";

constexpr std::string_view kDeleteByToken =
    "DELETE FROM kavrel_run_lock WHERE lock_schema = ? AND token = ?";

// The row exactly as it was read: a holder that renewed its heartbeat since
// is not taken over.
constexpr std::string_view kDeleteAsRead =
    "DELETE FROM kavrel_run_lock WHERE lock_schema = ? AND token = ? AND heartbeat = ?";

std::string randomToken() {
  std::random_device device;
  std::uint64_t high = (static_cast<std::uint64_t>(device()) << 32U) | device();
  std::uint64_t low = (static_cast<std::uint64_t>(device()) << 32U) | device();
  return toLowerHex(high, 16) + toLowerHex(low, 16);
}

// What a concurrent taker gets: the key exists already on this node, the
// cluster let another node's insert of the key commit first, or a run on
// this node holds the row inside its open placemark transaction (the lock
// statements wait only kLockStatementWaitSeconds for that).
bool isConflict(const Error& err) {
  return err.kind() == ErrorKind::kDuplicate || err.kind() == ErrorKind::kDeadlock ||
         err.kind() == ErrorKind::kLockWaitTimeout;
}

// How long a lock statement waits for a row that a run on the same node
// holds inside a placemark's transaction, instead of the session's
// lock-wait-timeout: the taker asks again until its own wait is over.
constexpr std::int64_t kLockStatementWaitSeconds = 1;

// Sets the session's row-lock wait to kLockStatementWaitSeconds until it
// goes away, then back to what it was.
class ShortRowLockWait {
 public:
  static Result<ShortRowLockWait> set(Connection& db) {
    auto [was, err] = db.queryFirstInt("SELECT @@SESSION.innodb_lock_wait_timeout");
    if (err) {
      return {{}, err};
    }
    if (auto setErr =
            db.execute("SET SESSION innodb_lock_wait_timeout = ?", {kLockStatementWaitSeconds})
                .err) {
      return {{}, setErr};
    }
    ShortRowLockWait wait;
    wait.db_ = &db;
    wait.was_ = was.value_or(kLockStatementWaitSeconds);
    return {std::move(wait), std::nullopt};
  }
  ShortRowLockWait() = default;
  ShortRowLockWait(ShortRowLockWait&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), was_(other.was_) {}
  ShortRowLockWait& operator=(ShortRowLockWait&&) = delete;
  ShortRowLockWait(const ShortRowLockWait&) = delete;
  ShortRowLockWait& operator=(const ShortRowLockWait&) = delete;
  ~ShortRowLockWait() {
    if (db_ != nullptr && db_->isOpen()) {
      std::ignore = db_->execute("SET SESSION innodb_lock_wait_timeout = ?", {was_});
    }
  }

 private:
  Connection* db_ = nullptr;
  std::int64_t was_ = 0;
};

// Watches another run's lock row on this run's own steady clock, so that
// no two hosts' clocks are ever compared: the row counts as abandoned once
// the same token and heartbeat stood unchanged for the lease.
class RowWatch {
 public:
  using Clock = std::chrono::steady_clock;

  /// Notes `holder` as read now.
  void see(const RunLockHolder& holder) {
    const auto now = Clock::now();
    if (seen_ && holder.token == token_ && holder.heartbeat == heartbeat_) {
      return;
    }
    // A new heartbeat of the same holder: it is alive.
    changed_ = seen_ && holder.token == token_;
    seen_ = true;
    token_ = holder.token;
    heartbeat_ = holder.heartbeat;
    since_ = now;
  }
  bool abandoned(int leaseSeconds) const {
    return seen_ && Clock::now() - since_ >= std::chrono::seconds(leaseSeconds);
  }
  /// The watched holder renewed its heartbeat while watched.
  bool changed() const { return changed_; }

 private:
  bool seen_ = false;
  bool changed_ = false;
  std::string token_;
  std::string heartbeat_;
  Clock::time_point since_;
};

// The lease as a person reads it: "10m", "90s".
std::string shownLease(int seconds) {
  if (seconds % 60 == 0) {
    return std::to_string(seconds / 60) + "m";
  }
  return std::to_string(seconds) + "s";
}

std::optional<Error> ensureTable(Connection& db) {
  auto [found, err] = db.queryFirstInt(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = 'kavrel_run_lock'");
  if (err) {
    return err;
  }
  if (found.value_or(0) > 0) {
    return std::nullopt;
  }
  std::string create(kCreateTable);
  create.insert(std::string_view("CREATE TABLE ").size(), "IF NOT EXISTS ");
  auto [created, createErr] = db.execute(create);
  if (!createErr) {
    return std::nullopt;
  }
  if (createErr->kind() == ErrorKind::kAccessDenied) {
    return Error{
        "the database is a cluster and its run lock needs the table kavrel_run_lock, "
        "which is missing and which this login may not create (" +
            createErr->message +
            "); nothing was changed. Ask a DBA to run once, in this database: " +
            std::string(kCreateTable) + ";",
        createErr->code};
  }
  return createErr;
}

std::string describe(const RunLockHolder& holder) {
  return "host " + holder.host + ", process " + std::to_string(holder.pid) + ", since " +
         holder.takenAt + " UTC, last heartbeat " + holder.heartbeat + " UTC";
}

// Replaces the row of `holder` with ours in one transaction. False without
// an error when another run changed the row first.
Result<bool> takeOver(Connection& db, const RunLockHolder& holder, std::string_view schema,
                      const ClusterLockOptions& options, std::string_view token) {
  if (auto err = db.run("START TRANSACTION")) {
    return {false, err};
  }
  auto [deleted, deleteErr] = db.execute(
      kDeleteAsRead, {schema, std::string_view(holder.token), std::string_view(holder.heartbeat)});
  std::optional<Error> err = deleteErr;
  if (!err && deleted.affectedRows == 1) {
    err = db.execute(kInsert, {schema, token, std::string_view(options.host), options.pid}).err;
  }
  if (!err && deleted.affectedRows == 1) {
    err = db.run("COMMIT");
    if (!err) {
      return {true, std::nullopt};
    }
  }
  std::ignore = db.run("ROLLBACK");
  if (err && !isConflict(*err)) {
    return {false, err};
  }
  return {false, std::nullopt};
}

// What a run says when it starts watching a lock row whose heartbeat looks
// older than the lease.
std::string watchNotice(const RunLockHolder& holder, int leaseSeconds) {
  return "kavrel: the cluster's run lock is held by " + describe(holder) +
         ", older than the lease by this node's clock; clocks differ between hosts, so this run "
         "watches the lock for the lease (" +
         shownLease(leaseSeconds) +
         ") and counts it as abandoned only if its heartbeat does not "
         "change.\n";
}

}  // namespace

std::string_view runLockTableSql() { return kCreateTable; }

Result<std::optional<RunLockHolder>> readRunLockHolder(Connection& db, std::string_view schema,
                                                       int leaseSeconds) {
  std::optional<RunLockHolder> holder;
  static constexpr std::array<ColumnType, 6> kColumns{ColumnType::kBytes, ColumnType::kBytes,
                                                      ColumnType::kInt,   ColumnType::kBytes,
                                                      ColumnType::kBytes, ColumnType::kInt};
  std::optional<Error> err = db.queryRows(
      "SELECT token, holder_host, holder_pid, CAST(taken_at AS CHAR), CAST(heartbeat AS CHAR), "
      "heartbeat < UTC_TIMESTAMP(6) - INTERVAL ? SECOND FROM kavrel_run_lock "
      "WHERE lock_schema = ?",
      std::array<Param, 2>{std::int64_t{leaseSeconds}, schema}, kColumns,
      [&holder](const Row& row) -> std::optional<Error> {
        holder = RunLockHolder{
            std::string(row.bytes(0)), std::string(row.bytes(1)), row.integer(2),
            std::string(row.bytes(3)), std::string(row.bytes(4)), row.integer(5) != 0};
        return std::nullopt;
      });
  return {holder, err};
}

Result<ClusterRunLock> ClusterRunLock::take(Connection& db, const ClusterLockOptions& options) {
  auto [schema, schemaErr] = db.queryText("SELECT DATABASE()");
  if (schemaErr) {
    return {{}, schemaErr};
  }
  if (auto err = ensureTable(db)) {
    return {{}, err};
  }
  auto [shortWait, waitErr] = ShortRowLockWait::set(db);
  if (waitErr) {
    return {{}, waitErr};
  }
  ClusterRunLock lock;
  lock.schema_ = schema.value_or("");
  lock.token_ = randomToken();
  lock.host_ = options.host;
  lock.pid_ = options.pid;
  if (auto err = lock.takeWaiting(db, options)) {
    return {{}, err};
  }
  return {std::move(lock), std::nullopt};
}

std::optional<Error> ClusterRunLock::takeWaiting(Connection& db,
                                                 const ClusterLockOptions& options) {
  const std::string_view key = schema_;
  const std::string_view token = token_;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.waitSeconds);
  RowWatch watch;
  // A heartbeat that looks older than the lease by this node's clock is
  // only a hint (the clocks of the holder's node and this one may differ):
  // the run then watches the row for the lease before it takes it over.
  bool watching = false;
  for (;;) {
    auto [inserted, insertErr] =
        db.execute(kInsert, {key, token, std::string_view(options.host), options.pid});
    bool taken = !insertErr;
    if (insertErr && !isConflict(*insertErr)) {
      return insertErr;
    }
    std::optional<RunLockHolder> holder;
    if (!taken) {
      auto [read, readErr] = readRunLockHolder(db, key, options.leaseSeconds);
      if (readErr) {
        return readErr;
      }
      holder = std::move(read);
    }
    if (holder) {
      watch.see(*holder);
      if (!watching && !watch.changed() && holder->stale && !options.breakLock) {
        watching = true;
        if (options.notice) {
          options.notice(watchNotice(*holder, options.leaseSeconds));
        }
      }
      watching = watching && !watch.changed();
    }
    if (holder && (options.breakLock || watch.abandoned(options.leaseSeconds))) {
      auto [over, overErr] = takeOver(db, *holder, key, options, token);
      if (overErr) {
        return overErr;
      }
      taken = over;
    }
    if (taken) {
      auto [mine, mineErr] = readRunLockHolder(db, key, options.leaseSeconds);
      if (mineErr) {
        return mineErr;
      }
      if (mine && mine->token == token_) {
        takenAt_ = mine->takenAt;
        return std::nullopt;
      }
    }
    if (!watching && std::chrono::steady_clock::now() >= deadline) {
      return Error{"another run is applying a map to this database (schema \"" + schema_ +
                   "\"; it holds the cluster's run lock: " +
                   (holder ? describe(*holder) : std::string("holder unknown")) +
                   "); nothing was changed. Try again when it has finished, or give "
                   "-break-run-lock if that run is known to be dead."};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::optional<Error> ClusterRunLock::touch(Connection& db) const {
  auto [deleted, err] =
      db.execute(kDeleteByToken, {std::string_view(schema_), std::string_view(token_)});
  if (err) {
    return err;
  }
  if (deleted.affectedRows != 1) {
    return takenOverError(Error{});
  }
  return db
      .execute(
          "INSERT INTO kavrel_run_lock (lock_schema, token, holder_host, holder_pid, taken_at, "
          "heartbeat) VALUES (?, ?, ?, ?, ?, UTC_TIMESTAMP(6))",
          {std::string_view(schema_), std::string_view(token_), std::string_view(host_), pid_,
           std::string_view(takenAt_)})
      .err;
}

Error ClusterRunLock::takenOverError(const Error& cause) const {
  if (cause.message.find("was taken over by another run") != std::string::npos) {
    return cause;
  }
  std::string message = "this run's lock on the cluster (schema \"" + schema_ +
                        "\") was taken over by another run, so this run stops; the current "
                        "placemark was not written.";
  if (!cause.message.empty()) {
    message += " (What this run met: " + cause.message + ")";
  }
  return Error{message};
}

Result<bool> ClusterRunLock::stillHeld(Connection& db) const {
  auto [found, err] =
      db.queryFirstInt("SELECT COUNT(*) FROM kavrel_run_lock WHERE lock_schema = ? AND token = ?",
                       {std::string_view(schema_), std::string_view(token_)});
  return {found.value_or(0) > 0, err};
}

std::optional<Error> ClusterRunLock::release(Connection& db) const {
  return db.execute(kDeleteByToken, {std::string_view(schema_), std::string_view(token_)}).err;
}

std::optional<Error> waitForNoClusterRun(Connection& db, int waitSeconds, int leaseSeconds,
                                         const std::function<void(const std::string&)>& notice) {
  auto [schema, schemaErr] = db.queryText("SELECT DATABASE()");
  if (schemaErr) {
    return schemaErr;
  }
  const std::string key = schema.value_or("");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  RowWatch watch;
  bool watching = false;
  for (;;) {
    auto [holder, err] = readRunLockHolder(db, key, leaseSeconds);
    // No lock table: no run ever held the lock.
    if (err && err->kind() == ErrorKind::kNoSuchTable) {
      return std::nullopt;
    }
    if (err) {
      return err;
    }
    if (!holder) {
      return std::nullopt;
    }
    // As a real run judges it: a heartbeat unchanged for the lease on this
    // run's own clock; an old-looking one only starts the watch.
    watch.see(*holder);
    if (!watching && !watch.changed() && holder->stale && notice) {
      notice(watchNotice(*holder, leaseSeconds));
    }
    watching = (watching || holder->stale) && !watch.changed();
    if (watch.abandoned(leaseSeconds)) {
      return std::nullopt;
    }
    if (!watching && std::chrono::steady_clock::now() >= deadline) {
      return Error{"another run is applying a map to this database (schema \"" + key +
                   "\"; it holds the cluster's run lock: " + describe(*holder) +
                   "); a dry run now would not show what the file changes after it, so nothing "
                   "was read. Try again when it has finished."};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace kavrel
