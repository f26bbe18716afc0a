#pragma once

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  /// Gives up ownership: the caller closes the handle.
  MYSQL_STMT* release() { return std::exchange(stmt_, nullptr); }

 private:
  void close();
  MYSQL_STMT* stmt_ = nullptr;
};

/// Owns one client connection; closes it when it goes away. Every statement
/// is prepared and its values bound, one statement at a time, in the order
/// of the calls: later statements may read user variables set by earlier ones.
/// Prepared statements are kept for reuse by their exact text (the most
/// recently used few), so running a statement again costs one round trip;
/// a statement whose binding or execution failed is closed and prepared
/// afresh next time.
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
  /// A prepared statement kept for reuse, with its text and when it was
  /// last asked for.
  struct CachedStatement {
    std::string sql;
    MYSQL_STMT* stmt = nullptr;
    std::uint64_t lastUse = 0;
  };
  /// How many prepared statements stay open: enough for the statements of
  /// one placemark and the ones every placemark shares, few enough for the
  /// server's limit on open prepared statements.
  static constexpr std::size_t kCachedStatements = 32;

  explicit Connection(MYSQL* mysql) : mysql_(mysql) {}
  /// The prepared statement for `sql`, kept or newly prepared; a new one
  /// closes the least recently used when the cache is full.
  Result<MYSQL_STMT*> cachedStatement(std::string_view sql);
  /// Binds `params` to the statement for `sql` and executes it. The caller
  /// frees its result (ResultRelease) before the connection's next command.
  Result<MYSQL_STMT*> prepare(std::string_view sql, std::initializer_list<Param> params);
  /// Closes a kept statement and forgets it.
  void forget(MYSQL_STMT* stmt);
  void closeStatements();
  Result<std::vector<std::int64_t>> fetchInts(std::string_view sql,
                                              std::initializer_list<Param> params,
                                              std::size_t maxRows);
  void close();

  MYSQL* mysql_ = nullptr;
  std::vector<CachedStatement> statements_;
  std::uint64_t useCount_ = 0;
};

}  // namespace kavrel
