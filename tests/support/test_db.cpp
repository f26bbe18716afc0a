#include "support/test_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace kavrel::test {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

TestServer readServer() {
  TestServer s;
  s.host = env("KAVREL_TEST_DB_HOST");
  s.socket = env("KAVREL_TEST_DB_SOCKET");
  s.user = env("KAVREL_TEST_DB_USER");
  s.password = env("KAVREL_TEST_DB_PASSWORD");
  std::string port = env("KAVREL_TEST_DB_PORT");
  if (s.host.empty() || port.empty() || s.user.empty()) {
    s.why =
        "no test server: KAVREL_TEST_DB_HOST/PORT/USER are not set. Run the tests through "
        "scripts/test.sh, which starts a private server";
    return s;
  }
  s.port = static_cast<unsigned int>(std::strtoul(port.c_str(), nullptr, 10));
  s.toolUser = env("KAVREL_TEST_DB_TOOL_USER");
  s.toolPassword = env("KAVREL_TEST_DB_TOOL_PASSWORD");
  if (s.toolUser.empty()) {
    s.toolUser = s.user;
    s.toolPassword = s.password;
  }
  s.found = true;
  return s;
}

}  // namespace

std::vector<std::string> schemaStatements() {
  std::ifstream in(KAVREL_SCHEMA_SQL);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> statements;
  std::string current;
  std::string line;
  while (std::getline(text, line)) {
    if (line.rfind("--", 0) == 0) {
      continue;
    }
    current += line + "\n";
    if (line.find(';') != std::string::npos) {
      statements.push_back(current);
      current.clear();
    }
  }
  return statements;
}

std::string sequence(std::int64_t count) {
  const std::string digits =
      "(SELECT 0 AS d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
      "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL "
      "SELECT 9)";
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on " + " + s.
  std::string value = "d0.d";
  std::string from = digits;
  from += " AS d0";
  std::int64_t scale = 10;
  for (int i = 1; scale < count && i < 6; ++i, scale *= 10) {
    std::string name = "d";
    name += std::to_string(i);
    value += " + ";
    value += std::to_string(scale);
    value += " * ";
    value += name;
    value += ".d";
    from += " CROSS JOIN ";
    from += digits;
    from += " AS ";
    from += name;
  }
  std::string sql = "(SELECT ";
  sql += value;
  sql += " AS seq FROM ";
  sql += from;
  sql += " WHERE ";
  sql += value;
  sql += " < ";
  sql += std::to_string(count);
  sql += ") AS seq_table";
  return sql;
}

std::string noPadBinaryCollation(Connection& conn) {
  return conn.isMariaDb() ? "utf8mb4_nopad_bin" : "utf8mb4_0900_bin";
}

const TestServer& testServer() {
  static const TestServer server = readServer();
  return server;
}

DbAddress testServerAddress(const std::string& schema) {
  const TestServer& s = testServer();
  DbAddress address;
  address.host = s.host;
  address.port = s.port;
  address.schema = schema;
  return address;
}

Connection connectTo(const std::string& schema) {
  const TestServer& s = testServer();
  auto [conn, err] = Connection::open(testServerAddress(schema), s.user, s.password);
  EXPECT_FALSE(err) << err->message;
  return std::move(conn);
}

Connection connectAsTool(const std::string& schema) {
  const TestServer& s = testServer();
  auto [conn, err] = Connection::open(testServerAddress(schema), s.toolUser, s.toolPassword);
  EXPECT_FALSE(err) << "as " << s.toolUser << ": " << err->message;
  return std::move(conn);
}

TestDb::TestDb() {
  const TestServer& s = testServer();
  if (!s.found) {
    ADD_FAILURE() << s.why;
    return;
  }
  static std::atomic<int> counter{0};
  name_ = "kt_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  admin_ = connectTo("");
  if (!admin_.isOpen()) {
    return;
  }
  exec("DROP DATABASE IF EXISTS " + name_);
  exec("CREATE DATABASE " + name_ + " CHARACTER SET utf8mb4");
  exec("USE " + name_);
  for (const std::string& statement : schemaStatements()) {
    exec(statement);
  }
  db_ = connectAsTool(name_);
  ok_ = db_.isOpen() && !::testing::Test::HasFailure();
}

TestDb::~TestDb() {
  if (admin_.isOpen() && !name_.empty()) {
    std::ignore = admin_.execute("DROP DATABASE IF EXISTS " + name_);
  }
}

std::string TestDb::url() const {
  const TestServer& s = testServer();
  return "tcp(" + s.host + ":" + std::to_string(s.port) + ")/" + name_;
}

void TestDb::exec(const std::string& sql) {
  // As plain text: some statements (CREATE TRIGGER with a body) cannot be
  // prepared.
  if (auto err = admin_.run(sql)) {
    ADD_FAILURE() << "statement failed: " << err->message << "\n" << sql;
  }
}

std::int64_t TestDb::addAccessPoint(double x, double y) {
  std::ostringstream wkt;
  wkt.precision(17);
  wkt << "POINT(" << x << " " << y << ")";
  std::string text = wkt.str();
  auto [outcome, err] = admin_.execute(
      "INSERT INTO orvo_access_point (access_point_location) VALUES (ST_GEOMFROMTEXT(?))",
      {std::string_view(text)});
  EXPECT_FALSE(err) << err->message;
  return outcome.insertId;
}

std::int64_t TestDb::addTag(const std::string& name) {
  auto [outcome, err] = admin_.execute(
      "INSERT INTO orvo_tag (tag_name, tag_colour, tag_description) VALUES (?, 1, 'seeded')",
      {std::string_view(name)});
  EXPECT_FALSE(err) << err->message;
  return outcome.insertId;
}

void TestDb::assign(std::int64_t tagId, std::int64_t accessPointId) {
  auto [outcome, err] =
      admin_.execute("INSERT INTO orvo_tag_access_point (tag_id, access_point_id) VALUES (?, ?)",
                     {tagId, accessPointId});
  EXPECT_FALSE(err) << err->message;
}

std::vector<std::pair<std::int64_t, std::int64_t>> TestDb::assignments() {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  auto [tags, err] =
      admin_.queryInts("SELECT tag_id FROM orvo_tag_access_point ORDER BY tag_id, access_point_id");
  auto [aps, err2] = admin_.queryInts(
      "SELECT access_point_id FROM orvo_tag_access_point ORDER BY tag_id, access_point_id");
  EXPECT_FALSE(err || err2);
  for (size_t i = 0; i < tags.size() && i < aps.size(); ++i) {
    pairs.emplace_back(tags[i], aps[i]);
  }
  return pairs;
}

std::vector<std::int64_t> TestDb::accessPointsTagged(const std::string& tagName) {
  auto [ids, err] = admin_.queryInts(
      "SELECT tap.access_point_id FROM orvo_tag_access_point tap "
      "JOIN orvo_tag t ON t.tag_id = tap.tag_id WHERE t.tag_name = ? ORDER BY 1",
      {std::string_view(tagName)});
  EXPECT_FALSE(err) << err->message;
  return ids;
}

std::int64_t TestDb::count(const std::string& table) {
  auto [n, err] = admin_.queryFirstInt("SELECT COUNT(*) FROM " + table);
  EXPECT_FALSE(err) << err->message;
  return n.value_or(-1);
}

namespace {

// `text` in single quotes for the shell.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The value of `name` in the lines "export NAME=value" of an env file.
std::string envValue(const std::string& envText, const std::string& name) {
  std::istringstream lines(envText);
  std::string line;
  const std::string prefix = "export " + name + "=";
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return line.substr(prefix.size());
    }
  }
  return "";
}

}  // namespace

int runTestDbScript(const std::string& mode, const std::string& dir, std::string& log) {
  const std::string logPath = dir + "/test-db-script.log";
  const std::string script = std::string(KAVREL_SOURCE_DIR) + "/scripts/test-db.sh";
  const std::string command = "bash " + shellQuote(script) + " " + shellQuote(mode) + " " +
                              shellQuote(dir) + " >" + shellQuote(logPath) + " 2>&1";
  int status = std::system(command.c_str());
  log = readFile(logPath);
  return status;
}

OwnServer::OwnServer(const std::string& mode) {
  std::string log;
  if (runTestDbScript(mode, dir_.path(), log) != 0) {
    ADD_FAILURE() << "scripts/test-db.sh " << mode << " failed:\n" << log;
    return;
  }
  envText_ = readFile(dir_.file("env"));
  server_.host = env("KAVREL_TEST_DB_HOST");
  server_.socket = env("KAVREL_TEST_DB_SOCKET");
  server_.user = env("KAVREL_TEST_DB_USER");
  server_.password = env("KAVREL_TEST_DB_PASSWORD");
  server_.port =
      static_cast<unsigned int>(std::strtoul(env("KAVREL_TEST_DB_PORT").c_str(), nullptr, 10));
  server_.found = !server_.host.empty() && server_.port != 0 && !server_.user.empty();
  if (!server_.found) {
    ADD_FAILURE() << "scripts/test-db.sh " << mode << " wrote no usable env file:\n" << envText_;
  }
}

OwnServer::~OwnServer() {
  std::string log;
  runTestDbScript("stop", dir_.path(), log);
}

std::string OwnServer::env(const std::string& name) const { return envValue(envText_, name); }

bool serverSeesTls(Connection& conn) {
  auto [cipher, err] = conn.queryText(
      "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
      "WHERE VARIABLE_NAME = 'SSL_CIPHER'");
  EXPECT_FALSE(err) << err->message;
  return cipher && !cipher->empty();
}

}  // namespace kavrel::test
