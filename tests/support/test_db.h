#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/db.h"
#include "support/temp_dir.h"

namespace kavrel::test {

/// Where the test server listens, from the KAVREL_TEST_DB_* variables that
/// scripts/test-db.sh writes (or that name an external server, see
/// scripts/test-external-db.sh). `found` is false when they are not set;
/// tests that need the server then fail with `why`.
struct TestServer {
  bool found = false;
  std::string why;
  std::string host;
  unsigned int port = 0;
  std::string socket;
  /// The administrator: creates and drops the tests' databases and users.
  std::string user;
  std::string password;
  /// The login the code under test uses, with the privileges the README
  /// asks for and no more (KAVREL_TEST_DB_TOOL_USER/PASSWORD); the
  /// administrator when they are not set.
  std::string toolUser;
  std::string toolPassword;
};

const TestServer& testServer();

/// The statements of tests/sql/schema.sql that create the tool's three
/// tables, one statement each.
std::vector<std::string> schemaStatements();

/// A derived table `seq_table` whose column `seq` holds 0 to count - 1
/// (count at most 1,000,000), for INSERT ... SELECT on both servers
/// (MariaDB's seq_0_to_N tables are its own).
std::string sequence(std::int64_t count);

/// A binary collation of utf8mb4 that compares trailing blanks (NO PAD):
/// MariaDB's utf8mb4_nopad_bin, MySQL's utf8mb4_0900_bin. utf8mb4_bin pads
/// on both.
std::string noPadBinaryCollation(Connection& conn);

/// Ends the test as skipped when `conn` reached MySQL: for a test of
/// MariaDB's own behaviour (its syntax, plugins or collations), `why` saying
/// which. The test command's private server is MariaDB, where it never
/// skips; only a run against an external MySQL server skips.
#define KAVREL_SKIP_ON_MYSQL(conn, why)         \
  if (!(conn).isMariaDb()) {                    \
    GTEST_SKIP() << "needs MariaDB: " << (why); \
  }

/// A fresh database with the tool's three tables, made on the private test
/// server for one test and dropped afterwards, with an open connection to it.
/// Construct it inside a test body: it fails the test (ASSERT-style) when the
/// server is missing.
class TestDb {
 public:
  TestDb();
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  /// The connection the code under test uses, as the tool's login
  /// (TestServer::toolUser).
  Connection& db() { return db_; }
  /// A second, independent connection to the same database (for checks and
  /// for acting on the server behind the tool's back).
  Connection& admin() { return admin_; }
  /// The address part of a data source name that reaches this database
  /// over TCP on loopback, as the tool's -source-db-url takes it.
  std::string url() const;

  /// Runs one statement on the admin connection; fails the test on error.
  void exec(const std::string& sql);
  /// Adds an access point at (x y) and returns its id.
  std::int64_t addAccessPoint(double x, double y);
  /// Adds a tag with `name` and returns its id.
  std::int64_t addTag(const std::string& name);
  /// Assigns tag to access point.
  void assign(std::int64_t tagId, std::int64_t accessPointId);
  /// All (tag_id, access_point_id) pairs, ordered.
  std::vector<std::pair<std::int64_t, std::int64_t>> assignments();
  /// Ids of the access points that carry the tag named `tagName`, ordered.
  std::vector<std::int64_t> accessPointsTagged(const std::string& tagName);
  /// Number of rows of `table`.
  std::int64_t count(const std::string& table);

 private:
  bool ok_ = false;
  std::string name_;
  Connection db_;
  Connection admin_;
};

/// The test server's address over TCP on loopback, with `schema`.
DbAddress testServerAddress(const std::string& schema);

/// Opens a connection to the test server's schema `schema` as the
/// administrator over TCP, or fails the test.
Connection connectTo(const std::string& schema);

/// The same as the tool's login (TestServer::toolUser).
Connection connectAsTool(const std::string& schema);

/// Whether the session on `conn` is encrypted, as the server sees it.
bool serverSeesTls(Connection& conn);

/// Runs scripts/test-db.sh `mode` `dir` and returns its exit status; what
/// it printed goes to `log`.
int runTestDbScript(const std::string& mode, const std::string& dir, std::string& log);

/// A private server of the test's own, beside the main test server (which
/// it leaves alone): started by scripts/test-db.sh in a fresh temporary
/// folder, stopped and its folder removed when the object goes away.
/// Construct it inside a test body: it fails the test when the server does
/// not start.
class OwnServer {
 public:
  /// `mode` is the script's start mode: "start", or "start-tls" for a
  /// server that offers TLS (its CA files in env("KAVREL_TEST_DB_TLS_CA")
  /// and env("KAVREL_TEST_DB_TLS_OTHER_CA")).
  explicit OwnServer(const std::string& mode);
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  bool ok() const { return server_.found; }
  /// Where it listens and who logs in.
  const TestServer& server() const { return server_; }
  /// A variable of the env file the script wrote; empty when absent.
  std::string env(const std::string& name) const;

 private:
  TempDir dir_;
  std::string envText_;
  TestServer server_;
};

}  // namespace kavrel::test
