#include "cluster_lock.h"

#include <array>
#include <chrono>
#include <random>
#include <thread>

#include "text.h"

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

std::string randomToken() {
  std::random_device device;
  std::uint64_t high = (static_cast<std::uint64_t>(device()) << 32U) | device();
  std::uint64_t low = (static_cast<std::uint64_t>(device()) << 32U) | device();
  return toLowerHex(high, 16) + toLowerHex(low, 16);
}

// What a concurrent taker gets: the key exists already on this node, or
// the cluster let another node's insert of the key commit first.
bool isConflict(const Error& err) {
  return err.kind() == ErrorKind::kDuplicate || err.kind() == ErrorKind::kDeadlock;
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
  auto [deleted, deleteErr] = db.execute(kDeleteByToken, {schema, std::string_view(holder.token)});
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
  ClusterRunLock lock;
  lock.schema_ = schema.value_or("");
  lock.token_ = randomToken();
  lock.host_ = options.host;
  lock.pid_ = options.pid;
  const std::string_view key = lock.schema_;
  const std::string_view token = lock.token_;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.waitSeconds);
  for (;;) {
    auto [inserted, insertErr] =
        db.execute(kInsert, {key, token, std::string_view(options.host), options.pid});
    bool taken = !insertErr;
    if (insertErr && !isConflict(*insertErr)) {
      return {{}, insertErr};
    }
    std::optional<RunLockHolder> holder;
    if (!taken) {
      auto [read, readErr] = readRunLockHolder(db, key, options.leaseSeconds);
      if (readErr) {
        return {{}, readErr};
      }
      holder = std::move(read);
    }
    if (holder && (holder->stale || options.breakLock)) {
      auto [over, overErr] = takeOver(db, *holder, key, options, token);
      if (overErr) {
        return {{}, overErr};
      }
      taken = over;
    }
    if (taken) {
      auto [mine, mineErr] = readRunLockHolder(db, key, options.leaseSeconds);
      if (mineErr) {
        return {{}, mineErr};
      }
      if (mine && mine->token == lock.token_) {
        lock.takenAt_ = mine->takenAt;
        return {std::move(lock), std::nullopt};
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return {{},
              Error{"another run is applying a map to this database (schema \"" + lock.schema_ +
                    "\"; it holds the cluster's run lock: " +
                    (holder ? describe(*holder) : std::string("holder unknown")) +
                    "); nothing was changed. Try again when it has finished, or give "
                    "-break-run-lock if that run is known to be dead."}};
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
    return Error{"this run's lock on the cluster (schema \"" + schema_ +
                 "\") was taken over by another run, so this run stops; the current placemark "
                 "was not written."};
  }
  return db
      .execute(
          "INSERT INTO kavrel_run_lock (lock_schema, token, holder_host, holder_pid, taken_at, "
          "heartbeat) VALUES (?, ?, ?, ?, ?, UTC_TIMESTAMP(6))",
          {std::string_view(schema_), std::string_view(token_), std::string_view(host_), pid_,
           std::string_view(takenAt_)})
      .err;
}

std::optional<Error> ClusterRunLock::release(Connection& db) const {
  return db.execute(kDeleteByToken, {std::string_view(schema_), std::string_view(token_)}).err;
}

std::optional<Error> waitForNoClusterRun(Connection& db, int waitSeconds, int leaseSeconds) {
  auto [schema, schemaErr] = db.queryText("SELECT DATABASE()");
  if (schemaErr) {
    return schemaErr;
  }
  const std::string key = schema.value_or("");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  for (;;) {
    auto [holder, err] = readRunLockHolder(db, key, leaseSeconds);
    // No lock table: no run ever held the lock.
    if (err && err->kind() == ErrorKind::kNoSuchTable) {
      return std::nullopt;
    }
    if (err) {
      return err;
    }
    if (!holder || holder->stale) {
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error{"another run is applying a map to this database (schema \"" + key +
                   "\"; it holds the cluster's run lock: " + describe(*holder) +
                   "); a dry run now would not show what the file changes after it, so nothing "
                   "was read. Try again when it has finished."};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace kavrel
