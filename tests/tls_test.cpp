// TLS on the connection: what each tls mode does against a server that offers
// no TLS (a real one, and a stand-in that records whether a login reaches it)
// and against a private server of the test's own that offers TLS with a
// certificate signed by a CA made for the test.
#include "server/tls.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "server/db.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

// The user name every login to the stand-in server carries: finding it in
// what the server received means that the login packet went out.
constexpr std::string_view kLoginMarker = "kavrel_login_marker";

// A stand-in server on 127.0.0.1 for one connection: it greets like a
// MariaDB server that does not offer TLS, answers every packet it receives
// with "access denied", and keeps all it received.
class NoTlsStandIn {
 public:
  NoTlsStandIn()
      : server_(test::serverGreeting("5.5.5-10.11.0-MariaDB", "abcdefghijklmnopqrst",
                                     "mysql_native_password"),
                [](std::uint8_t sequence, const std::string&) {
                  std::string body(1, '\xff');
                  body.append(test::littleEndian(1045, 2))
                      .append("#28000Access denied (stand-in server)");
                  return test::protocolPacket(static_cast<std::uint8_t>(sequence + 1), body);
                }) {}

  unsigned int port() const { return server_.port(); }

  /// Everything the client sent, once it has closed the connection (or
  /// ten seconds have passed).
  const std::string& received() { return server_.received(); }

 private:
  test::StandInServer server_;
};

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
    EXPECT_FALSE(test::serverSeesTls(conn));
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
    EXPECT_EQ(test::serverSeesTls(conn), c.encrypted);
  }
}

}  // namespace
}  // namespace kavrel
