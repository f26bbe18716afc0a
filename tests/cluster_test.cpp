// Runs of the built program against a 3-node Galera cluster on loopback,
// started by `scripts/test-db.sh start-cluster` and named by the
// KAVREL_TEST_CLUSTER_* variables of its env file.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cluster/cluster_lock.h"
#include "server/address.h"
#include "server/db.h"
#include "support/apply_fixture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace kavrel {
namespace {

using test::folder;
using test::kmlDoc;
using test::placemark;
using test::readFile;
using test::TempDir;
using test::ToolProcess;
using test::ToolRun;
using test::writeFile;

constexpr int kNodes = 3;

std::string envOr(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct Cluster {
  std::string host = envOr("KAVREL_TEST_CLUSTER_HOST");
  std::string user = envOr("KAVREL_TEST_CLUSTER_USER");
  std::string password = envOr("KAVREL_TEST_CLUSTER_PASSWORD");
  std::string dir = envOr("KAVREL_TEST_CLUSTER_DIR");
  std::array<std::string, kNodes> ports{envOr("KAVREL_TEST_CLUSTER_PORT1"),
                                        envOr("KAVREL_TEST_CLUSTER_PORT2"),
                                        envOr("KAVREL_TEST_CLUSTER_PORT3")};

  bool found() const { return !host.empty() && !ports[2].empty() && !dir.empty(); }
  /// The tool's -source-db-url for `schema` on node `node` (0-based).
  std::string url(int node, const std::string& schema) const {
    return "tcp(" + host + ":" + ports.at(static_cast<std::size_t>(node)) + ")/" + schema;
  }
};

const Cluster& cluster() {
  static const Cluster c;
  return c;
}

Connection connectNode(int node, const std::string& schema, const std::string& user,
                       const std::string& password) {
  auto [address, addressErr] = parseDbAddress(cluster().url(node, schema));
  if (addressErr) {
    ADD_FAILURE() << addressErr->message;
    return {};
  }
  auto [db, err] = Connection::open(address, user, password);
  if (err) {
    ADD_FAILURE() << "node " << node + 1 << ": " << err->message;
  }
  return std::move(db);
}

Connection connectNode(int node, const std::string& schema) {
  return connectNode(node, schema, cluster().user, cluster().password);
}

/// (tag name, access point id) of every assignment, ordered: what a run
/// leaves, independent of the ids that the nodes gave the tags.
using NamePairs = std::vector<std::pair<std::string, std::int64_t>>;

/// A fresh database on the cluster with the tool's tables and an n x n
/// grid of access points on the points (x, y), dropped at the end.
class ClusterDb {
 public:
  ClusterDb(int gridSize) {
    static std::atomic<int> counter{0};
    name_ = "kc_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    admin_ = connectNode(0, "");
    exec("CREATE DATABASE " + name_ + " CHARACTER SET utf8mb4");
    exec("USE " + name_);
    std::string schema = readFile(KAVREL_SCHEMA_SQL);
    for (std::size_t start = 0, end = 0; (end = schema.find(';', start)) != std::string::npos;
         start = end + 1) {
      std::string statement = schema.substr(start, end - start);
      if (statement.find("CREATE") != std::string::npos) {
        exec(statement);
      }
    }
    exec(
        "INSERT INTO orvo_access_point (access_point_location) SELECT POINT(x.seq, y.seq) "
        "FROM seq_0_to_" +
        std::to_string(gridSize - 1) + " AS x, seq_0_to_" + std::to_string(gridSize - 1) + " AS y");
  }
  ~ClusterDb() {
    if (admin_.isOpen()) {
      std::ignore = admin_.run("DROP DATABASE IF EXISTS " + name_);
    }
  }
  ClusterDb(const ClusterDb&) = delete;
  ClusterDb& operator=(const ClusterDb&) = delete;

  const std::string& name() const { return name_; }
  Connection& admin() { return admin_; }

  void exec(const std::string& sql) {
    if (auto err = admin_.run(sql)) {
      ADD_FAILURE() << err->message << "\n" << sql;
    }
  }

  /// What node `node` holds, once it has applied everything committed.
  NamePairs namePairs(int node) {
    Connection db = connectNode(node, name_);
    NamePairs pairs;
    if (auto err = db.run("SET SESSION wsrep_sync_wait = 1")) {
      ADD_FAILURE() << err->message;
    }
    static constexpr std::array<ColumnType, 2> kColumns{ColumnType::kBytes, ColumnType::kInt};
    auto err = db.queryRows(
        "SELECT t.tag_name, tap.access_point_id FROM orvo_tag_access_point AS tap "
        "JOIN orvo_tag AS t ON t.tag_id = tap.tag_id ORDER BY 1, 2",
        {}, kColumns, [&pairs](const Row& row) -> std::optional<Error> {
          pairs.emplace_back(std::string(row.bytes(0)), row.integer(1));
          return std::nullopt;
        });
    if (err) {
      ADD_FAILURE() << err->message;
    }
    return pairs;
  }

  /// Tag names that more than one tag carries.
  std::int64_t duplicateNames() {
    return queryInt(
        "SELECT COUNT(*) FROM (SELECT tag_name FROM orvo_tag GROUP BY tag_name "
        "HAVING COUNT(*) > 1) AS d");
  }

  std::int64_t queryInt(const std::string& sql) {
    auto [value, err] = admin_.queryFirstInt(sql);
    if (err) {
      ADD_FAILURE() << err->message << "\n" << sql;
    }
    return value.value_or(-1);
  }

 private:
  std::string name_;
  Connection admin_;
};

/// A working directory with the map files and a TMPDIR of its own.
class Workspace {
 public:
  Workspace() { std::filesystem::create_directories(dir_.file("tmp")); }

  /// Writes `kml` as `file` and returns the arguments of a run of it on
  /// node `node`'s database `schema`, then `extra`.
  std::vector<std::string> args(const std::string& file, const std::string& kml, int node,
                                const std::string& schema,
                                const std::vector<std::string>& extra = {}) {
    writeFile(dir_.file(file), kml);
    std::vector<std::string> a{
        "-source-db-url",      cluster().url(node, schema), "-source-db-username", cluster().user,
        "-source-db-password", cluster().password,          "-kml-file",           file};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  const std::string& cwd() const { return dir_.path(); }
  std::map<std::string, std::string> env() const { return {{"TMPDIR", dir_.file("tmp")}}; }
  /// Everything the runs' logs hold so far.
  std::string runLogs() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("tmp"))) {
      all += readFile(entry.path().string());
    }
    return all;
  }

  ToolRun run(const std::vector<std::string>& args) {
    return ToolProcess(args, cwd(), env()).wait();
  }

 private:
  TempDir dir_;
};

// Two maps that share their region's name, "North RNO": each row of the
// grid is a placemark of the first map's area "Hill ANO" over columns 0 to
// 5 and of the second map's area "Dale ANO" over columns 3 to 8, so which
// map ran last decides the area tags of columns 3 to 5 in every row. The
// first map goes down the rows and the second up, so two runs interleaved
// leave the first map's area at one end and the second's at the other: a
// mix that neither order gives.
std::string rowsMap(const std::string& area, const std::string& prefix, double x0, double x1,
                    bool upwards) {
  constexpr int kRows = 10;
  std::string body;
  for (int i = 0; i < kRows; ++i) {
    const int y = upwards ? kRows - 1 - i : i;
    body += placemark(prefix + std::to_string(y), x0, y - 0.4, x1, y + 0.4);
  }
  return kmlDoc(folder("North RNO", folder(area, body)));
}
std::string mapA() { return rowsMap("Hill ANO", "PA", -0.5, 5.5, false); }
std::string mapB() { return rowsMap("Dale ANO", "PB", 2.5, 8.5, true); }

// A larger map: one strip placemark per column of an n x n grid, in one
// region and area, so that a run lasts a while and each placemark's access
// points are known.
std::string stripsMap(int n) {
  std::string body;
  for (int i = 0; i < n; ++i) {
    std::string name(1, 'S');
    name += std::to_string(i);
    body += placemark(name, i - 0.4, -0.5, i + 0.4, n - 0.5);
  }
  return kmlDoc(folder("Strip RNO", folder("Strip ANO", body)));
}

/// What `kmls` applied one after another on a fresh database leave.
NamePairs serialResult(int gridSize, const std::vector<std::string>& kmls) {
  ClusterDb db(gridSize);
  Workspace ws;
  for (std::size_t i = 0; i < kmls.size(); ++i) {
    ToolRun r = ws.run(ws.args("map" + std::to_string(i) + ".kml", kmls[i], 0, db.name()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  return db.namePairs(0);
}

/// Starts the runs of `maps[i]` on node `nodes[i]` at once, on `db`, and
/// waits for them. Each either finishes or, having waited for the other
/// past the lock's wait, ends with status 1 and changes nothing.
std::vector<ToolRun> race(ClusterDb& db, const std::vector<std::string>& maps,
                          const std::vector<int>& nodes) {
  Workspace ws;
  std::vector<std::unique_ptr<ToolProcess>> runs;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    runs.push_back(std::make_unique<ToolProcess>(
        ws.args("map" + std::to_string(i) + ".kml", maps[i], nodes[i], db.name()), ws.cwd(),
        ws.env()));
  }
  std::vector<ToolRun> results;
  for (auto& run : runs) {
    results.push_back(run->wait());
    const ToolRun& r = results.back();
    if (r.status != 0) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("another run is applying a map to this database"), std::string::npos)
          << r.err;
    }
  }
  return results;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cluster().found()) {
      FAIL() << "no test cluster: run scripts/test-db.sh start-cluster DIR and source DIR/env";
    }
  }

  /// Every node holds what node 1 holds.
  static void expectNodesAgree(ClusterDb& db) {
    const NamePairs first = db.namePairs(0);
    for (int node = 1; node < kNodes; ++node) {
      EXPECT_EQ(db.namePairs(node), first) << "node " << node + 1;
    }
  }
};

TEST_F(ClusterTest, SameFileOnTwoNodesAtOnceEqualsOneRun) {
  const std::string map = stripsMap(8);
  const NamePairs expected = serialResult(8, {map});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ClusterDb db(8);
    std::vector<ToolRun> runs = race(db, {map, map}, {0, 1});
    EXPECT_TRUE(runs[0].status == 0 || runs[1].status == 0);
    EXPECT_EQ(db.duplicateNames(), 0);
    EXPECT_EQ(db.namePairs(0), expected);
    expectNodesAgree(db);
    EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM " + db.name() + ".kavrel_run_lock"), 0);
  }
}

TEST_F(ClusterTest, DifferentFilesSharingNamesEqualOneSerialOrder) {
  const NamePairs aThenB = serialResult(10, {mapA(), mapB()});
  const NamePairs bThenA = serialResult(10, {mapB(), mapA()});
  ASSERT_NE(aThenB, bThenA);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ClusterDb db(10);
    std::vector<ToolRun> runs = race(db, {mapA(), mapB()}, {0, 2});
    EXPECT_EQ(db.duplicateNames(), 0);
    const NamePairs got = db.namePairs(0);
    if (runs[0].status == 0 && runs[1].status == 0) {
      EXPECT_TRUE(got == aThenB || got == bThenA);
    }
    expectNodesAgree(db);
  }
}

// Another run's lock row, written by a node whose clock may differ from the
// waiting run's: the waiter judges it by watching its heartbeat on its own
// clock, never by comparing the row's time with its node's. `ageSeconds` is
// how far the row's heartbeat lies behind this node's clock (negative: ahead,
// as written by a node whose clock is fast); a renewed row gets that
// heartbeat again every few hundred milliseconds, as a live run's
// placemarks renew it.
TEST_F(ClusterTest, LockRowOfAnotherRunIsWaitedForTakenOverWhenStaleOrBroken) {
  struct Case {
    const char* name;
    int ageSeconds;
    bool renewed;
    bool breakLock;
    const char* lease;  // the run-lock-lease parameter, or ""
    int status;
    bool watched;  // the heartbeat looks older than the lease: the run says it watches it
  };
  const Case cases[] = {
      {"live lock refused", 0, true, false, "", 1, false},
      {"live lock of a node whose clock is 11 minutes behind refused", 660, true, false, "", 1,
       true},
      {"dead lock taken over after the lease", kRunLockLeaseSeconds + 60, false, false, "3s", 0,
       true},
      {"dead lock of a node whose clock is 11 minutes ahead taken over after the lease", -660,
       false, false, "3s", 0, false},
      {"live lock broken by -break-run-lock", 0, false, true, "", 0, false},
  };
  const std::string map = mapA();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterDb db(8);
    Workspace ws;
    // The table exists once a run has made it; here the test makes it.
    db.exec(std::string(runLockTableSql()));
    const std::string heartbeat =
        "UTC_TIMESTAMP(6) - INTERVAL " + std::to_string(c.ageSeconds) + " SECOND";
    db.exec("INSERT INTO kavrel_run_lock VALUES ('" + db.name() +
            "', 'feedfeedfeedfeedfeedfeedfeedfeed', 'otherhost', 4242, "
            "UTC_TIMESTAMP(6) - INTERVAL 1 HOUR, " +
            heartbeat + ")");
    std::atomic<bool> done{false};
    std::thread renewer;
    if (c.renewed) {
      renewer = std::thread([&] {
        Connection holder = connectNode(2, db.name());
        while (!done) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          std::ignore = holder.run("UPDATE kavrel_run_lock SET heartbeat = " + heartbeat +
                                   " WHERE token = 'feedfeedfeedfeedfeedfeedfeedfeed'");
        }
      });
    }
    std::vector<std::string> extra;
    if (c.breakLock) {
      extra.emplace_back("-break-run-lock");
    }
    const std::string schema =
        db.name() + (*c.lease != '\0' ? std::string("?run-lock-lease=") + c.lease : "");
    const auto start = std::chrono::steady_clock::now();
    ToolRun r = ws.run(ws.args("doc.kml", map, 1, schema, extra));
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    if (renewer.joinable()) {
      renewer.join();
    }
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::int64_t otherRows = db.queryInt(
        "SELECT COUNT(*) FROM kavrel_run_lock WHERE token = 'feedfeedfeedfeedfeedfeedfeedfeed'");
    if (c.status == 1) {
      EXPECT_NE(r.err.find("host otherhost, process 4242, since "), std::string::npos) << r.err;
      EXPECT_NE(r.out.find("-break-run-lock"), std::string::npos) << r.out;
      EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM orvo_tag"), 0);
      EXPECT_EQ(otherRows, 1);
    } else {
      EXPECT_GT(db.queryInt("SELECT COUNT(*) FROM orvo_tag_access_point"), 0);
      EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM kavrel_run_lock"), 0);
    }
    EXPECT_EQ(r.err.find("clocks differ between hosts, so this run watches the lock") !=
                  std::string::npos,
              c.watched)
        << r.err;
    if (*c.lease != '\0') {
      // The lease is counted on the waiting run's clock from the row it saw.
      EXPECT_GE(took, std::chrono::seconds(3));
    }
  }
}

// A run on the same node as a holder that is inside a placemark's
// transaction (its lock row rewritten, not yet committed): the new run is
// refused after its own wait, naming the holder, instead of waiting the
// session's lock-wait-timeout on the row and blaming a lock wait; so is a
// run that would break the lock.
TEST_F(ClusterTest, HolderInsideAPlacemarkOnTheSameNodeIsNamedAfterTheWait) {
  for (bool breakLock : {false, true}) {
    SCOPED_TRACE(breakLock ? "-break-run-lock" : "plain run");
    ClusterDb db(8);
    Workspace ws;
    db.exec(std::string(runLockTableSql()));
    const std::string row = "('" + db.name() +
                            "', 'feedfeedfeedfeedfeedfeedfeedfeed', 'otherhost', 4242, "
                            "UTC_TIMESTAMP(6) - INTERVAL 1 HOUR, UTC_TIMESTAMP(6))";
    db.exec("INSERT INTO kavrel_run_lock VALUES " + row);
    Connection holder = connectNode(0, db.name());
    ASSERT_FALSE(holder.run("START TRANSACTION"));
    ASSERT_FALSE(holder.run("DELETE FROM kavrel_run_lock"));
    ASSERT_FALSE(holder.run("INSERT INTO kavrel_run_lock VALUES " + row));
    std::vector<std::string> extra;
    if (breakLock) {
      extra.emplace_back("-break-run-lock");
    }
    const auto start = std::chrono::steady_clock::now();
    ToolRun r = ws.run(ws.args("doc.kml", mapA(), 0, db.name(), extra));
    const auto took = std::chrono::steady_clock::now() - start;
    std::ignore = holder.run("ROLLBACK");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("another run is applying a map to this database"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("host otherhost, process 4242, since "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Lock wait timeout"), std::string::npos) << r.err;
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM orvo_tag"), 0);
  }
}

TEST_F(ClusterTest, LoginThatMayNotCreateTheLockTableGetsTheStatementForADba) {
  ClusterDb db(4);
  Workspace ws;
  const std::string user = "kc_plain_" + std::to_string(::getpid());
  const std::string password = "kc-plain-password";
  db.exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + password + "'");
  db.exec("GRANT SELECT, INSERT, DELETE ON " + db.name() + ".* TO '" + user + "'@'127.0.0.1'");
  std::vector<std::string> args = ws.args("doc.kml", mapA(), 1, db.name());
  args[3] = user;
  args[5] = password;

  ToolRun refused = ws.run(args);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find(std::string(runLockTableSql()) + ";"), std::string::npos)
      << refused.out;
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM orvo_tag"), 0);

  db.exec(std::string(runLockTableSql()));
  ToolRun done = ws.run(args);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_GT(db.queryInt("SELECT COUNT(*) FROM orvo_tag_access_point"), 0);
  db.exec("DROP USER '" + user + "'@'127.0.0.1'");
}

// Cuts node 3 off from the others (gmcast.isolate) until it sees itself
// outside the primary component, runs the tool there, and lets the node
// join again.
TEST_F(ClusterTest, NodeOutsideThePrimaryComponentIsRefusedBeforeAnyChange) {
  ClusterDb db(4);
  Workspace ws;
  Connection node3 = connectNode(2, "");
  auto status = [&node3](const char* name) {
    auto [value, err] = node3.queryText(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = ?",
        {std::string_view(name)});
    return err ? std::string("?") : value.value_or("");
  };
  auto waitFor = [&status](const char* name, bool (*done)(const std::string&)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done(status(name)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done(status(name));
  };
  ASSERT_FALSE(node3.run("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'"));
  const bool cutOff =
      waitFor("WSREP_CLUSTER_STATUS", [](const std::string& v) { return v != "Primary"; });
  ToolRun r = ws.run(ws.args("doc.kml", mapA(), 2, db.name()));
  EXPECT_FALSE(node3.run("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'"));
  EXPECT_TRUE(waitFor("WSREP_LOCAL_STATE_COMMENT", [](const std::string& v) {
    return v == "Synced";
  })) << "node 3 did not join again";
  ASSERT_TRUE(cutOff) << "node 3 never left the primary component";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("not part of the primary component"), std::string::npos) << r.err;
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM orvo_tag"), 0);
}

// A run on node 3 is inside placemark S2 (held there by a trigger that
// sleeps on node 3 only) when the node is cut off from the others. Left cut
// off, its placemark fails and it says that its lock row stays and how to
// clear it. Taken over meanwhile by a run on node 1 (-break-run-lock) and
// let back into the cluster, it says that its lock was taken over, whatever
// error its node gave for that.
TEST_F(ClusterTest, RunWhoseNodeIsCutOffSaysWhatBecameOfItsLock) {
  Connection node3 = connectNode(2, "");
  auto status = [&node3](const char* name) {
    auto [value, err] = node3.queryText(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = ?",
        {std::string_view(name)});
    return err ? std::string("?") : value.value_or("");
  };
  auto waitFor = [&status](const char* name, bool (*done)(const std::string&)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done(status(name)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done(status(name));
  };
  auto rejoin = [&] {
    EXPECT_FALSE(node3.run("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'"));
    EXPECT_TRUE(waitFor("WSREP_LOCAL_STATE_COMMENT", [](const std::string& v) {
      return v == "Synced";
    })) << "node 3 did not join again";
  };
  for (bool takenOver : {false, true}) {
    SCOPED_TRACE(takenOver ? "taken over, back in the cluster" : "left cut off");
    ClusterDb db(8);
    Workspace ws;
    db.exec(
        "CREATE TRIGGER stall BEFORE INSERT ON orvo_tag_access_point FOR EACH ROW "
        "IF NEW.tag_id = (SELECT tag_id FROM orvo_tag WHERE tag_name = 'S2') AND @@port = " +
        cluster().ports[2] + " THEN DO SLEEP(" + (takenOver ? "40" : "12") + "); END IF");
    ToolProcess a(ws.args("doc.kml", stripsMap(8), 2, db.name()), ws.cwd(), ws.env());
    bool stalled = false;
    for (int i = 0; i < 300 && !stalled; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto [found, err] = node3.queryFirstInt(
          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND "
          "STATE = 'User sleep'",
          {std::string_view(db.name())});
      stalled = !err && found.value_or(0) > 0;
    }
    ASSERT_TRUE(stalled) << a.wait().err;
    ASSERT_FALSE(node3.run("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'"));
    const bool cutOff =
        waitFor("WSREP_CLUSTER_STATUS", [](const std::string& v) { return v != "Primary"; });
    ToolRun held;
    if (takenOver) {
      ToolRun b = ws.run(ws.args("b.kml", stripsMap(8), 0, db.name(), {"-break-run-lock"}));
      EXPECT_EQ(b.status, 0) << b.out << b.err;
      rejoin();
      held = a.wait();
    } else {
      held = a.wait();
      EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM kavrel_run_lock"), 1);
      rejoin();
    }
    ASSERT_TRUE(cutOff) << "node 3 never left the primary component";
    EXPECT_EQ(held.status, 1) << held.out << held.err;
    EXPECT_EQ(held.out.find("Error []"), std::string::npos) << held.out;
    EXPECT_EQ(held.err.find("Lock wait timeout"), std::string::npos) << held.err;
    if (takenOver) {
      EXPECT_NE(held.err.find("was taken over by another run"), std::string::npos) << held.err;
    } else {
      EXPECT_NE(held.err.find("This run's lock row stays on the cluster"), std::string::npos)
          << held.err;
      EXPECT_NE(held.err.find("-break-run-lock"), std::string::npos) << held.err;
    }
  }
}

// A dry run on a cluster takes no run lock (the lock is a row it would
// write): while a live run holds the lock it waits, then ends naming the
// holder; a stale holder or none lets it run. It says that a run started
// meanwhile could change what it reads, and leaves nothing behind, the lock
// table included; its lines are those of the real run after it.
TEST_F(ClusterTest, DryRunTakesNoLockAndLeavesNothing) {
  ClusterDb db(8);
  Workspace ws;
  db.exec(std::string(runLockTableSql()));
  auto holdLock = [&db](int heartbeatAgeSeconds) {
    db.exec("DELETE FROM kavrel_run_lock");
    db.exec("INSERT INTO kavrel_run_lock VALUES ('" + db.name() +
            "', 'feedfeedfeedfeedfeedfeedfeedfeed', 'otherhost', 4242, "
            "UTC_TIMESTAMP(6) - INTERVAL 1 HOUR, UTC_TIMESTAMP(6) - INTERVAL " +
            std::to_string(heartbeatAgeSeconds) + " SECOND)");
  };
  holdLock(0);
  ToolRun held = ws.run(ws.args("dry.kml", stripsMap(8), 2, db.name(), {"-dry-run"}));
  EXPECT_EQ(held.status, 1) << held.out << held.err;
  EXPECT_NE(held.err.find("another run is applying a map to this database"), std::string::npos)
      << held.err;
  EXPECT_NE(held.err.find("host otherhost, process 4242, since "), std::string::npos) << held.err;

  // A row that stands unchanged for the lease is a dead run's; one that
  // looks old is watched that long, and the dry run says so.
  holdLock(kRunLockLeaseSeconds + 60);
  ToolRun stale =
      ws.run(ws.args("dry.kml", stripsMap(8), 2, db.name() + "?run-lock-lease=2s", {"-dry-run"}));
  EXPECT_NE(stale.err.find("this run watches the lock for the lease (2s)"), std::string::npos)
      << stale.err;
  EXPECT_EQ(stale.status, 0) << stale.out << stale.err;
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM kavrel_run_lock"), 1);

  db.exec("DELETE FROM kavrel_run_lock");
  ToolRun dry = ws.run(ws.args("dry.kml", stripsMap(8), 2, db.name(), {"-dry-run"}));
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("Dry run: nothing was written to the database.\n"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.err.find("kavrel: dry run on a cluster: it holds no run lock"), std::string::npos)
      << dry.err;
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM orvo_tag"), 0);
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM orvo_tag_access_point"), 0);
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM kavrel_run_lock"), 0);

  ToolRun real = ws.run(ws.args("doc.kml", stripsMap(8), 0, db.name()));
  EXPECT_EQ(real.status, 0) << real.out << real.err;
  EXPECT_TRUE(dry.out.starts_with(real.out)) << dry.out << "\n" << real.out;
  EXPECT_EQ(db.namePairs(1), serialResult(8, {stripsMap(8)}));
}

// An exception no step expects (memory running out; a preloaded operator
// new refuses the one large allocation, the console text of a region name
// of control characters) ends the run through the fatal path: its lock row
// is deleted, not left to its lease.
TEST_F(ClusterTest, UnexpectedExceptionReleasesTheLockRow) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime must come first among the loaded libraries";
#else
  ClusterDb db(1);
  Workspace ws;
  constexpr std::size_t kNameBytes = 1 << 20;
  const std::string map =
      "<kml><Folder><name>RNO" + std::string(kNameBytes, '\x7f') + "</name></Folder></kml>";
  std::map<std::string, std::string> env = ws.env();
  env["LD_PRELOAD"] = KAVREL_NEW_LIMIT_PRELOAD;
  env["KAVREL_TEST_NEW_LIMIT"] = std::to_string(kNameBytes * 3 / 2);
  ToolRun r = ToolProcess(ws.args("doc.kml", map, 1, db.name()), ws.cwd(), env).wait();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Error [unexpected failure: std::bad_alloc]\n"), std::string::npos) << r.out;
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM kavrel_run_lock"), 0);
#endif
}

TEST_F(ClusterTest, PlacemarkOverTheWriteSetRowLimitIsNamedAndNotWritten) {
  ClusterDb db(8);
  Workspace ws;
  Connection node2 = connectNode(1, db.name());
  ASSERT_FALSE(node2.run("SET GLOBAL wsrep_max_ws_rows = 20"));
  ToolRun r = ws.run(ws.args("doc.kml", stripsMap(8), 1, db.name()));
  EXPECT_FALSE(node2.run("SET GLOBAL wsrep_max_ws_rows = 0"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("placemark S0 was not written"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("wsrep_max_ws_rows = 20"), std::string::npos) << r.err;
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM orvo_tag_access_point"), 0);
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM kavrel_run_lock"), 0);
}

// Kills node 3 while a run on it is inside its placemarks, then starts the
// node again so that the cluster has three nodes for the next test.
TEST_F(ClusterTest, NodeKilledMidRunLeavesWholePlacemarksAndAnotherNodeCompletesTheRun) {
  constexpr int kGrid = 30;
  const std::string map = stripsMap(kGrid);
  const NamePairs expected = serialResult(kGrid, {map});
  ClusterDb db(kGrid);
  Workspace ws;
  const std::string pid = readFile(cluster().dir + "/node3/mysqld.pid");
  ASSERT_FALSE(pid.empty());
  ToolRun killed;
  {
    ToolProcess run(ws.args("doc.kml", map, 2, db.name()), ws.cwd(), ws.env());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ws.runLogs().find("Placemark: S4\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    killed = run.wait();
  }
  std::string log;
  const int restarted =
      std::system(("bash " + std::string(KAVREL_SOURCE_DIR) + "/scripts/test-db.sh start-node " +
                   cluster().dir + " 3 >/dev/null 2>&1")
                      .c_str());
  EXPECT_EQ(restarted, 0) << "node 3 did not come back";

  EXPECT_EQ(killed.status, 1) << killed.out << killed.err;
  EXPECT_NE(killed.err.find("Running the file again is safe"), std::string::npos) << killed.err;
  // Every strip placemark is either whole (all its access points carry its
  // tag, the region's and the area's) or absent.
  for (int i = 0; i < kGrid; ++i) {
    SCOPED_TRACE(testing::Message() << 'S' << i);
    const std::int64_t tagged = db.queryInt(
        "SELECT COUNT(*) FROM orvo_tag_access_point AS tap JOIN orvo_tag AS t "
        "ON t.tag_id = tap.tag_id JOIN orvo_access_point AS ap "
        "ON ap.access_point_id = tap.access_point_id WHERE t.tag_name = 'S" +
        std::to_string(i) + "' AND ST_X(ap.access_point_location) = " + std::to_string(i));
    EXPECT_TRUE(tagged == 0 || tagged == kGrid) << tagged;
    if (tagged == kGrid) {
      EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM orvo_tag_access_point AS tap JOIN orvo_tag AS t "
                            "ON t.tag_id = tap.tag_id JOIN orvo_access_point AS ap "
                            "ON ap.access_point_id = tap.access_point_id WHERE t.tag_name IN "
                            "('Strip RNO', 'Strip ANO') AND ST_X(ap.access_point_location) = " +
                            std::to_string(i)),
                2 * kGrid);
    }
  }
  // The dead run's lock row outlives it; the operator breaks it.
  ToolRun again = ws.run(ws.args("doc.kml", map, 0, db.name(), {"-break-run-lock"}));
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(db.namePairs(0), expected);
  EXPECT_EQ(db.duplicateNames(), 0);
}

}  // namespace
}  // namespace kavrel
