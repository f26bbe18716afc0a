// The connection's time limits against the private server: a lock another
// session holds, and a connection that freezes in mid-run (a loopback proxy
// that stops forwarding), each end the statement within its limit with a
// message that names it, and the frozen client's server session gives up
// its locks after the idle limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cluster/run_lock.h"
#include "server/db.h"
#include "support/stand_in.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Forwards one client connection on 127.0.0.1 to the test server until
// freeze() is called; from then on it forwards nothing in either direction
// and closes nothing, as a network that silently drops the traffic.
class FreezingProxy {
 public:
  FreezingProxy() {
    listener_ = test::listenOnLoopback(port_);
    if (listener_ < 0) {
      ADD_FAILURE() << "the proxy cannot listen on 127.0.0.1";
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FreezingProxy() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    for (int fd : {listener_, client_, server_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;

  unsigned int port() const { return port_; }
  void freeze() { frozen_ = true; }

 private:
  // Connects to the test server over TCP.
  static int connectToServer() {
    const test::TestServer& s = test::testServer();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(s.port));
    if (fd < 0 || ::inet_pton(AF_INET, s.host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "the proxy cannot reach the test server at " << s.host;
      if (fd >= 0) {
        ::close(fd);
      }
      return -1;
    }
    return fd;
  }

  // Copies what is waiting on `from` to `to`; false when `from` closed.
  static bool pass(int from, int to) {
    char buffer[65536];
    ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return false;
    }
    return ::send(to, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) == got;
  }

  void serve() {
    pollfd wait{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&wait, 1, 100) == 0) {
    }
    if (stop_) {
      return;
    }
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    server_ = connectToServer();
    if (client_ < 0 || server_ < 0) {
      return;
    }
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      pollfd fds[2] = {{client_, POLLIN, 0}, {server_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0 || frozen_) {
        continue;
      }
      if (((fds[0].revents & (POLLIN | POLLHUP)) != 0 && !pass(client_, server_)) ||
          ((fds[1].revents & (POLLIN | POLLHUP)) != 0 && !pass(server_, client_))) {
        return;
      }
    }
  }

  int listener_ = -1;
  int client_ = -1;
  int server_ = -1;
  unsigned int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Connection openWith(const std::string& url) {
  const test::TestServer& s = test::testServer();
  auto [address, addressErr] = parseDbAddress(url);
  EXPECT_FALSE(addressErr) << addressErr->message;
  auto [conn, err] = Connection::open(address, s.user, s.password);
  EXPECT_FALSE(err) << err->message;
  return std::move(conn);
}

TEST(ConnectionLimitsTest, FrozenConnectionEndsWithinTheReadLimitAndFreesTheRunLock) {
  const test::TestServer& server = test::testServer();
  ASSERT_TRUE(server.found) << server.why;
  FreezingProxy proxy;
  ASSERT_NE(proxy.port(), 0u);
  Connection conn = openWith("tcp(127.0.0.1:" + std::to_string(proxy.port()) +
                             ")/?read-timeout=3s&lock-wait-timeout=1s&idle-timeout=2s");
  ASSERT_TRUE(conn.isOpen());
  const std::string lockName = "kavrel_limits_test_" + std::to_string(::getpid());
  auto [got, lockErr] = conn.queryFirstInt("SELECT GET_LOCK(?, 0)", {std::string_view(lockName)});
  ASSERT_FALSE(lockErr) << lockErr->message;
  ASSERT_EQ(got, std::optional<std::int64_t>(1));

  proxy.freeze();
  auto start = Clock::now();
  auto [value, err] = conn.queryFirstInt("SELECT 1");
  double waited = secondsSince(start);
  ASSERT_TRUE(err) << "a frozen connection answered";
  EXPECT_NE(err->message.find("no answer from the server within read-timeout"), std::string::npos)
      << err->message;
  // The read limit (3 s), then at most the second connection's own limit
  // (2 s) spent asking whether the server still runs the statement.
  EXPECT_GE(waited, 2.5);
  EXPECT_LT(waited, 8.0);

  // The server's session of the frozen client is idle from the server's
  // side: it ends after idle-timeout (not the server's eight hours) and
  // releases the run lock for the next run.
  Connection admin = test::connectTo("");
  ASSERT_TRUE(admin.isOpen());
  start = Clock::now();
  bool freed = false;
  while (!freed && secondsSince(start) < 20) {
    auto [isFree, freeErr] =
        admin.queryFirstInt("SELECT IS_FREE_LOCK(?)", {std::string_view(lockName)});
    ASSERT_FALSE(freeErr) << freeErr->message;
    freed = isFree == std::optional<std::int64_t>(1);
    if (!freed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_TRUE(freed) << "the frozen client's session still holds the lock";
  EXPECT_LT(secondsSince(start), 12.0);
}

// A statement the server is still working on when read-timeout passes is
// ended on the server, not left running there with the run's locks:
// afterwards the server runs no part of it, the run lock is free, and the
// rows and table the abandoned transaction had locked can be changed at
// once. (A wait for another session's user lock is not such a case: the
// server ends that wait itself when the client goes away.)
TEST(ConnectionLimitsTest, StatementPastTheReadLimitIsEndedOnTheServer) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  const std::int64_t tag = t.addTag("held");
  const std::string mark = "kavrel_abandoned_" + std::to_string(::getpid());
  Connection conn = openWith(t.url() + "?read-timeout=2s&lock-wait-timeout=1s");
  ASSERT_TRUE(conn.isOpen());
  ASSERT_FALSE(takeRunLock(conn));
  ASSERT_FALSE(conn.run("START TRANSACTION"));
  auto [updated, updateErr] =
      conn.execute("UPDATE orvo_tag SET tag_name = 'changed' WHERE tag_id = ?", {tag});
  ASSERT_FALSE(updateErr) << updateErr->message;
  auto start = Clock::now();
  auto [value, err] = conn.queryFirstInt("SELECT SLEEP(60) AS " + mark);
  ASSERT_TRUE(err) << "the statement ended within read-timeout";
  EXPECT_EQ(err->kind(), ErrorKind::kLostConnection);
  EXPECT_NE(err->message.find("no answer from the server within read-timeout: the server was "
                              "still working on the statement, so it was ended there (KILL "
                              "QUERY) and this run's session and locks went with it"),
            std::string::npos)
      << err->message;
  EXPECT_LT(secondsSince(start), 15.0);

  // The statement text has no placeholder, so the server shows it whole.
  auto [running, runningErr] = t.admin().queryFirstInt(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE ?",
      {std::string_view("%" + mark + "%")});
  ASSERT_FALSE(runningErr) << runningErr->message;
  EXPECT_EQ(running, std::optional<std::int64_t>(0)) << "the server still runs it";
  auto [isFree, freeErr] =
      t.admin().queryFirstInt("SELECT IS_FREE_LOCK(?)", {std::string_view(runLockName(t.name()))});
  ASSERT_FALSE(freeErr) << freeErr->message;
  EXPECT_EQ(isFree, std::optional<std::int64_t>(1));
  Connection other = openWith(t.url() + "?lock-wait-timeout=1s&read-timeout=10s");
  ASSERT_TRUE(other.isOpen());
  auto [changed, changeErr] =
      other.execute("UPDATE orvo_tag SET tag_name = 'other' WHERE tag_id = ?", {tag});
  EXPECT_FALSE(changeErr) << changeErr->message;
  auto alterErr = other.run("ALTER TABLE orvo_tag COMMENT 'x'");
  EXPECT_FALSE(alterErr) << alterErr->message;
  // The connection goes on as the session that ended the statement.
  auto [one, oneErr] = conn.queryFirstInt("SELECT 1");
  EXPECT_FALSE(oneErr) << oneErr->message;
}

TEST(ConnectionLimitsTest, FrozenConnectionEndsWithinTheWriteLimit) {
  const test::TestServer& server = test::testServer();
  ASSERT_TRUE(server.found) << server.why;
  FreezingProxy proxy;
  ASSERT_NE(proxy.port(), 0u);
  Connection conn =
      openWith("tcp(127.0.0.1:" + std::to_string(proxy.port()) +
               ")/?write-timeout=2s&read-timeout=20s&lock-wait-timeout=1s&idle-timeout=2s");
  ASSERT_TRUE(conn.isOpen());
  // Prepared before the freeze, so that only the sending of the value stalls.
  constexpr std::string_view kLength = "SELECT LENGTH(?)";
  auto [small, smallErr] = conn.queryFirstInt(kLength, {std::string_view("x")});
  ASSERT_FALSE(smallErr) << smallErr->message;
  proxy.freeze();
  // More than the socket buffers of both ends hold, so that sending stalls.
  const std::string polygon(128 * 1024 * 1024, 'x');
  auto start = Clock::now();
  auto [value, err] = conn.queryFirstInt(kLength, {std::string_view(polygon)});
  double waited = secondsSince(start);
  ASSERT_TRUE(err) << "a frozen connection took the statement";
  EXPECT_NE(err->message.find("the server took nothing for longer than write-timeout"),
            std::string::npos)
      << err->message;
  EXPECT_LT(waited, 10.0);
}

TEST(ConnectionLimitsTest, LocksHeldByAnotherSessionEndWithinTheLockWaitLimit) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::int64_t tag = t.addTag("held");

  struct Case {
    std::string what;
    std::string hold;       // run by another session, which keeps holding
    std::string statement;  // then blocked by it
  };
  const Case kCases[] = {
      {"table lock", "LOCK TABLES orvo_tag WRITE", "SELECT COUNT(*) FROM orvo_tag"},
      {"row lock",
       "SELECT tag_id FROM orvo_tag WHERE tag_id = " + std::to_string(tag) + " FOR UPDATE",
       "UPDATE orvo_tag SET tag_name = 'x' WHERE tag_id = " + std::to_string(tag)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Connection holder = test::connectTo(t.name());
    ASSERT_TRUE(holder.isOpen());
    ASSERT_FALSE(holder.run("START TRANSACTION"));
    auto holdErr = holder.run(c.hold);
    ASSERT_FALSE(holdErr) << holdErr->message;

    Connection conn = openWith(t.url() + "?lock-wait-timeout=1s&read-timeout=10s");
    ASSERT_TRUE(conn.isOpen());
    auto start = Clock::now();
    auto [outcome, err] = conn.execute(c.statement);
    double waited = secondsSince(start);
    ASSERT_TRUE(err) << "the statement did not wait for the lock";
    EXPECT_EQ(err->code, 1205u);
    EXPECT_NE(err->message.find("another session held a lock on a table or rows this run needed "
                                "for longer than lock-wait-timeout allows"),
              std::string::npos)
        << err->message;
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 5.0);
    ASSERT_FALSE(holder.run("UNLOCK TABLES"));
    ASSERT_FALSE(holder.run("ROLLBACK"));
  }
}

}  // namespace
}  // namespace kavrel
