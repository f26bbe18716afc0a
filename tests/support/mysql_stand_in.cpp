#include "support/mysql_stand_in.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "support/stand_in.h"

namespace kavrel::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kScramble = "Kq3#vT9!pLm2@xZ7&wR5";

// The capabilities a MySQL 8 server announces, less TLS, compression and
// the newer protocol changes (no EOF packets, query attributes) that the
// client library does not use.
constexpr std::uint32_t kLongPassword = 1, kFoundRows = 2, kLongFlag = 4, kConnectWithDb = 8,
                        kProtocol41 = 512, kTransactions = 8192, kSecureConnection = 32768,
                        kMultiStatements = 1u << 16, kMultiResults = 1u << 17,
                        kPsMultiResults = 1u << 18, kPluginAuth = 1u << 19,
                        kConnectAttrs = 1u << 20, kLenencData = 1u << 21;
constexpr std::uint32_t kCapabilities = kLongPassword | kFoundRows | kLongFlag | kConnectWithDb |
                                        kProtocol41 | kTransactions | kSecureConnection |
                                        kMultiStatements | kMultiResults | kPsMultiResults |
                                        kPluginAuth | kConnectAttrs | kLenencData;

constexpr std::uint16_t kStatusInTrans = 1, kStatusAutocommit = 2;

// Command bytes.
constexpr char kComQuit = 0x01, kComInitDb = 0x02, kComQuery = 0x03, kComPing = 0x0e,
               kComStmtPrepare = 0x16, kComStmtExecute = 0x17, kComStmtClose = 0x19,
               kComStmtReset = 0x1a;

// Column types.
constexpr char kTypeDouble = 0x05, kTypeLongLong = 0x08, kTypeVarString = static_cast<char>(0xfd);

std::string lengthEncoded(std::uint64_t value) {
  if (value < 251) {
    return std::string(1, static_cast<char>(value));
  }
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "x" + s.
  std::string out;
  if (value < (1u << 16)) {
    out += '\xfc';
    out += littleEndian(static_cast<std::uint32_t>(value), 2);
  } else if (value < (1u << 24)) {
    out += '\xfd';
    out += littleEndian(static_cast<std::uint32_t>(value), 3);
  } else {
    out += '\xfe';
    out += littleEndian(static_cast<std::uint32_t>(value), 4);
    out += littleEndian(static_cast<std::uint32_t>(value >> 32), 4);
  }
  return out;
}

std::string lengthEncodedText(std::string_view text) {
  return lengthEncoded(text.size()).append(text);
}

std::string greeting(const MySqlStandInOptions& options) {
  std::string payload(1, '\x0a');
  payload.append(options.version).append(1, '\0');
  payload += littleEndian(8, 4);  // connection id
  payload.append(kScramble.substr(0, 8)).append(1, '\0');
  payload += littleEndian(kCapabilities & 0xffff, 2);
  payload += static_cast<char>(255);  // utf8mb4_0900_ai_ci, MySQL 8's default
  payload += littleEndian(kStatusAutocommit, 2);
  payload += littleEndian(kCapabilities >> 16, 2);
  payload += static_cast<char>(kScramble.size() + 1);
  payload.append(10, '\0');
  payload.append(kScramble.substr(8)).append(1, '\0');
  payload.append(options.greetingMethod).append(1, '\0');
  return payload;
}

std::string okPayload(std::uint64_t affected, std::uint64_t insertId, std::uint16_t status,
                      std::uint16_t warnings) {
  std::string out(1, '\0');
  out += lengthEncoded(affected);
  out += lengthEncoded(insertId);
  out += littleEndian(status, 2);
  out += littleEndian(warnings, 2);
  return out;
}

std::string errorPayload(std::uint16_t code, std::string_view sqlState, std::string_view message) {
  std::string out(1, '\xff');
  out += littleEndian(code, 2);
  out += '#';
  out.append(sqlState.substr(0, 5)).append(5 - std::min<size_t>(5, sqlState.size()), '0');
  out.append(message);
  return out;
}

std::string eofPayload(std::uint16_t status) {
  std::string out(1, '\xfe');
  out += littleEndian(0, 2);
  out += littleEndian(status, 2);
  return out;
}

StandInColumn columnType(const StandInReply& reply, size_t i) {
  return i < reply.columnTypes.size() ? reply.columnTypes[i] : StandInColumn::kString;
}

std::string columnDefinition(std::string_view name, StandInColumn type) {
  std::string out = lengthEncodedText("def");
  out += lengthEncodedText("");  // schema
  out += lengthEncodedText("");  // table
  out += lengthEncodedText("");  // original table
  out += lengthEncodedText(name);
  out += lengthEncodedText(name);
  out += '\x0c';
  constexpr std::uint16_t kBinary = 63, kUtf8mb4 = 45;
  constexpr std::uint16_t kBinaryFlag = 128, kNumFlag = 32768;
  switch (type) {
    case StandInColumn::kInt:
      out += littleEndian(kBinary, 2) + littleEndian(20, 4) + kTypeLongLong +
             littleEndian(kBinaryFlag | kNumFlag, 2) + '\0';
      break;
    case StandInColumn::kDouble:
      out += littleEndian(kBinary, 2) + littleEndian(22, 4) + kTypeDouble +
             littleEndian(kBinaryFlag | kNumFlag, 2) + '\x1f';
      break;
    case StandInColumn::kString:
      out += littleEndian(kUtf8mb4, 2) + littleEndian(1020, 4) + kTypeVarString +
             littleEndian(0, 2) + '\0';
      break;
  }
  out.append(2, '\0');
  return out;
}

std::string binaryValue(const std::string& text, StandInColumn type) {
  switch (type) {
    case StandInColumn::kInt: {
      auto value = static_cast<std::uint64_t>(std::stoll(text));
      return littleEndian(static_cast<std::uint32_t>(value), 4) +
             littleEndian(static_cast<std::uint32_t>(value >> 32), 4);
    }
    case StandInColumn::kDouble: {
      double value = std::stod(text);
      std::string out(sizeof value, '\0');
      std::memcpy(out.data(), &value, sizeof value);
      return out;
    }
    case StandInColumn::kString:
      return lengthEncodedText(text);
  }
  return {};
}

// The number of "?" placeholders outside quoted text.
std::uint16_t placeholders(std::string_view sql) {
  std::uint16_t count = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote != 0) {
      if (c == '\\' && quote != '`') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?') {
      ++count;
    }
  }
  return count;
}

// Reads little-endian integers and length-encoded values from a payload;
// reading past its end gives zeros and marks it bad.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::uint64_t integer(size_t bytes) {
    std::uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
      value |= std::uint64_t{byte()} << (8 * i);
    }
    return value;
  }
  std::uint64_t lengthEncoded() {
    std::uint8_t first = byte();
    switch (first) {
      case 0xfc:
        return integer(2);
      case 0xfd:
        return integer(3);
      case 0xfe:
        return integer(8);
      default:
        return first;
    }
  }
  std::string bytes(size_t count) {
    if (count > data_.size() - pos_) {
      bad_ = true;
      count = data_.size() - pos_;
    }
    std::string out(data_.substr(pos_, count));
    pos_ += count;
    return out;
  }
  std::string nulTerminated() {
    size_t end = data_.find('\0', pos_);
    if (end == std::string_view::npos) {
      return bytes(data_.size() - pos_);
    }
    std::string out(data_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return out;
  }
  bool atEnd() const { return pos_ >= data_.size(); }
  bool bad() const { return bad_; }

 private:
  std::uint8_t byte() {
    if (pos_ >= data_.size()) {
      bad_ = true;
      return 0;
    }
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  std::string_view data_;
  size_t pos_ = 0;
  bool bad_ = false;
};

StandInLoginRecord readLoginAnswer(std::string_view payload) {
  StandInLoginRecord login;
  Reader in(payload);
  auto capabilities = static_cast<std::uint32_t>(in.integer(4));
  in.bytes(4 + 1 + 23);  // packet limit, character set, filler
  login.user = in.nulTerminated();
  if ((capabilities & kLenencData) != 0) {
    login.firstAnswer = in.bytes(in.lengthEncoded());
  } else if ((capabilities & kSecureConnection) != 0) {
    login.firstAnswer = in.bytes(in.integer(1));
  } else {
    login.firstAnswer = in.nulTerminated();
  }
  if ((capabilities & kConnectWithDb) != 0) {
    login.schema = in.nulTerminated();
  }
  if ((capabilities & kPluginAuth) != 0) {
    login.method = in.nulTerminated();
  }
  return login;
}

// A bound value of an execution as text; `type` is the client's type code.
StandInCell readParam(Reader& in, std::uint8_t type) {
  switch (type) {
    case 0x01:  // TINY
      return std::to_string(static_cast<std::int8_t>(in.integer(1)));
    case 0x02:  // SHORT
      return std::to_string(static_cast<std::int16_t>(in.integer(2)));
    case 0x03:  // LONG
      return std::to_string(static_cast<std::int32_t>(in.integer(4)));
    case 0x08:  // LONGLONG
      return std::to_string(static_cast<std::int64_t>(in.integer(8)));
    case 0x05: {  // DOUBLE
      std::uint64_t bits = in.integer(8);
      double value = 0;
      std::memcpy(&value, &bits, sizeof value);
      return std::to_string(value);
    }
    case 0x06:  // NULL
      return std::nullopt;
    default:  // strings and blobs
      return in.bytes(in.lengthEncoded());
  }
}

}  // namespace

StandInReply StandInReply::ok(std::uint64_t affectedRows, std::uint16_t warnings) {
  StandInReply reply;
  reply.affectedRows = affectedRows;
  reply.warnings = warnings;
  return reply;
}

StandInReply StandInReply::error(std::uint16_t code, std::string sqlState, std::string message) {
  StandInReply reply;
  reply.kind = Kind::kError;
  reply.errorCode = code;
  reply.sqlState = std::move(sqlState);
  reply.message = std::move(message);
  return reply;
}

StandInReply StandInReply::table(std::vector<std::string> names, std::vector<StandInColumn> types,
                                 std::vector<std::vector<StandInCell>> rows) {
  StandInReply reply;
  reply.kind = Kind::kRows;
  reply.columnNames = std::move(names);
  reply.columnTypes = std::move(types);
  reply.rows = std::move(rows);
  return reply;
}

// One connection: its socket, what arrived of the next packet, and its
// prepared statements.
class MySqlStandIn::Session {
 public:
  Session(MySqlStandIn& server, int conn, int index)
      : server_(server), conn_(conn), index_(index) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { ::close(conn_); }

  void run() {
    send(0, greeting(server_.options_));
    if (login()) {
      while (command()) {
      }
    }
  }

 private:
  struct Prepared {
    std::string text;
    std::uint16_t params = 0;
    std::vector<std::uint8_t> types;
  };

  bool read(std::string& payload, std::uint8_t& sequence) {
    while (pending_.size() < 4 ||
           pending_.size() < 4 + (size_t{static_cast<unsigned char>(pending_[0])} |
                                  (size_t{static_cast<unsigned char>(pending_[1])} << 8) |
                                  (size_t{static_cast<unsigned char>(pending_[2])} << 16))) {
      if (server_.stopping()) {
        return false;
      }
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) {
        continue;
      }
      char buffer[16384];
      ssize_t got = ::recv(conn_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return false;
      }
      pending_.append(buffer, static_cast<size_t>(got));
    }
    size_t length = size_t{static_cast<unsigned char>(pending_[0])} |
                    (size_t{static_cast<unsigned char>(pending_[1])} << 8) |
                    (size_t{static_cast<unsigned char>(pending_[2])} << 16);
    sequence = static_cast<std::uint8_t>(pending_[3]);
    payload = pending_.substr(4, length);
    pending_.erase(0, 4 + length);
    std::lock_guard lock(server_.mutex_);
    server_.payloads_.push_back(payload);
    return true;
  }

  void send(std::uint8_t sequence, std::string_view payload) {
    out_ += protocolPacket(sequence, payload);
  }
  void flush() {
    ::send(conn_, out_.data(), out_.size(), MSG_NOSIGNAL);
    out_.clear();
  }

  void recordLogin(StandInLoginRecord login) {
    std::lock_guard lock(server_.mutex_);
    server_.logins_.push_back(std::move(login));
    loginIndex_ = server_.logins_.size() - 1;
  }
  void recordLaterAnswer(std::string answer) {
    std::lock_guard lock(server_.mutex_);
    server_.logins_[loginIndex_].laterAnswers.push_back(std::move(answer));
  }

  std::string switchTo(std::string_view method) const {
    std::string body(1, '\xfe');
    return body.append(method).append(1, '\0').append(kScramble).append(1, '\0');
  }

  // Leads the login; true when it let the client in.
  bool login() {
    flush();
    std::string payload;
    std::uint8_t sequence = 0;
    if (!read(payload, sequence)) {
      return false;
    }
    recordLogin(readLoginAnswer(payload));
    auto next = [&sequence] { return ++sequence; };
    const std::string denied =
        errorPayload(1045, "28000", "Access denied for user (MySQL 8 stand-in)");
    switch (server_.options_.login) {
      case StandInLogin::kAccept:
        break;
      case StandInLogin::kRefuse:
        send(next(), denied);
        flush();
        return false;
      case StandInLogin::kCachingSha2Fast:
        send(next(), std::string("\x01\x03", 2));
        break;
      case StandInLogin::kSwitchToNative:
      case StandInLogin::kSwitchToCachingSha2: {
        bool native = server_.options_.login == StandInLogin::kSwitchToNative;
        send(next(), switchTo(native ? "mysql_native_password" : "caching_sha2_password"));
        flush();
        if (!read(payload, sequence)) {
          return false;
        }
        recordLaterAnswer(payload);
        if (!native) {
          send(next(), denied);
          flush();
          return false;
        }
        break;
      }
    }
    send(next(), okPayload(0, 0, status(), 0));
    flush();
    return true;
  }

  std::uint16_t status() const {
    return static_cast<std::uint16_t>(kStatusAutocommit | (inTransaction_ ? kStatusInTrans : 0));
  }

  void noteTransaction(std::string_view sql) {
    size_t start = sql.find_first_not_of(" \t\r\n");
    std::string head(sql.substr(start == std::string_view::npos ? sql.size() : start, 17));
    for (char& c : head) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (head.starts_with("START TRANSACTION") || head.starts_with("BEGIN")) {
      inTransaction_ = true;
    } else if (head.starts_with("COMMIT") || head.starts_with("ROLLBACK")) {
      inTransaction_ = false;
    }
  }

  // The first rule for `sql` with uses left; `use` takes one of its uses.
  const StandInReply& replyFor(std::string_view sql, bool use, bool* failPrepare = nullptr) {
    std::lock_guard lock(server_.mutex_);
    const auto& rules = server_.options_.rules;
    for (size_t i = 0; i < rules.size(); ++i) {
      if (sql.find(rules[i].contains) == std::string_view::npos || server_.usesLeft_[i] == 0) {
        continue;
      }
      if (failPrepare != nullptr) {
        *failPrepare = rules[i].failPrepare;
      }
      if (use && server_.usesLeft_[i] > 0) {
        --server_.usesLeft_[i];
      }
      return rules[i].reply;
    }
    return server_.options_.unmatched;
  }

  void record(StandInStatement::Via via, std::string text, std::vector<StandInCell> params = {}) {
    std::lock_guard lock(server_.mutex_);
    server_.statements_.push_back({via, std::move(text), std::move(params), index_});
  }

  // Sends `reply` to a statement, its rows in the text or binary protocol.
  void answer(const StandInReply& reply, bool binary) {
    std::uint8_t sequence = 1;
    switch (reply.kind) {
      case StandInReply::Kind::kOk:
        send(sequence, okPayload(reply.affectedRows, reply.insertId, status(), reply.warnings));
        break;
      case StandInReply::Kind::kError:
        send(sequence, errorPayload(reply.errorCode, reply.sqlState, reply.message));
        break;
      case StandInReply::Kind::kRows: {
        const size_t columns = reply.columnNames.size();
        send(sequence++, lengthEncoded(columns));
        for (size_t i = 0; i < columns; ++i) {
          send(sequence++, columnDefinition(reply.columnNames[i], columnType(reply, i)));
        }
        send(sequence++, eofPayload(status()));
        for (const auto& row : reply.rows) {
          send(sequence++, binary ? binaryRow(reply, row) : textRow(row));
        }
        send(sequence, eofPayload(status()));
        break;
      }
    }
    flush();
  }

  static std::string textRow(const std::vector<StandInCell>& row) {
    std::string out;
    for (const StandInCell& cell : row) {
      out += cell ? lengthEncodedText(*cell) : std::string(1, '\xfb');
    }
    return out;
  }

  static std::string binaryRow(const StandInReply& reply, const std::vector<StandInCell>& row) {
    std::string nulls((row.size() + 9) / 8, '\0');
    std::string values;
    for (size_t i = 0; i < row.size(); ++i) {
      if (!row[i]) {
        nulls[(i + 2) / 8] = static_cast<char>(nulls[(i + 2) / 8] | (1 << ((i + 2) % 8)));
      } else {
        values += binaryValue(*row[i], columnType(reply, i));
      }
    }
    std::string out(1, '\0');
    out += nulls;
    out += values;
    return out;
  }

  void query(std::string_view payload) {
    std::string sql(payload.substr(1));
    record(StandInStatement::Via::kQuery, sql);
    const StandInReply& reply = replyFor(sql, true);
    if (reply.kind != StandInReply::Kind::kError) {
      noteTransaction(sql);
    }
    answer(reply, false);
  }

  void prepare(std::string_view payload) {
    std::string sql(payload.substr(1));
    record(StandInStatement::Via::kPrepare, sql);
    bool fail = false;
    const StandInReply& reply = replyFor(sql, false, &fail);
    if (fail) {
      answer(replyFor(sql, true), false);
      return;
    }
    const std::uint32_t id = nextStatement_++;
    Prepared prepared{sql, placeholders(sql), {}};
    const auto columns = static_cast<std::uint16_t>(
        reply.kind == StandInReply::Kind::kRows ? reply.columnNames.size() : 0);
    std::uint8_t sequence = 1;
    std::string ok(1, '\0');
    ok += littleEndian(id, 4) + littleEndian(columns, 2) + littleEndian(prepared.params, 2);
    ok += '\0';
    ok += littleEndian(0, 2);
    send(sequence++, ok);
    if (prepared.params > 0) {
      for (std::uint16_t i = 0; i < prepared.params; ++i) {
        send(sequence++, columnDefinition("?", StandInColumn::kString));
      }
      send(sequence++, eofPayload(status()));
    }
    if (columns > 0) {
      for (size_t i = 0; i < columns; ++i) {
        send(sequence++, columnDefinition(reply.columnNames[i], columnType(reply, i)));
      }
      send(sequence++, eofPayload(status()));
    }
    statements_[id] = std::move(prepared);
    flush();
  }

  void execute(std::string_view payload) {
    Reader in(payload.substr(1));
    auto id = static_cast<std::uint32_t>(in.integer(4));
    in.bytes(1 + 4);  // flags, iteration count
    auto found = statements_.find(id);
    if (found == statements_.end()) {
      answer(StandInReply::error(1243, "HY000", "Unknown prepared statement handler"), false);
      return;
    }
    Prepared& prepared = found->second;
    std::vector<StandInCell> params;
    if (prepared.params > 0) {
      std::string nulls = in.bytes((size_t{prepared.params} + 7) / 8);
      if (in.bad()) {
        answer(StandInReply::error(1210, "HY000", "Incorrect arguments to mysqld_stmt_execute"),
               false);
        return;
      }
      if (in.integer(1) == 1) {
        prepared.types.clear();
        for (std::uint16_t i = 0; i < prepared.params; ++i) {
          prepared.types.push_back(static_cast<std::uint8_t>(in.integer(2) & 0xff));
        }
      }
      for (std::uint16_t i = 0; i < prepared.params; ++i) {
        bool isNull = (static_cast<unsigned char>(nulls[i / 8]) >> (i % 8) & 1) != 0;
        std::uint8_t type = i < prepared.types.size() ? prepared.types[i] : 0xfd;
        params.push_back(isNull ? std::nullopt : readParam(in, type));
      }
    }
    record(StandInStatement::Via::kExecute, prepared.text, std::move(params));
    const StandInReply& reply = replyFor(prepared.text, true);
    if (reply.kind != StandInReply::Kind::kError) {
      noteTransaction(prepared.text);
    }
    answer(reply, true);
  }

  // Answers one command; false when the connection ends.
  bool command() {
    std::string payload;
    std::uint8_t sequence = 0;
    if (!read(payload, sequence) || payload.empty()) {
      return false;
    }
    switch (payload[0]) {
      case kComQuit:
        return false;
      case kComQuery:
        query(payload);
        break;
      case kComStmtPrepare:
        prepare(payload);
        break;
      case kComStmtExecute:
        execute(payload);
        break;
      case kComStmtClose:
        if (payload.size() >= 5) {
          statements_.erase(static_cast<std::uint32_t>(Reader(payload.substr(1)).integer(4)));
        }
        break;
      case kComStmtReset:
      case kComPing:
      case kComInitDb:
        answer(StandInReply::ok(), false);
        break;
      default:
        answer(StandInReply::error(1047, "08S01", "Unknown command"), false);
        break;
    }
    return true;
  }

  MySqlStandIn& server_;
  int conn_;
  int index_;
  std::string pending_;
  std::string out_;
  size_t loginIndex_ = 0;
  bool inTransaction_ = false;
  std::uint32_t nextStatement_ = 1;
  std::map<std::uint32_t, Prepared> statements_;
};

MySqlStandIn::MySqlStandIn(MySqlStandInOptions options)
    : options_(std::move(options)), deadline_(Clock::now() + options_.lifetime) {
  for (const StandInRule& rule : options_.rules) {
    usesLeft_.push_back(rule.uses);
  }
  listener_ = listenOnLoopback(port_);
  if (listener_ < 0) {
    ADD_FAILURE() << "the MySQL 8 stand-in cannot listen on 127.0.0.1";
    return;
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

MySqlStandIn::~MySqlStandIn() {
  {
    std::lock_guard lock(mutex_);
    stopAll_ = true;
  }
  finish();
  if (listener_ >= 0) {
    ::close(listener_);
  }
}

std::string_view MySqlStandIn::scramble() { return kScramble; }

bool MySqlStandIn::stopping() const {
  std::lock_guard lock(mutex_);
  return stopAll_ || Clock::now() >= deadline_;
}

void MySqlStandIn::acceptLoop() {
  for (int taken = 0; taken < options_.maxConnections;) {
    {
      std::lock_guard lock(mutex_);
      if (stopAccepting_ || stopAll_ || Clock::now() >= deadline_) {
        return;
      }
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) {
      continue;
    }
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      continue;
    }
    std::lock_guard lock(mutex_);
    sessions_.emplace_back([this, conn, taken] { serve(conn, taken); });
    ++taken;
  }
}

void MySqlStandIn::serve(int conn, int index) {
  Session session(*this, conn, index);
  session.run();
}

void MySqlStandIn::finish() {
  {
    std::lock_guard lock(mutex_);
    stopAccepting_ = true;
  }
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  // The acceptor has ended: nothing adds to the sessions any more.
  for (std::thread& session : sessions_) {
    if (session.joinable()) {
      session.join();
    }
  }
}

std::vector<StandInLoginRecord> MySqlStandIn::logins() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

std::vector<StandInStatement> MySqlStandIn::statements() const {
  std::lock_guard lock(mutex_);
  return statements_;
}

std::vector<std::string> MySqlStandIn::executed() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const StandInStatement& statement : statements_) {
    if (statement.via != StandInStatement::Via::kPrepare) {
      texts.push_back(statement.text);
    }
  }
  return texts;
}

std::vector<std::string> MySqlStandIn::payloads() const {
  std::lock_guard lock(mutex_);
  return payloads_;
}

}  // namespace kavrel::test
