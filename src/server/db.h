#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "server/address.h"

// The database client. The client library's own types stay inside db.cpp:
// the rest of the program sees only Connection and the values it returns.

namespace kavrel {

/// Which server a connection reached. Some statements differ between the
/// two: a MySQL-only form must never reach MariaDB, and the reverse.
enum class ServerFlavour { kMariaDb, kMySql };

/// One value bound to a statement's "?" placeholder. Values never become
/// part of a statement's text.
using Param = std::variant<std::int64_t, std::string_view>;

/// Bound values in the order of a statement's placeholders.
using Params = std::span<const Param>;

/// What an INSERT or DELETE reports back.
struct ExecOutcome {
  std::int64_t affectedRows = 0;
  std::int64_t insertId = 0;
  /// How many warnings the server raised for the statement.
  unsigned int warnings = 0;
};

/// One note of SHOW WARNINGS.
struct ServerWarning {
  std::string level;
  unsigned int code = 0;
  std::string message;

  /// What the warning's `code` means, as Error::kind() says for an error.
  ErrorKind kind() const;
};

/// How queryRows reads one column of each row.
enum class ColumnType { kInt, kDouble, kBytes };

/// One row as queryRows delivers it; valid only inside the handler call.
class Row {
 public:
  std::size_t size() const { return cells_.size(); }
  bool isNull(std::size_t i) const { return cells_[i].isNull != 0; }
  /// Column `i` of a kInt column (0 when NULL).
  std::int64_t integer(std::size_t i) const { return cells_[i].integer; }
  /// Column `i` of a kDouble column (0 when NULL).
  double real(std::size_t i) const { return cells_[i].real; }
  /// Column `i` of a kBytes column, whole (empty when NULL).
  std::string_view bytes(std::size_t i) const {
    return {cells_[i].buffer.data(), cells_[i].length};
  }

 private:
  friend class RowFetcher;
  struct Cell {
    ColumnType type = ColumnType::kInt;
    std::int64_t integer = 0;
    double real = 0;
    std::string buffer;
    unsigned long length = 0;
    char isNull = 0;  // the client library's my_bool
    char error = 0;
  };
  std::vector<Cell> cells_;
};

/// Called for each row; an error stops the reading and is returned.
using RowHandler = std::function<std::optional<Error>(const Row&)>;

/// Owns one client connection; closes it when it goes away. Every statement
/// is prepared and its values bound, one statement at a time, in the order
/// of the calls: later statements may read user variables set by earlier ones.
/// Prepared statements are kept for reuse by their exact text (the most
/// recently used few), so running a statement again costs one round trip;
/// a statement whose binding or execution failed is closed and prepared
/// afresh next time. Every method but open, isOpen and flavour needs an open
/// connection (one that open returned, not moved from); debug builds assert it.
class Connection {
 public:
  Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// Connects to `address` as `user` with `password` (both passed to the
  /// client unchanged), exchanging text as utf8mb4, then pings the server.
  /// A failure of either returns the client's message; no handle is kept.
  /// The client waits for the server at most the address's read and write
  /// limits; the session gets its lock-wait and idle limits. A statement
  /// that one of them ends fails with a message that names the limit. A
  /// statement that passed read-timeout while the server still ran it is
  /// ended on the server (KILL QUERY from a second connection, which waits
  /// until the abandoned session and its locks are gone) and the message
  /// says so; the connection then stands for that second session, with no
  /// transaction open, so that what the caller holds in tables can still be
  /// released.
  static Result<Connection> open(const DbAddress& address, const std::string& user,
                                 const std::string& password);

  /// Runs a statement that returns no rows. Returns the affected-row count
  /// and the id the server assigned to an inserted row (0 when none).
  Result<ExecOutcome> execute(std::string_view sql, std::initializer_list<Param> params = {}) {
    return execute(sql, Params(params.begin(), params.size()));
  }
  Result<ExecOutcome> execute(std::string_view sql, Params params);

  /// The notes of the last statement (SHOW WARNINGS). When the server
  /// raised more than it keeps (max_error_count), the list is incomplete and
  /// `complete` is false.
  struct Warnings {
    std::vector<ServerWarning> list;
    bool complete = true;
  };
  Result<Warnings> warnings(unsigned int expected);

  /// How many warnings of one statement the server keeps for warnings()
  /// (max_error_count): 65,535 on MariaDB, which the session asks for; on
  /// MySQL what the session has (1024 by default), which a login without
  /// a special privilege cannot raise. A statement whose warnings must all
  /// be read raises at most this many.
  unsigned int warningsKept() const;

  /// Runs a query and hands each row to `onRow` as it arrives from the
  /// server, without holding the result: memory stays bounded whatever the
  /// number of rows. `columns` says how to read each column; a result of
  /// another width is an error. The rows must all be read before the
  /// connection's next statement, which this call guarantees.
  std::optional<Error> queryRows(std::string_view sql, Params params,
                                 std::span<const ColumnType> columns, const RowHandler& onRow);

  /// Runs a query whose rows have one integer column and returns the values
  /// in the order the server sends them. A NULL value is an error.
  Result<std::vector<std::int64_t>> queryInts(std::string_view sql,
                                              std::initializer_list<Param> params = {}) {
    return queryInts(sql, Params(params.begin(), params.size()));
  }
  Result<std::vector<std::int64_t>> queryInts(std::string_view sql, Params params);

  /// Runs a query and reads the first column of its first row as an integer;
  /// further rows are not used. No row gives nullopt without an error.
  Result<std::optional<std::int64_t>> queryFirstInt(std::string_view sql,
                                                    std::initializer_list<Param> params = {}) {
    return queryFirstInt(sql, Params(params.begin(), params.size()));
  }
  Result<std::optional<std::int64_t>> queryFirstInt(std::string_view sql, Params params);

  /// Runs a query and reads the first column of its first row as text. No
  /// row is an error; a NULL value gives nullopt.
  Result<std::optional<std::string>> queryText(std::string_view sql,
                                               std::initializer_list<Param> params = {}) {
    return queryText(sql, Params(params.begin(), params.size()));
  }
  Result<std::optional<std::string>> queryText(std::string_view sql, Params params);

  /// Runs a fixed statement that takes no values and returns no rows
  /// (transaction control) as plain text.
  std::optional<Error> run(std::string_view sql);

  /// True while a transaction is open on the connection, as the server said
  /// after the last statement; also true when the client cannot tell, so
  /// that a caller never starts a transaction that would commit an open one.
  bool inTransaction() const;

  /// True while the connection is open.
  bool isOpen() const { return impl_ != nullptr; }

  /// The server's flavour, as the client library read it from the server's
  /// greeting; a closed connection says kMariaDb.
  ServerFlavour flavour() const;
  bool isMariaDb() const { return flavour() == ServerFlavour::kMariaDb; }

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  /// Sets the session's lock-wait and idle limits from `address`.
  std::optional<Error> limitSession(const DbAddress& address);
  /// Reads how many warnings the server keeps (MySQL; MariaDB's is set).
  std::optional<Error> readWarningLimit();
  /// Passes `err` on; when it is a statement that passed read-timeout, first
  /// asks the server from a second connection whether it still runs it, ends
  /// it there and waits until the abandoned session is gone with its locks.
  /// The connection then goes on as that second connection (when it could
  /// be opened).
  std::optional<Error> settle(std::optional<Error> err);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel
