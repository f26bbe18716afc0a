#pragma once

#include <mysql.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "address.h"
#include "error.h"

namespace kavrel {

// --- Interface ---

/// One value bound to a statement's "?" placeholder. Values never become
/// part of a statement's text.
using Param = std::variant<std::int64_t, std::string_view>;

/// What an INSERT or DELETE reports back.
struct ExecOutcome {
  std::int64_t affectedRows = 0;
  std::int64_t insertId = 0;
};

/// Owns one prepared statement handle; closes it when it goes away.
class Statement {
 public:
  Statement() = default;
  explicit Statement(MYSQL_STMT* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  MYSQL_STMT* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  void close();
  MYSQL_STMT* stmt_ = nullptr;
};

/// Owns one client connection; closes it when it goes away. Every statement
/// is prepared and its values bound, one statement at a time, in the order
/// of the calls: later statements may read user variables set by earlier ones.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// Connects to `address` as `user` with `password` (both passed to the
  /// client unchanged), exchanging text as utf8mb4, then pings the server.
  /// A failure of either returns the client's message; no handle is kept.
  static Result<Connection> open(const DbAddress& address, const std::string& user,
                                 const std::string& password);

  /// Runs a statement that returns no rows. Returns the affected-row count
  /// and the id the server assigned to an inserted row (0 when none).
  Result<ExecOutcome> execute(std::string_view sql, std::initializer_list<Param> params = {});

  /// Runs a query whose rows have one integer column and returns the values
  /// in the order the server sends them. A NULL value is an error.
  Result<std::vector<std::int64_t>> queryInts(std::string_view sql,
                                              std::initializer_list<Param> params = {});

  /// Runs a query and reads the first column of its first row as an integer;
  /// further rows are not used. No row gives nullopt without an error.
  Result<std::optional<std::int64_t>> queryFirstInt(std::string_view sql,
                                                    std::initializer_list<Param> params = {});

  /// Runs a query and reads the first column of its first row as text. No
  /// row is an error; a NULL value gives nullopt.
  Result<std::optional<std::string>> queryText(std::string_view sql,
                                               std::initializer_list<Param> params = {});

  /// Runs a fixed statement that takes no values and returns no rows
  /// (transaction control) as plain text.
  std::optional<Error> run(std::string_view sql);

  MYSQL* get() const { return mysql_; }

 private:
  explicit Connection(MYSQL* mysql) : mysql_(mysql) {}
  Result<Statement> prepare(std::string_view sql, std::initializer_list<Param> params);
  Result<std::vector<std::int64_t>> fetchInts(std::string_view sql,
                                              std::initializer_list<Param> params,
                                              std::size_t maxRows);
  void close();

  MYSQL* mysql_ = nullptr;
};

}  // namespace kavrel
