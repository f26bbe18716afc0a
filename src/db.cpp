#include "db.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "tls.h"

namespace kavrel {
namespace {

std::optional<Error> stmtError(MYSQL_STMT* stmt) {
  return Error{mysql_stmt_error(stmt), mysql_stmt_errno(stmt)};
}

std::optional<Error> connectionError(MYSQL* mysql) {
  return Error{mysql_error(mysql), mysql_errno(mysql)};
}

// Holds the bind records and the integer storage they point into while a
// statement's parameters are bound.
class ParamBinder {
 public:
  explicit ParamBinder(Params params)
      : binds_(params.size()), ints_(params.size()) {
    size_t i = 0;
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

// Binds one integer result column and fetches rows one at a time.
class IntFetcher {
 public:
  explicit IntFetcher(MYSQL_STMT* stmt) : stmt_(stmt) {
    std::memset(&bind_, 0, sizeof bind_);
    bind_.buffer_type = MYSQL_TYPE_LONGLONG;
    bind_.buffer = &value_;
    bind_.is_null = &isNull_;
  }
  std::optional<Error> bind() {
    if (mysql_stmt_bind_result(stmt_, &bind_) != 0) {
      return stmtError(stmt_);
    }
    return std::nullopt;
  }
  /// Fetches the next row: true with a value, false at the end, or an error.
  Result<bool> next() {
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) {
      return {false, std::nullopt};
    }
    if (rc == 1) {
      return {false, stmtError(stmt_)};
    }
    if (isNull_) {
      return {false, Error{"the query returned NULL where an integer was expected"}};
    }
    return {true, std::nullopt};
  }
  std::int64_t value() const { return value_; }

 private:
  MYSQL_STMT* stmt_;
  MYSQL_BIND bind_;
  std::int64_t value_ = 0;
  my_bool isNull_ = 0;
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

// The readers bind exactly one result column; a result of another shape
// would make the client write past that one binding.
std::optional<Error> checkOneColumn(MYSQL_STMT* stmt) {
  unsigned int columns = mysql_stmt_field_count(stmt);
  if (columns == 0) {
    return Error{"the statement returned no result set"};
  }
  if (columns != 1) {
    return Error{"the query returned " + std::to_string(columns) +
                 " columns where one was expected"};
  }
  return std::nullopt;
}

}  // namespace

// --- Statement ---

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    close();
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { close(); }

void Statement::close() {
  if (stmt_ != nullptr) {
    mysql_stmt_close(stmt_);
    stmt_ = nullptr;
  }
}

// --- Connection ---

Connection::Connection(Connection&& other) noexcept
    : mysql_(std::exchange(other.mysql_, nullptr)),
      statements_(std::exchange(other.statements_, {})),
      useCount_(other.useCount_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    mysql_ = std::exchange(other.mysql_, nullptr);
    statements_ = std::exchange(other.statements_, {});
    useCount_ = other.useCount_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::closeStatements() {
  for (CachedStatement& cached : statements_) {
    mysql_stmt_close(cached.stmt);
  }
  statements_.clear();
}

void Connection::close() {
  closeStatements();
  if (mysql_ != nullptr) {
    mysql_close(mysql_);
    mysql_ = nullptr;
  }
}


Result<Connection> Connection::open(const DbAddress& address, const std::string& user,
                                    const std::string& password) {
  MYSQL* raw = mysql_init(nullptr);
  if (raw == nullptr) {
    return {{}, Error{"out of memory while starting the database client"}};
  }
  Connection conn(raw);
  mysql_optionsv(raw, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Read no option files: the connection is what the command line says.
  unsigned int protocol = address.unixSocket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(raw, MYSQL_OPT_PROTOCOL, &protocol);
  if (address.connectTimeoutSeconds > 0) {
    unsigned int timeout = address.connectTimeoutSeconds;
    mysql_optionsv(raw, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  }
  applyTls(raw, address);

  const char* host = address.unixSocket ? "localhost" : address.host.c_str();
  const char* socket = address.unixSocket ? address.host.c_str() : nullptr;
  const char* schema = address.schema.empty() ? nullptr : address.schema.c_str();
  if (mysql_real_connect(raw, host, user.c_str(), password.c_str(), schema, address.port, socket,
                         0) == nullptr) {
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
  return {std::move(conn), std::nullopt};
}

Result<MYSQL_STMT*> Connection::cachedStatement(std::string_view sql) {
  ++useCount_;
  for (CachedStatement& cached : statements_) {
    if (cached.sql == sql) {
      cached.lastUse = useCount_;
      return {cached.stmt, std::nullopt};
    }
  }
  Statement fresh(mysql_stmt_init(mysql_));
  if (!fresh) {
    return {nullptr, connectionError(mysql_)};
  }
  if (mysql_stmt_prepare(fresh.get(), sql.data(), sql.size()) != 0) {
    return {nullptr, stmtError(fresh.get())};
  }
  if (statements_.size() >= kCachedStatements) {
    auto oldest = std::min_element(
        statements_.begin(), statements_.end(),
        [](const CachedStatement& a, const CachedStatement& b) { return a.lastUse < b.lastUse; });
    forget(oldest->stmt);
  }
  statements_.push_back({std::string(sql), fresh.release(), useCount_});
  return {statements_.back().stmt, std::nullopt};
}

void Connection::forget(MYSQL_STMT* stmt) {
  auto it = std::find_if(statements_.begin(), statements_.end(),
                         [stmt](const CachedStatement& cached) { return cached.stmt == stmt; });
  if (it != statements_.end()) {
    mysql_stmt_close(it->stmt);
    statements_.erase(it);
  }
}

Result<MYSQL_STMT*> Connection::prepare(std::string_view sql, Params params) {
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
  if ((params.size() > 0 && mysql_stmt_bind_param(stmt, binder.data()) != 0) ||
      mysql_stmt_execute(stmt) != 0) {
    auto failure = stmtError(stmt);
    forget(stmt);
    return {nullptr, failure};
  }
  return {stmt, std::nullopt};
}

std::optional<Error> Connection::run(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    return connectionError(mysql_);
  }
  // A statement that returns rows (SHOW, SELECT) leaves them to be read.
  if (MYSQL_RES* rows = mysql_store_result(mysql_)) {
    mysql_free_result(rows);
  }
  return std::nullopt;
}

Result<ExecOutcome> Connection::execute(std::string_view sql, Params params) {
  auto [stmt, err] = prepare(sql, params);
  if (err) {
    return {{}, err};
  }
  ResultRelease release(stmt);
  my_ulonglong affected = mysql_stmt_affected_rows(stmt);
  if (affected == static_cast<my_ulonglong>(-1)) {
    return {{}, Error{"the server did not report the statement's affected rows"}};
  }
  ExecOutcome outcome;
  outcome.affectedRows = static_cast<std::int64_t>(affected);
  outcome.insertId = static_cast<std::int64_t>(mysql_stmt_insert_id(stmt));
  outcome.warnings = mysql_warning_count(mysql_);
  return {outcome, std::nullopt};
}

Result<std::vector<std::int64_t>> Connection::fetchInts(std::string_view sql, Params params,
                                                        std::size_t maxRows) {
  auto [stmt, err] = prepare(sql, params);
  if (err) {
    return {{}, err};
  }
  ResultRelease release(stmt);
  if (auto colErr = checkOneColumn(stmt)) {
    return {{}, colErr};
  }
  IntFetcher fetcher(stmt);
  if (auto bindErr = fetcher.bind()) {
    return {{}, bindErr};
  }
  std::vector<std::int64_t> values;
  while (values.size() < maxRows) {
    auto [more, fetchErr] = fetcher.next();
    if (fetchErr) {
      return {{}, fetchErr};
    }
    if (!more) {
      break;
    }
    values.push_back(fetcher.value());
  }
  return {std::move(values), std::nullopt};
}

Result<std::vector<std::int64_t>> Connection::queryInts(std::string_view sql,
                                                        Params params) {
  return fetchInts(sql, params, SIZE_MAX);
}

Result<std::optional<std::int64_t>> Connection::queryFirstInt(std::string_view sql,
                                                              Params params) {
  auto [values, err] = fetchInts(sql, params, 1);
  if (err) {
    return {{}, err};
  }
  if (values.empty()) {
    return {std::nullopt, std::nullopt};
  }
  return {values.front(), std::nullopt};
}

Result<std::optional<std::string>> Connection::queryText(std::string_view sql,
                                                         Params params) {
  auto [stmt, err] = prepare(sql, params);
  if (err) {
    return {{}, err};
  }
  ResultRelease release(stmt);
  if (auto colErr = checkOneColumn(stmt)) {
    return {{}, colErr};
  }
  MYSQL_BIND bind;
  std::memset(&bind, 0, sizeof bind);
  unsigned long length = 0;
  my_bool isNull = 0;
  bind.buffer_type = MYSQL_TYPE_STRING;
  bind.length = &length;
  bind.is_null = &isNull;
  if (mysql_stmt_bind_result(stmt, &bind) != 0) {
    return {{}, stmtError(stmt)};
  }
  // Fetch with no buffer to learn the value's length, then read it whole.
  int rc = mysql_stmt_fetch(stmt);
  if (rc == MYSQL_NO_DATA) {
    return {{}, Error{"the query returned no row"}};
  }
  if (rc == 1) {
    return {{}, stmtError(stmt)};
  }
  if (isNull) {
    return {std::nullopt, std::nullopt};
  }
  std::string text(length, '\0');
  if (length > 0) {
    bind.buffer = text.data();
    bind.buffer_length = length;
    if (mysql_stmt_fetch_column(stmt, &bind, 0, 0) != 0) {
      return {{}, stmtError(stmt)};
    }
  }
  return {std::move(text), std::nullopt};
}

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

  std::optional<Error> bind() {
    if (mysql_stmt_field_count(stmt_) != binds_.size()) {
      return Error{"the query returned " + std::to_string(mysql_stmt_field_count(stmt_)) +
                   " columns where " + std::to_string(binds_.size()) + " were expected"};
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

std::optional<Error> Connection::queryRows(std::string_view sql, Params params,
                                           std::span<const ColumnType> columns,
                                           const RowHandler& onRow) {
  auto [stmt, err] = prepare(sql, params);
  if (err) {
    return err;
  }
  ResultRelease release(stmt);
  RowFetcher fetcher(stmt, columns);
  if (auto bindErr = fetcher.bind()) {
    return bindErr;
  }
  while (true) {
    auto [more, fetchErr] = fetcher.next();
    if (fetchErr) {
      return fetchErr;
    }
    if (!more) {
      return std::nullopt;
    }
    if (auto handlerErr = onRow(fetcher.row())) {
      return handlerErr;
    }
  }
}

Result<Connection::Warnings> Connection::warnings(unsigned int expected) {
  static constexpr std::string_view kShow = "SHOW WARNINGS";
  if (mysql_real_query(mysql_, kShow.data(), kShow.size()) != 0) {
    return {{}, connectionError(mysql_)};
  }
  MYSQL_RES* rows = mysql_store_result(mysql_);
  if (rows == nullptr) {
    return {{}, connectionError(mysql_)};
  }
  Warnings found;
  while (MYSQL_ROW row = mysql_fetch_row(rows)) {
    if (mysql_num_fields(rows) < 3) {
      break;
    }
    ServerWarning warning;
    warning.level = row[0] ? row[0] : "";
    warning.code = row[1] ? static_cast<unsigned int>(std::strtoul(row[1], nullptr, 10)) : 0;
    warning.message = row[2] ? row[2] : "";
    found.list.push_back(std::move(warning));
  }
  mysql_free_result(rows);
  found.complete = found.list.size() >= expected;
  return {std::move(found), std::nullopt};
}

}  // namespace kavrel
