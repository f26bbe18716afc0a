#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A scripted stand-in for a MySQL 8 server on loopback, for the paths that
// only MySQL takes: the program's own client library logs into it and runs
// statements, plain and prepared, against a table of rules. What the client
// sent (the login packets, every statement and its bound values) is kept
// for the test to check.

namespace kavrel::test {

/// How a column of a stand-in result set is typed: the binary protocol
/// sends integers and doubles as such, the text protocol sends all as text.
enum class StandInColumn { kInt, kDouble, kString };

/// One cell; nullopt is NULL. Integers and doubles are written as text
/// ("42", "1.5") and converted for the binary protocol.
using StandInCell = std::optional<std::string>;

/// What the stand-in answers to a statement.
struct StandInReply {
  enum class Kind { kOk, kError, kRows };
  Kind kind = Kind::kOk;
  // kOk
  std::uint64_t affectedRows = 0;
  std::uint64_t insertId = 0;
  std::uint16_t warnings = 0;
  // kError
  std::uint16_t errorCode = 0;
  std::string sqlState = "HY000";
  std::string message;
  // kRows
  std::vector<std::string> columnNames;
  std::vector<StandInColumn> columnTypes;  // missing ones are kString
  std::vector<std::vector<StandInCell>> rows;

  static StandInReply ok(std::uint64_t affectedRows = 0, std::uint16_t warnings = 0);
  static StandInReply error(std::uint16_t code, std::string sqlState, std::string message);
  static StandInReply table(std::vector<std::string> names, std::vector<StandInColumn> types,
                            std::vector<std::vector<StandInCell>> rows);
};

/// A rule: a statement whose text contains `contains` gets `reply`. The
/// first rule that matches and has uses left answers; `uses` < 0 is
/// unlimited. A prepared statement is matched when it is prepared (for its
/// column count) and again at each execution (for the answer, which uses
/// the rule up); `failPrepare` sends an error reply at prepare instead.
struct StandInRule {
  std::string contains;
  StandInReply reply;
  int uses = -1;
  bool failPrepare = false;
};

/// How the stand-in leads the login after its greeting.
enum class StandInLogin {
  kAccept,               // takes the first answer, whatever it is
  kSwitchToNative,       // asks for mysql_native_password, then accepts
  kSwitchToCachingSha2,  // asks for caching_sha2_password, then refuses
  kCachingSha2Fast,      // caching_sha2_password fast path: "fast auth", then accepts
  kRefuse,               // refuses the first answer (1045)
};

struct MySqlStandInOptions {
  std::string version = "8.0.36";
  std::string greetingMethod = "caching_sha2_password";
  StandInLogin login = StandInLogin::kAccept;
  std::vector<StandInRule> rules;
  /// The answer to a statement no rule matches.
  StandInReply unmatched = StandInReply::ok();
  /// How many connections it takes, one after another or at once.
  int maxConnections = 4;
  /// It stops by itself this long after it started.
  std::chrono::seconds lifetime{20};
};

/// What one connection's login sent.
struct StandInLoginRecord {
  std::string user;
  std::string schema;
  std::string method;                     // the method the client named in its answer
  std::string firstAnswer;                // its answer to the greeting's challenge
  std::vector<std::string> laterAnswers;  // answers after a switch or a "more data"
};

/// One statement as the stand-in received it.
struct StandInStatement {
  enum class Via { kQuery, kPrepare, kExecute };
  Via via = Via::kQuery;
  std::string text;
  /// Bound values of an execution, integers as decimal text; nullopt is NULL.
  std::vector<StandInCell> params;
  int connection = 0;  // 0 for the first connection it took
};

class MySqlStandIn {
 public:
  explicit MySqlStandIn(MySqlStandInOptions options);
  ~MySqlStandIn();
  MySqlStandIn(const MySqlStandIn&) = delete;
  MySqlStandIn& operator=(const MySqlStandIn&) = delete;

  /// The port on 127.0.0.1; 0 when it could not listen (the test fails).
  unsigned int port() const { return port_; }

  /// The 20-byte challenge its greeting and switch requests send.
  static std::string_view scramble();

  /// Takes no more connections and waits until the clients have closed the
  /// ones it took (or its lifetime ended): after this the records below are
  /// complete. The records may be read before too; then they hold what
  /// arrived so far.
  void finish();

  std::vector<StandInLoginRecord> logins() const;
  /// Every statement in the order received (executions, prepares and plain
  /// queries), over all connections.
  std::vector<StandInStatement> statements() const;
  /// The texts of the statements run (plain queries and executions), in
  /// order: what reached the server's executor.
  std::vector<std::string> executed() const;
  /// Every packet payload the clients sent, login included, in order.
  std::vector<std::string> payloads() const;

 private:
  class Session;
  void acceptLoop();
  void serve(int conn, int index);
  bool stopping() const;

  MySqlStandInOptions options_;
  std::chrono::steady_clock::time_point deadline_;
  int listener_ = -1;
  unsigned int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  bool stopAccepting_ = false;
  bool stopAll_ = false;
  std::vector<std::thread> sessions_;
  std::vector<StandInLoginRecord> logins_;
  std::vector<StandInStatement> statements_;
  std::vector<std::string> payloads_;
  std::vector<int> usesLeft_;
};

}  // namespace kavrel::test
