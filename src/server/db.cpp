#include "server/db.h"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "server/tls.h"

namespace kavrel {
namespace {

// The server's "lock wait timeout", for a table lock or a row lock.
constexpr unsigned int kLockWaitTimeout = 1205;

// InnoDB's answer to two transactions waiting on each other (it rolls one
// back whole), and a key that exists already.
constexpr unsigned int kDeadlock = 1213;
// MySQL Group Replication's answer to a transaction that lost certification
// against a concurrent write on another member: it is rolled back whole
// (at COMMIT, or at a statement that commits on its own), and may be tried
// again like a deadlock victim. (3100, an observer hook's failure, is not a
// conflict: the member is not ready or the transaction is over a limit.)
constexpr unsigned int kRolledBackDuringCommit = 3101;
constexpr unsigned int kDuplicateEntry = 1062;

// A value longer than its column under a strict sql_mode.
constexpr unsigned int kDataTooLong = 1406;
// A table or database the login has no privilege on, and a missing table.
constexpr unsigned int kTableAccessDenied = 1142;
constexpr unsigned int kDbAccessDenied = 1044;
constexpr unsigned int kNoSuchTable = 1146;
// A Galera node's refusal at COMMIT, and its answer while it is not ready.
constexpr unsigned int kErrorDuringCommit = 1180;
constexpr unsigned int kUnknownCommand = 1047;
// MySQL's error for polygon text it cannot read (too few points, not
// closed, not numbers), where MariaDB gives NULL instead; MySQL raises it,
// or its overlay error, for a difference or union of polygons whose rings
// cross themselves, where MariaDB computes one.
constexpr unsigned int kInvalidGeometry = 3037;
constexpr unsigned int kOverlayInvalidInput = 3040;

// A system variable that neither the server nor a loaded plugin defines
// (MySQL's Group Replication variables without the plugin).
constexpr unsigned int kUnknownSystemVariable = 1193;

// The most warnings of one statement a server keeps (max_error_count's
// maximum), which a MariaDB session asks for.
constexpr unsigned int kMariaDbWarningsKept = 65535;

// The client's "server has gone away" (while sending) and "lost connection"
// (while waiting for an answer).
constexpr unsigned int kServerGone = 2006;
constexpr unsigned int kServerLost = 2013;

// What a statement that passed the client's read limit adds to its message
// until the server is asked whether it still runs the statement.
constexpr std::string_view kNoAnswer =
    " (no answer from the server within read-timeout: the server or the network stopped "
    "responding)";

// Says which time limit ended a statement, when one did: the server's lock
// wait, or the client's read or write limit (the client then leaves errno at
// ETIMEDOUT, which `timedOut` carries from right after the failed call).
Error explainLimit(Error error, bool timedOut) {
  if (error.code == kLockWaitTimeout) {
    error.message +=
        " (another session held a lock on a table or rows this run needed for longer than "
        "lock-wait-timeout allows)";
  } else if (timedOut && error.code == kServerLost) {
    error.message += kNoAnswer;
  } else if (timedOut && error.code == kServerGone) {
    error.message +=
        " (the server took nothing for longer than write-timeout: the server or the network "
        "stopped responding)";
  }
  return error;
}

ErrorKind kindOf(unsigned int code) {
  switch (code) {
    case kDeadlock:
    case kRolledBackDuringCommit:
      return ErrorKind::kDeadlock;
    case kDuplicateEntry:
      return ErrorKind::kDuplicate;
    case kServerGone:
    case kServerLost:
      return ErrorKind::kLostConnection;
    case kLockWaitTimeout:
      return ErrorKind::kLockWaitTimeout;
    case kDataTooLong:
      return ErrorKind::kDataTooLong;
    case kTableAccessDenied:
    case kDbAccessDenied:
      return ErrorKind::kAccessDenied;
    case kNoSuchTable:
      return ErrorKind::kNoSuchTable;
    case kErrorDuringCommit:
      return ErrorKind::kCommitRefused;
    case kUnknownCommand:
      return ErrorKind::kNotReady;
    case kInvalidGeometry:
    case kOverlayInvalidInput:
      return ErrorKind::kInvalidGeometry;
    case kUnknownSystemVariable:
      return ErrorKind::kUnknownVariable;
    default:
      return ErrorKind::kOther;
  }
}

std::optional<Error> stmtError(MYSQL_STMT* stmt) {
  bool timedOut = errno == ETIMEDOUT;
  return explainLimit(Error{mysql_stmt_error(stmt), mysql_stmt_errno(stmt)}, timedOut);
}

std::optional<Error> connectionError(MYSQL* mysql) {
  bool timedOut = errno == ETIMEDOUT;
  return explainLimit(Error{mysql_error(mysql), mysql_errno(mysql)}, timedOut);
}

// Frees a result set the client stored.
struct ResultFree {
  void operator()(MYSQL_RES* rows) const { mysql_free_result(rows); }
};

// Owns one stored result set; frees it when it goes away, also when reading
// its rows throws.
using StoredResult = std::unique_ptr<MYSQL_RES, ResultFree>;

// Owns one prepared statement handle; closes it when it goes away.
class Statement {
 public:
  explicit Statement(MYSQL_STMT* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept {
    if (this != &other) {
      close();
      stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { close(); }

  MYSQL_STMT* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  void close() {
    if (stmt_ != nullptr) {
      mysql_stmt_close(std::exchange(stmt_, nullptr));
    }
  }
  MYSQL_STMT* stmt_ = nullptr;
};

// Holds the bind records and the integer storage they point into while a
// statement's parameters are bound.
class ParamBinder {
 public:
  explicit ParamBinder(Params params) : binds_(params.size()), ints_(params.size()) {
    std::size_t i = 0;
    for (const Param& param : params) {
      MYSQL_BIND& bind = binds_[i];
      std::memset(&bind, 0, sizeof bind);
      if (const auto* value = std::get_if<std::int64_t>(&param)) {
        ints_[i] = *value;
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &ints_[i];
      } else {
        std::string_view text = std::get<std::string_view>(param);
        bind.buffer_type = MYSQL_TYPE_STRING;
        // The client only reads the buffer; its API takes a non-const pointer.
        bind.buffer = const_cast<char*>(text.data());
        bind.buffer_length = text.size();
      }
      ++i;
    }
  }
  MYSQL_BIND* data() { return binds_.empty() ? nullptr : binds_.data(); }

 private:
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::int64_t> ints_;
};

// Frees what an execution left on the connection (unread rows, the result
// set) when it goes out of scope, so that the next command may run; the
// prepared statement itself stays open for reuse.
class ResultRelease {
 public:
  explicit ResultRelease(MYSQL_STMT* stmt) : stmt_(stmt) {}
  ResultRelease(const ResultRelease&) = delete;
  ResultRelease& operator=(const ResultRelease&) = delete;
  ~ResultRelease() { mysql_stmt_free_result(stmt_); }

 private:
  MYSQL_STMT* stmt_;
};

}  // namespace

// Binds one result column per requested type and fetches rows one at a
// time; a bytes column longer than its buffer is read again whole.
class RowFetcher {
 public:
  RowFetcher(MYSQL_STMT* stmt, std::span<const ColumnType> columns)
      : stmt_(stmt), binds_(columns.size()) {
    row_.cells_.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      Row::Cell& cell = row_.cells_[i];
      cell.type = columns[i];
      MYSQL_BIND& bind = binds_[i];
      std::memset(&bind, 0, sizeof bind);
      bind.is_null = &cell.isNull;
      bind.error = &cell.error;
      bind.length = &cell.length;
      switch (cell.type) {
        case ColumnType::kInt:
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &cell.integer;
          break;
        case ColumnType::kDouble:
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = &cell.real;
          break;
        case ColumnType::kBytes:
          cell.buffer.resize(kInitialBytes);
          bind.buffer_type = MYSQL_TYPE_BLOB;
          bind.buffer = cell.buffer.data();
          bind.buffer_length = cell.buffer.size();
          break;
      }
    }
  }

  // The readers bind exactly the columns asked for; a result of another
  // shape would make the client write past the bindings.
  std::optional<Error> bind() {
    unsigned int columns = mysql_stmt_field_count(stmt_);
    if (columns == 0) {
      return Error{"the statement returned no result set"};
    }
    if (columns != binds_.size()) {
      return Error{
          "the query returned " + std::to_string(columns) + " columns where " +
          (binds_.size() == 1 ? std::string("one was") : std::to_string(binds_.size()) + " were") +
          " expected"};
    }
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
      return stmtError(stmt_);
    }
    return std::nullopt;
  }

  /// Fetches the next row: true with a row, false at the end, or an error.
  Result<bool> next() {
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) {
      return {false, std::nullopt};
    }
    if (rc == 1) {
      return {false, stmtError(stmt_)};
    }
    if (rc == MYSQL_DATA_TRUNCATED) {
      if (auto err = readTruncated()) {
        return {false, err};
      }
    }
    for (Row::Cell& cell : row_.cells_) {
      if (cell.isNull) {
        cell.integer = 0;
        cell.real = 0;
        cell.length = 0;
      }
    }
    return {true, std::nullopt};
  }

  const Row& row() const { return row_; }

 private:
  static constexpr std::size_t kInitialBytes = 256;

  // A number that did not fit its binding is an error; a bytes value that
  // did not fit is fetched again into a buffer of its full length.
  std::optional<Error> readTruncated() {
    for (std::size_t i = 0; i < binds_.size(); ++i) {
      Row::Cell& cell = row_.cells_[i];
      if (!cell.error || cell.isNull) {
        continue;
      }
      if (cell.type != ColumnType::kBytes) {
        return Error{"column " + std::to_string(i + 1) + " of the result does not fit a number"};
      }
      cell.buffer.resize(cell.length);
      MYSQL_BIND bind = binds_[i];
      bind.buffer = cell.buffer.data();
      bind.buffer_length = cell.buffer.size();
      if (mysql_stmt_fetch_column(stmt_, &bind, static_cast<unsigned int>(i), 0) != 0) {
        return stmtError(stmt_);
      }
      // The next row binds the grown buffer.
      binds_[i].buffer = cell.buffer.data();
      binds_[i].buffer_length = cell.buffer.size();
      if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
        return stmtError(stmt_);
      }
    }
    return std::nullopt;
  }

  MYSQL_STMT* stmt_;
  std::vector<MYSQL_BIND> binds_;
  Row row_;
};

// The open connection and the prepared statements kept for reuse.
struct Connection::Impl {
  /// A prepared statement kept for reuse, with its text and when it was
  /// last asked for.
  struct Cached {
    std::string sql;
    Statement stmt;
    std::uint64_t lastUse = 0;
  };
  /// How many prepared statements stay open: enough for the statements of
  /// one placemark and the ones every placemark shares, few enough for the
  /// server's limit on open prepared statements.
  static constexpr std::size_t kCachedStatements = 32;

  explicit Impl(MYSQL* handle) : mysql(handle) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    statements.clear();  // the statements go before their connection
    mysql_close(mysql);
  }

  /// The prepared statement for `sql`, kept or newly prepared; a new one
  /// closes the least recently used when the cache is full.
  Result<MYSQL_STMT*> cachedStatement(std::string_view sql) {
    ++useCount;
    for (Cached& cached : statements) {
      if (cached.sql == sql) {
        cached.lastUse = useCount;
        return {cached.stmt.get(), std::nullopt};
      }
    }
    Statement fresh(mysql_stmt_init(mysql));
    if (!fresh) {
      return {nullptr, connectionError(mysql)};
    }
    if (mysql_stmt_prepare(fresh.get(), sql.data(), sql.size()) != 0) {
      return {nullptr, stmtError(fresh.get())};
    }
    if (statements.size() >= kCachedStatements) {
      auto oldest =
          std::min_element(statements.begin(), statements.end(),
                           [](const Cached& a, const Cached& b) { return a.lastUse < b.lastUse; });
      statements.erase(oldest);
    }
    statements.push_back({std::string(sql), std::move(fresh), useCount});
    return {statements.back().stmt.get(), std::nullopt};
  }

  /// Closes a kept statement and forgets it.
  void forget(MYSQL_STMT* stmt) {
    std::erase_if(statements, [stmt](const Cached& cached) { return cached.stmt.get() == stmt; });
  }

  /// Binds `params` to the statement for `sql` and executes it. The caller
  /// frees its result (ResultRelease) before the connection's next command.
  /// A statement whose binding or execution failed is closed, so that it is
  /// prepared afresh next time.
  Result<MYSQL_STMT*> bindAndExecute(std::string_view sql, Params params) {
    auto [stmt, err] = cachedStatement(sql);
    if (err) {
      return {nullptr, err};
    }
    if (mysql_stmt_param_count(stmt) != params.size()) {
      return {nullptr, Error{"the statement's placeholders do not match the values bound to it"}};
    }
    ParamBinder binder(params);
    // The client copies bound values when the statement executes, so the
    // binder may go away only after that: execute here.
    if ((!params.empty() && mysql_stmt_bind_param(stmt, binder.data()) != 0) ||
        mysql_stmt_execute(stmt) != 0) {
      auto failure = stmtError(stmt);
      forget(stmt);
      return {nullptr, failure};
    }
    return {stmt, std::nullopt};
  }

  /// Runs a query and hands at most `maxRows` rows to `onRow`, each as it
  /// arrives; the rest of the result is dropped unread.
  std::optional<Error> forEachRow(std::string_view sql, Params params,
                                  std::span<const ColumnType> columns, std::size_t maxRows,
                                  const RowHandler& onRow) {
    auto [stmt, err] = bindAndExecute(sql, params);
    if (err) {
      return err;
    }
    ResultRelease release(stmt);
    RowFetcher fetcher(stmt, columns);
    if (auto bindErr = fetcher.bind()) {
      return bindErr;
    }
    for (std::size_t n = 0; n < maxRows; ++n) {
      auto [more, fetchErr] = fetcher.next();
      if (fetchErr) {
        return fetchErr;
      }
      if (!more) {
        break;
      }
      if (auto handlerErr = onRow(fetcher.row())) {
        return handlerErr;
      }
    }
    return std::nullopt;
  }

  MYSQL* mysql;
  std::vector<Cached> statements;
  std::uint64_t useCount = 0;
  /// The server's max_error_count for this session.
  unsigned int warningsKept = kMariaDbWarningsKept;
  /// How the connection was opened, and the server's id of its session: a
  /// statement that passed read-timeout is ended from a second connection.
  DbAddress address;
  std::string user;
  std::string password;
  std::uint64_t sessionId = 0;
};

namespace {

// Session settings the tool relies on, whatever the server's or the
// account's defaults; none needs a privilege.
// - REPEATABLE READ: the locking read of the assignments a placemark removes
//   then also locks the gaps beside them, so another writer cannot add an
//   assignment to those access points until the placemark commits.
// - utf8mb4 again: an init_connect that sets another connection character
//   set (SET NAMES latin1) would make the server read the tool's UTF-8 names
//   as another encoding and store them garbled.
constexpr std::array<std::string_view, 2> kSessionSettings = {
    "SET NAMES utf8mb4",
    "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ",
};

// MariaDB only: an assignment batch may skip every one of its pairs as an
// existing duplicate, each a warning, and every warning must be read to
// tell skipped duplicates from values the server changed. MariaDB keeps 64
// by default and lets any session raise it to the most it keeps. MySQL 8
// keeps 1024 by default but may refuse the session's own value to a login
// without SESSION_VARIABLES_ADMIN (1227, which would end every run at
// connect): there the session reads what it keeps instead, and the batches
// that read warnings stay within it (Connection::warningsKept).
constexpr std::string_view kMariaDbWarningLimit = "SET SESSION max_error_count = 65535";

std::optional<Error> runText(MYSQL* mysql, std::string_view sql) {
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
    return connectionError(mysql);
  }
  return std::nullopt;
}

std::optional<Error> applySessionSettings(MYSQL* mysql) {
  for (std::string_view sql : kSessionSettings) {
    if (auto err = runText(mysql, sql)) {
      return err;
    }
  }
  if (mariadb_connection(mysql) != 0) {
    return runText(mysql, kMariaDbWarningLimit);
  }
  return std::nullopt;
}

}  // namespace

Connection::Connection() = default;
Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

ServerFlavour Connection::flavour() const {
  if (!impl_ || mariadb_connection(impl_->mysql) != 0) {
    return ServerFlavour::kMariaDb;
  }
  return ServerFlavour::kMySql;
}

namespace {

// Sets the client's options before it connects: the character set, the
// protocol, the time limits of connecting, reading and writing, and TLS.
// No option files are read: the connection is what the command line says.
std::optional<Error> setClientOptions(MYSQL* mysql, const DbAddress& address) {
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned int protocol = address.unixSocket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  if (address.connectTimeoutSeconds > 0) {
    unsigned int timeout = address.connectTimeoutSeconds;
    mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  }
  unsigned int readTimeout = address.readTimeoutSeconds;
  unsigned int writeTimeout = address.writeTimeoutSeconds;
  mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  return applyTls(mysql, address);
}

}  // namespace

ErrorKind Error::kind() const { return kindOf(code); }

ErrorKind ServerWarning::kind() const { return kindOf(code); }

Result<Connection> Connection::open(const DbAddress& address, const std::string& user,
                                    const std::string& password) {
  MYSQL* raw = mysql_init(nullptr);
  if (raw == nullptr) {
    return {{}, Error{"out of memory while starting the database client"}};
  }
  auto impl = std::make_unique<Impl>(raw);
  if (auto err = setClientOptions(raw, address)) {
    return {{}, err};
  }

  const char* host = address.unixSocket ? "localhost" : address.host.c_str();
  const char* socket = address.unixSocket ? address.host.c_str() : nullptr;
  const char* schema = address.schema.empty() ? nullptr : address.schema.c_str();
  // The options are kept after a failed connect (CLIENT_REMEMBER_OPTIONS),
  // so that the pinned key is forgotten here and the handle frees the rest.
  bool connected = mysql_real_connect(raw, host, user.c_str(), password.c_str(), schema,
                                      address.port, socket, CLIENT_REMEMBER_OPTIONS) != nullptr;
  forgetServerKey(raw);
  if (!connected) {
    if (mysql_errno(raw) == CR_PLUGIN_NOT_ALLOWED) {
      return {{}, Error{refusedLoginMessage(), CR_PLUGIN_NOT_ALLOWED}};
    }
    return {{}, connectionError(raw)};
  }
  if (mysql_ping(raw) != 0) {
    return {{}, connectionError(raw)};
  }
  // Each statement outside an explicit transaction takes effect when it
  // completes, whatever autocommit default the server or the account has:
  // with it off, the tags created outside placemarks would be rolled back
  // when the connection ends.
  if (mysql_autocommit(raw, 1) != 0) {
    return {{}, connectionError(raw)};
  }
  if (auto err = applySessionSettings(raw)) {
    return {{}, err};
  }
  impl->address = address;
  impl->user = user;
  impl->password = password;
  impl->sessionId = mysql_thread_id(raw);
  Connection conn(std::move(impl));
  if (auto err = conn.limitSession(address)) {
    return {{}, err};
  }
  if (auto err = conn.readWarningLimit()) {
    return {{}, err};
  }
  return {std::move(conn), std::nullopt};
}

std::optional<Error> Connection::readWarningLimit() {
  assert(isOpen());
  if (isMariaDb()) {
    return std::nullopt;
  }
  auto [kept, err] = queryFirstInt("SELECT @@max_error_count");
  if (err) {
    return Error{"cannot read the session's max_error_count: " + err->message, err->code};
  }
  impl_->warningsKept = static_cast<unsigned int>(
      std::clamp<std::int64_t>(kept.value_or(0), 0, std::int64_t{kMariaDbWarningsKept}));
  return std::nullopt;
}

unsigned int Connection::warningsKept() const {
  assert(isOpen());
  return impl_->warningsKept;
}

namespace {

// How long the second connection, which ends an abandoned statement, waits
// to connect and for each answer.
constexpr unsigned int kHelperLimitSeconds = 2;
// How long the session of an ended statement may take to go away.
constexpr auto kSessionEndWait = std::chrono::seconds(10);
constexpr auto kSessionPoll = std::chrono::milliseconds(100);

// Whether session `id` of this login is on the server, and whether it is
// running a statement. The user name must match too, so that behind a proxy
// (whose session ids are its own) no other login's session is taken for it.
Result<std::optional<bool>> sessionState(Connection& other, std::uint64_t id) {
  std::optional<bool> busy;
  static constexpr std::array kColumns{ColumnType::kBytes};
  auto err = other.queryRows(
      "SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = ? "
      "AND USER = SUBSTRING_INDEX(USER(), '@', 1)",
      std::array<Param, 1>{static_cast<std::int64_t>(id)}, kColumns,
      [&busy](const Row& row) -> std::optional<Error> {
        busy = row.bytes(0) != "Sleep";
        return std::nullopt;
      });
  return {busy, err};
}

// Waits until session `id` is gone; true when it went.
Result<bool> waitForSessionEnd(Connection& other, std::uint64_t id) {
  const auto deadline = std::chrono::steady_clock::now() + kSessionEndWait;
  for (;;) {
    auto [state, err] = sessionState(other, id);
    if (err || !state) {
      return {!err, err};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return {false, std::nullopt};
    }
    std::this_thread::sleep_for(kSessionPoll);
  }
}

// Ends session `id`'s statement from `other` (KILL QUERY; KILL takes no
// placeholder, and the id is a number the server gave) and waits until the
// session, whose client went away, is gone with its locks; a session still
// there then is ended whole.
std::optional<Error> endStatement(Connection& other, std::uint64_t id) {
  const std::string idText = std::to_string(id);
  if (auto err = other.run("KILL QUERY " + idText)) {
    return err;
  }
  auto [gone, err] = waitForSessionEnd(other, id);
  if (err || gone) {
    return err;
  }
  if (auto killErr = other.run("KILL CONNECTION " + idText)) {
    return killErr;
  }
  return waitForSessionEnd(other, id).err;
}

}  // namespace

std::optional<Error> Connection::settle(std::optional<Error> err) {
  if (!err || !err->message.ends_with(kNoAnswer) || impl_->sessionId == 0) {
    return err;
  }
  const std::uint64_t id = std::exchange(impl_->sessionId, 0);
  // Short limits of its own: when the network is what stopped, asking adds
  // little to the wait.
  DbAddress helper = impl_->address;
  helper.connectTimeoutSeconds = kHelperLimitSeconds;
  helper.readTimeoutSeconds = kHelperLimitSeconds;
  helper.writeTimeoutSeconds = kHelperLimitSeconds;
  auto [other, openErr] = open(helper, impl_->user, impl_->password);
  if (openErr) {
    return err;  // the server or the network stopped, as the message says
  }
  auto [state, stateErr] = sessionState(other, id);
  // From here on the connection is the second session; a statement of its
  // own that times out is not chased again.
  impl_ = std::move(other.impl_);
  impl_->sessionId = 0;
  if (stateErr || !state.value_or(false)) {
    return err;  // the server does not run it: as the message says
  }
  err->message.resize(err->message.size() - kNoAnswer.size());
  if (auto endErr = endStatement(*this, id)) {
    err->message +=
        " (no answer from the server within read-timeout: the server was still working on the "
        "statement, and ending it there failed: " +
        endErr->message + ")";
  } else {
    err->message +=
        " (no answer from the server within read-timeout: the server was still working on the "
        "statement, so it was ended there (KILL QUERY) and this run's session and locks went "
        "with it)";
  }
  return err;
}

std::optional<Error> Connection::limitSession(const DbAddress& address) {
  assert(isOpen());
  // A statement waits for another session's table lock (LOCK TABLES, a
  // schema change) up to lock_wait_timeout, a day by default, and for its
  // row locks up to innodb_lock_wait_timeout. The server keeps an idle
  // session, and the run lock it holds, for wait_timeout (eight hours by
  // default) and one stuck in mid-packet for the net_* limits: a client that
  // froze must not keep later runs out for that long.
  std::int64_t lockWait = address.lockWaitTimeoutSeconds;
  std::int64_t idle = address.idleTimeoutSeconds;
  auto [outcome, err] = execute(
      "SET SESSION lock_wait_timeout = ?, innodb_lock_wait_timeout = ?, wait_timeout = ?, "
      "net_read_timeout = ?, net_write_timeout = ?",
      {lockWait, lockWait, idle, idle, idle});
  if (err) {
    return Error{"cannot set the session's time limits: " + err->message, err->code};
  }
  return std::nullopt;
}

std::optional<Error> Connection::run(std::string_view sql) {
  assert(isOpen());
  MYSQL* mysql = impl_->mysql;
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
    return settle(connectionError(mysql));
  }
  // A statement that returns rows (SHOW, SELECT) leaves them to be read.
  StoredResult rows(mysql_store_result(mysql));
  return std::nullopt;
}

Result<ExecOutcome> Connection::execute(std::string_view sql, Params params) {
  assert(isOpen());
  auto [stmt, err] = impl_->bindAndExecute(sql, params);
  if (err) {
    return {{}, settle(err)};
  }
  ResultRelease release(stmt);
  my_ulonglong affected = mysql_stmt_affected_rows(stmt);
  if (affected == static_cast<my_ulonglong>(-1)) {
    return {{}, Error{"the server did not report the statement's affected rows"}};
  }
  ExecOutcome outcome;
  outcome.affectedRows = static_cast<std::int64_t>(affected);
  outcome.insertId = static_cast<std::int64_t>(mysql_stmt_insert_id(stmt));
  outcome.warnings = mysql_warning_count(impl_->mysql);
  return {outcome, std::nullopt};
}

std::optional<Error> Connection::queryRows(std::string_view sql, Params params,
                                           std::span<const ColumnType> columns,
                                           const RowHandler& onRow) {
  assert(isOpen());
  return settle(impl_->forEachRow(sql, params, columns, SIZE_MAX, onRow));
}

namespace {

constexpr std::array kIntColumn{ColumnType::kInt};
constexpr std::array kBytesColumn{ColumnType::kBytes};

}  // namespace

Result<std::vector<std::int64_t>> Connection::queryInts(std::string_view sql, Params params) {
  assert(isOpen());
  std::vector<std::int64_t> values;
  auto err = impl_->forEachRow(
      sql, params, kIntColumn, SIZE_MAX, [&values](const Row& row) -> std::optional<Error> {
        if (row.isNull(0)) {
          return Error{"the query returned NULL where an integer was expected"};
        }
        values.push_back(row.integer(0));
        return std::nullopt;
      });
  if (err) {
    return {{}, settle(err)};
  }
  return {std::move(values), std::nullopt};
}

Result<std::optional<std::int64_t>> Connection::queryFirstInt(std::string_view sql, Params params) {
  assert(isOpen());
  std::optional<std::int64_t> value;
  auto err = impl_->forEachRow(
      sql, params, kIntColumn, 1, [&value](const Row& row) -> std::optional<Error> {
        if (row.isNull(0)) {
          return Error{"the query returned NULL where an integer was expected"};
        }
        value = row.integer(0);
        return std::nullopt;
      });
  if (err) {
    return {{}, settle(err)};
  }
  return {value, std::nullopt};
}

Result<std::optional<std::string>> Connection::queryText(std::string_view sql, Params params) {
  assert(isOpen());
  bool found = false;
  std::optional<std::string> text;
  auto err =
      impl_->forEachRow(sql, params, kBytesColumn, 1, [&](const Row& row) -> std::optional<Error> {
        found = true;
        if (!row.isNull(0)) {
          text = std::string(row.bytes(0));
        }
        return std::nullopt;
      });
  if (err) {
    return {{}, settle(err)};
  }
  if (!found) {
    return {{}, Error{"the query returned no row"}};
  }
  return {std::move(text), std::nullopt};
}

bool Connection::inTransaction() const {
  assert(isOpen());
  unsigned int status = 0;
  if (mariadb_get_infov(impl_->mysql, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) {
    return true;
  }
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

Result<Connection::Warnings> Connection::warnings(unsigned int expected) {
  assert(isOpen());
  MYSQL* mysql = impl_->mysql;
  static constexpr std::string_view kShow = "SHOW WARNINGS";
  if (mysql_real_query(mysql, kShow.data(), kShow.size()) != 0) {
    return {{}, settle(connectionError(mysql))};
  }
  StoredResult rows(mysql_store_result(mysql));
  if (!rows) {
    return {{}, connectionError(mysql)};
  }
  Warnings found;
  while (MYSQL_ROW row = mysql_fetch_row(rows.get())) {
    if (mysql_num_fields(rows.get()) < 3) {
      break;
    }
    ServerWarning warning;
    warning.level = row[0] ? row[0] : "";
    warning.code = row[1] ? static_cast<unsigned int>(std::strtoul(row[1], nullptr, 10)) : 0;
    warning.message = row[2] ? row[2] : "";
    found.list.push_back(std::move(warning));
  }
  found.complete = found.list.size() >= expected;
  return {std::move(found), std::nullopt};
}

}  // namespace kavrel
