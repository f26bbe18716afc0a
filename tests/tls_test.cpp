// TLS on the connection: what each tls mode does against a server that offers
// no TLS (a real one, and a stand-in that records whether a login reaches it)
// and against a private server of the test's own that offers TLS with a
// certificate signed by a CA made for the test.
#include "tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "db.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

// The user name every login to the stand-in server carries: finding it in
// what the server received means that the login packet went out.
constexpr std::string_view kLoginMarker = "kavrel_login_marker";

// One protocol packet: a 3-byte length, a sequence number, the payload.
std::string packet(std::uint8_t sequence, const std::string& payload) {
  std::string out;
  out += static_cast<char>(payload.size() & 0xff);
  out += static_cast<char>((payload.size() >> 8) & 0xff);
  out += static_cast<char>((payload.size() >> 16) & 0xff);
  out += static_cast<char>(sequence);
  return out + payload;
}

std::string littleEndian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return out;
}

// A stand-in server on 127.0.0.1 for one connection: it greets like a MySQL
// server that does not offer TLS (no CLIENT_SSL capability), answers every
// packet it receives with "access denied", and keeps all it received.
class NoTlsStandIn {
 public:
  NoTlsStandIn() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "the stand-in server cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~NoTlsStandIn() {
    if (thread_.joinable()) {
      thread_.join();
    }
    if (listener_ >= 0) {
      ::close(listener_);
    }
  }
  NoTlsStandIn(const NoTlsStandIn&) = delete;
  NoTlsStandIn& operator=(const NoTlsStandIn&) = delete;

  unsigned int port() const { return port_; }

  /// Everything the client sent, once it has closed the connection (or
  /// ten seconds have passed).
  const std::string& received() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return received_;
  }

 private:
  static std::string greeting() {
    constexpr std::uint32_t kLongPassword = 1, kConnectWithDb = 8, kProtocol41 = 512,
                            kSecureConnection = 32768, kPluginAuth = 1u << 19;
    const std::uint32_t capabilities =
        kLongPassword | kConnectWithDb | kProtocol41 | kSecureConnection | kPluginAuth;
    std::string payload;
    payload += '\x0a';
    payload += std::string("5.5.5-10.11.0-MariaDB") + '\0';
    payload += littleEndian(7, 4);  // connection id
    payload += "abcdefgh";          // first part of the scramble
    payload += '\0';
    payload += littleEndian(capabilities & 0xffff, 2);
    payload += '\x21';              // utf8_general_ci
    payload += littleEndian(2, 2);  // autocommit
    payload += littleEndian(capabilities >> 16, 2);
    payload += '\x15';                 // scramble length, 21
    payload += std::string(10, '\0');  // reserved
    payload += std::string("ijklmnopqrst") + '\0';
    payload += std::string("mysql_native_password") + '\0';
    return packet(0, payload);
  }

  static bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
  }

  void serveOne() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (!waitReadable(listener_, deadline)) {
      return;
    }
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      return;
    }
    const std::string hello = greeting();
    ::send(conn, hello.data(), hello.size(), MSG_NOSIGNAL);
    // Built by appending: GCC 12 at -O3 wrongly reports overlapping copies
    // (-Wrestrict) in `"\xff" + std::string(...)`.
    std::string body(1, '\xff');
    body.append(littleEndian(1045, 2)).append("#28000Access denied (stand-in server)");
    const std::string denied = packet(2, body);
    char buffer[4096];
    while (waitReadable(conn, deadline)) {
      ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
      if (got <= 0) {
        break;
      }
      received_.append(buffer, static_cast<size_t>(got));
      ::send(conn, denied.data(), denied.size(), MSG_NOSIGNAL);
    }
    ::close(conn);
  }

  int listener_ = -1;
  unsigned int port_ = 0;
  std::thread thread_;
  std::string received_;
};

// Whether the session on `conn` is encrypted, as the server sees it.
bool serverSeesTls(Connection& conn) {
  auto [cipher, err] = conn.queryText(
      "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
      "WHERE VARIABLE_NAME = 'SSL_CIPHER'");
  EXPECT_FALSE(err) << err->message;
  return cipher && !cipher->empty();
}

TEST(TlsTest, ModesThatRequireTlsSendNoLoginToAServerWithoutIt) {
  // A CA file for the tls-ca cases: the stand-in never gets as far as TLS.
  test::TempDir dir;
  std::string log;
  ASSERT_EQ(test::runTestDbScript("tls-files", dir.path(), log), 0) << log;
  const std::string ca = dir.file("tls/ca.pem");

  struct Case {
    std::string params;
    bool loginSent;
  };
  const Case kCases[] = {
      // Controls: these modes log in, so the stand-in does see a login.
      {"tls=false", true},
      {"tls=preferred", true},
      // TLS required, with the system's CAs or a CA file.
      {"tls=true", false},
      {"tls-ca=" + ca, false},
      {"tls=true&tls-ca=" + ca, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.params);
    NoTlsStandIn standIn;
    ASSERT_NE(standIn.port(), 0u);
    auto [address, addressErr] = parseDbAddress("tcp(127.0.0.1:" + std::to_string(standIn.port()) +
                                                ")/x?timeout=10s&" + c.params);
    ASSERT_FALSE(addressErr) << addressErr->message;

    auto [conn, err] = Connection::open(address, std::string(kLoginMarker), "secret");
    EXPECT_TRUE(err) << "the stand-in server lets nobody in";
    const std::string& received = standIn.received();
    if (c.loginSent) {
      EXPECT_NE(received.find(kLoginMarker), std::string::npos);
    } else {
      EXPECT_EQ(received.size(), 0u) << "the client sent something before TLS";
      EXPECT_TRUE(err && err->message.find("SSL") != std::string::npos)
          << (err ? err->message : "no error");
    }
  }
}

TEST(TlsTest, AgainstTheTestServerWithoutTls) {
  const test::TestServer& server = test::testServer();
  ASSERT_TRUE(server.found) << server.why;
  {
    Connection admin = test::connectTo("");
    ASSERT_TRUE(admin.isOpen());
    auto [haveSsl, err] = admin.queryText("SELECT @@have_ssl");
    ASSERT_FALSE(err) << err->message;
    ASSERT_NE(haveSsl.value_or(""), "YES") << "this test needs the test server without TLS";
  }
  struct Case {
    std::string params;
    bool connects;
  };
  const Case kCases[] = {
      {"tls=false", true},
      {"tls=preferred", true},
      {"tls=true", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.params);
    auto [address, addressErr] =
        parseDbAddress("tcp(" + server.host + ":" + std::to_string(server.port) + ")/?" + c.params);
    ASSERT_FALSE(addressErr) << addressErr->message;
    auto [conn, err] = Connection::open(address, server.user, server.password);
    if (!c.connects) {
      EXPECT_TRUE(err && err->message.find("SSL is required") != std::string::npos)
          << (err ? err->message : "connected");
      continue;
    }
    if (err) {
      ADD_FAILURE() << err->message;
      continue;
    }
    EXPECT_FALSE(serverSeesTls(conn));
  }
}

TEST(TlsTest, AgainstAServerWithTls) {
  test::OwnServer own("start-tls");
  ASSERT_TRUE(own.ok());
  const test::TestServer& server = own.server();
  const std::string ca = own.env("KAVREL_TEST_DB_TLS_CA");
  const std::string otherCa = own.env("KAVREL_TEST_DB_TLS_OTHER_CA");
  ASSERT_FALSE(ca.empty());
  ASSERT_FALSE(otherCa.empty());

  struct Case {
    std::string host;
    std::string params;
    bool connects;
    bool encrypted;
  };
  const Case kCases[] = {
      {"127.0.0.1", "tls=true&tls-ca=" + ca, true, true},
      {"127.0.0.1", "tls-ca=" + ca, true, true},
      {"127.0.0.1", "tls=preferred", true, true},
      // Control: the check below does see a plain session.
      {"127.0.0.1", "tls=false", true, false},
      // The test CA is not among the system's CAs.
      {"127.0.0.1", "tls=true", false, false},
      {"127.0.0.1", "tls=true&tls-ca=" + otherCa, false, false},
      // The certificate names 127.0.0.1, not localhost.
      {"localhost", "tls=true&tls-ca=" + ca, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host + " " + c.params);
    auto [address, addressErr] =
        parseDbAddress("tcp(" + c.host + ":" + std::to_string(server.port) + ")/?" + c.params);
    ASSERT_FALSE(addressErr) << addressErr->message;
    auto [conn, err] = Connection::open(address, server.user, server.password);
    if (!c.connects) {
      EXPECT_TRUE(err && err->message.find("certificate") != std::string::npos)
          << (err ? err->message : "connected");
      continue;
    }
    if (err) {
      ADD_FAILURE() << err->message;
      continue;
    }
    EXPECT_EQ(serverSeesTls(conn), c.encrypted);
  }
}

}  // namespace
}  // namespace kavrel
