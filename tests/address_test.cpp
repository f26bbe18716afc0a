// Reading the address part of a data source name.
#include "server/address.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace kavrel {
namespace {

TEST(AddressTest, Table) {
  struct Case {
    std::string in;
    bool unixSocket;
    std::string host;
    unsigned int port;
    std::string schema;
    TlsMode tls;
    unsigned int timeout;
  };
  const Case kCases[] = {
      {"(127.0.0.1:3306)/vum", false, "127.0.0.1", 3306, "vum", TlsMode::kOff, 0},
      {"()/vum", false, "127.0.0.1", 3306, "vum", TlsMode::kOff, 0},
      {"/vum", false, "127.0.0.1", 3306, "vum", TlsMode::kOff, 0},
      {"tcp(db.example)/x", false, "db.example", 3306, "x", TlsMode::kOff, 0},
      {"tcp(db.example:3307)/", false, "db.example", 3307, "", TlsMode::kOff, 0},
      {"([::1]:3310)/x", false, "::1", 3310, "x", TlsMode::kOff, 0},
      {"([fe80::1])/x", false, "fe80::1", 3306, "x", TlsMode::kOff, 0},
      {"unix(/run/mysqld/mysqld.sock)/vum", true, "/run/mysqld/mysqld.sock", 0, "vum",
       TlsMode::kOff, 0},
      {"(h:1)/s?tls=true&timeout=5s", false, "h", 1, "s", TlsMode::kVerify, 5},
      {"(h)/s?timeout=1500ms&tls=true", false, "h", 3306, "s", TlsMode::kVerify, 2},
      {"(h)/s?tls=preferred&timeout=2m&", false, "h", 3306, "s", TlsMode::kPreferred, 120},
      {"(h)/s?tls=false", false, "h", 3306, "s", TlsMode::kOff, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto [a, err] = parseDbAddress(c.in);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(a.unixSocket, c.unixSocket);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.schema, c.schema);
    EXPECT_EQ(a.tls, c.tls);
    EXPECT_EQ(a.connectTimeoutSeconds, c.timeout);
  }
}

TEST(AddressTest, Errors) {
  struct Case {
    std::string in;
    std::string why;
  };
  const Case kCases[] = {
      {"localhost/vum", "the address must stand in parentheses, as in (host:port)/schema"},
      {"(127.0.0.1:3306)", "missing \"/\" before the schema name"},
      {"(127.0.0.1:3306", "missing \")\" after the address"},
      {"", "missing \"/\" before the schema name"},
      {"udp(h)/x", "unknown network \"udp\" (use tcp or unix)"},
      {"unix()/x", "a unix address needs the socket's path"},
      {"(h:0)/x", "port \"0\" is not a number from 1 to 65535"},
      {"(h:65536)/x", "port \"65536\" is not a number from 1 to 65535"},
      {"(h:)/x", "port \"\" is not a number from 1 to 65535"},
      {"(h:3306x)/x", "port \"3306x\" is not a number from 1 to 65535"},
      {"(:3306)/x", "missing host before the port"},
      {"(::1)/x", "an IPv6 host must be written in brackets"},
      {"([::1)/x", "missing \"]\" after an IPv6 host"},
      {"(h)/x?tls=yes", "tls must be false, true or preferred, not \"yes\""},
      {"(h)/x?tls=skip-verify",
       "tls=skip-verify cannot be honoured: the client library refuses a server without TLS "
       "only while it verifies the server's certificate, so the login could go out unencrypted; "
       "use tls=true, with tls-ca=FILE when a private CA signed the server's certificate"},
      {"(h)/x?tls-ca=", "tls-ca needs the path of a CA certificate file"},
      {"(h)/x?timeout=5", "timeout must be a whole number followed by ms, s, m or h, not \"5\""},
      // Over a day, also where the number alone would not be.
      {"(h)/x?timeout=25h",
       "timeout must be a whole number followed by ms, s, m or h, not \"25h\""},
      {"(h)/x?timeout=86400000h",
       "timeout must be a whole number followed by ms, s, m or h, not \"86400000h\""},
      {"(h)/x?charset=latin1", "unsupported client parameter \"charset\""},
      {"(h)/x?parseTime=true", "unsupported client parameter \"parseTime\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto [a, err] = parseDbAddress(c.in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "invalid database address \"" + c.in + "\": " + c.why);
  }
}

// The session's time limits: the defaults suit a batch run, each can be set,
// and a read limit that would cut a lock wait short is refused.
TEST(AddressTest, SessionLimits) {
  struct Case {
    std::string params;
    unsigned int read, write, lockWait, idle;
    unsigned int lease = 600;
  };
  const Case kCases[] = {
      {"", 300, 60, 60, 600},
      {"read-timeout=10m&write-timeout=30s&lock-wait-timeout=2m&idle-timeout=1h", 600, 30, 120,
       3600},
      // Short values round up to whole seconds, never down to "no limit".
      {"write-timeout=1ms&idle-timeout=1500ms&lock-wait-timeout=1s&read-timeout=2s", 2, 1, 1, 2},
      {"run-lock-lease=90s", 300, 60, 60, 600, 90},
      {"run-lock-lease=1500ms", 300, 60, 60, 600, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.params);
    auto [a, err] = parseDbAddress("(h)/x?" + c.params);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(a.readTimeoutSeconds, c.read);
    EXPECT_EQ(a.writeTimeoutSeconds, c.write);
    EXPECT_EQ(a.lockWaitTimeoutSeconds, c.lockWait);
    EXPECT_EQ(a.idleTimeoutSeconds, c.idle);
    EXPECT_EQ(a.runLockLeaseSeconds, c.lease);
  }

  struct Refused {
    std::string params;
    std::string why;
  };
  const Refused kRefused[] = {
      {"read-timeout=0s",
       "read-timeout must be a whole number followed by ms, s, m or h, from 1ms to 24h, not "
       "\"0s\""},
      {"idle-timeout=5",
       "idle-timeout must be a whole number followed by ms, s, m or h, from 1ms "
       "to 24h, not \"5\""},
      {"write-timeout=25h",
       "write-timeout must be a whole number followed by ms, s, m or h, "
       "from 1ms to 24h, not \"25h\""},
      {"run-lock-lease=0m",
       "run-lock-lease must be a whole number followed by ms, s, m or h, from 1ms to 24h, not "
       "\"0m\""},
      {"read-timeout=1m",
       "read-timeout (60s) must be longer than lock-wait-timeout (60s), or a "
       "statement waiting for a lock would end as a lost connection"},
      {"lock-wait-timeout=10m",
       "read-timeout (300s) must be longer than lock-wait-timeout "
       "(600s), or a statement waiting for a lock would end as a lost "
       "connection"},
  };
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.params);
    const std::string in = "(h)/x?" + c.params;
    auto [a, err] = parseDbAddress(in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "invalid database address \"" + in + "\": " + c.why);
  }
}

TEST(AddressTest, ServerPublicKey) {
  test::TempDir dir;
  const std::string key = dir.file("key.pem");
  test::writeFile(key, "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n");
  const std::string rsaKey = dir.file("rsa.pem");
  test::writeFile(rsaKey, "-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----\n");
  const std::string cert = dir.file("cert.pem");
  test::writeFile(cert, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");

  for (const std::string& params : {"server-public-key=" + key, "server-public-key=" + rsaKey,
                                    "tls=true&server-public-key=" + key}) {
    SCOPED_TRACE(params);
    auto [a, err] = parseDbAddress("(h)/x?" + params);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(a.serverPublicKey, params.substr(params.find('=', params.find("server")) + 1));
  }

  struct Case {
    std::string params;
    std::string why;
  };
  const Case kCases[] = {
      {"server-public-key=",
       "server-public-key needs the path of the server's RSA public key file"},
      {"server-public-key=" + dir.file("missing.pem"),
       "server-public-key file \"" + dir.file("missing.pem") +
           "\" cannot be read: No such file or directory"},
      {"server-public-key=" + dir.path(),
       "server-public-key file \"" + dir.path() + "\" is not a regular file"},
      {"tls=preferred&server-public-key=" + key,
       "server-public-key cannot protect the password with tls=preferred: the client library "
       "then sends the password unencrypted to a server that offers no TLS; use "
       "server-public-key with tls=false, or tls=true"},
      // A certificate is not the key the client library reads.
      {"server-public-key=" + cert,
       "server-public-key file \"" + cert + "\" holds no PEM public key"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.params);
    const std::string in = "(h)/x?" + c.params;
    auto [a, err] = parseDbAddress(in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "invalid database address \"" + in + "\": " + c.why);
  }
}

TEST(AddressTest, TlsCa) {
  test::TempDir dir;
  const std::string ca = dir.file("ca.pem");
  test::writeFile(ca, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const std::string notPem = dir.file("ca.der");
  test::writeFile(notPem, std::string("\x30\x82\x01\x0a", 4));
  const std::string fifo = dir.file("ca.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // Accepted, in either order of the parameters.
  for (const std::string& params :
       {"tls-ca=" + ca, "tls=true&tls-ca=" + ca, "tls-ca=" + ca + "&tls=true"}) {
    SCOPED_TRACE(params);
    auto [a, err] = parseDbAddress("(h)/x?" + params);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(a.tls, TlsMode::kVerify);
    EXPECT_EQ(a.tlsCa, ca);
  }

  struct Case {
    std::string params;
    std::string why;
  };
  const Case kCases[] = {
      {"tls=false&tls-ca=" + ca,
       "tls-ca verifies the server's certificate and so needs tls=true (or no tls parameter), "
       "not tls=false"},
      {"tls-ca=" + ca + "&tls=preferred",
       "tls-ca verifies the server's certificate and so needs tls=true (or no tls parameter), "
       "not tls=preferred"},
      {"tls-ca=" + dir.file("missing.pem"),
       "tls-ca file \"" + dir.file("missing.pem") + "\" cannot be read: No such file or directory"},
      {"tls-ca=" + dir.path(), "tls-ca file \"" + dir.path() + "\" is not a regular file"},
      // A FIFO nobody writes to must not stall the reading.
      {"tls-ca=" + fifo, "tls-ca file \"" + fifo + "\" is not a regular file"},
      {"tls-ca=" + notPem, "tls-ca file \"" + notPem + "\" holds no PEM certificate"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.params);
    const std::string in = "(h)/x?" + c.params;
    auto [a, err] = parseDbAddress(in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "invalid database address \"" + in + "\": " + c.why);
  }
}

// An address that carries a user name and password by mistake is refused
// without the password showing anywhere in the message, whatever the
// password holds and wherever the mistake stands.
TEST(AddressTest, PasswordNeverShown) {
  struct Case {
    std::string in;
    std::string password;
  };
  const Case kCases[] = {
      {"gis:Qz7Kw9@tcp(db.example:3306)/vum", "Qz7Kw9"},
      {"gis:Qz@7:Kw@tcp(db.example:3306)/vum", "Qz@7:Kw"},
      {"gis:Qz7Kw9@(db.example:3306)/vum", "Qz7Kw9"},
      {"gis:Qz7Kw9@/vum", "Qz7Kw9"},
      {"gis:Qz7Kw9@unix(/run/mysqld/mysqld.sock)/vum", "Qz7Kw9"},
      {"gis:Qz7Kw9@udp(db.example)/vum", "Qz7Kw9"},
      {"tcp(gis:Qz7Kw9@db.example:3306)/vum", "Qz7Kw9"},
      {"(gis:Qz@7:Kw@db.example)/vum", "Qz@7:Kw"},
      {"gis:Qz(7)Kw@tcp(db.example)/vum", "Qz(7)Kw"},
      {"gis:Qz/7?Kw@tcp(db.example)/vum?tls=true", "Qz/7?Kw"},
      {"gis:Qz7&Kw=9@tcp(db.example)/vum?timeout=5", "Qz7&Kw=9"},
      {"gis:Qz7Kw9@tcp(db.example:0)/vum", "Qz7Kw9"},
      {"gis:Qz7Kw9@tcp(db.example)/vum?tls-ca=/etc/a@b/ca.pem", "Qz7Kw9"},
      {"mysql://gis:Qz7Kw9@db.example:3306/vum", "Qz7Kw9"},
      {"Qz7Kw9@tcp(db.example)/vum", "Qz7Kw9"},
      {":Qz7Kw9@tcp(db.example)/vum", "Qz7Kw9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto [a, err] = parseDbAddress(c.in);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find("xxxxx"), std::string::npos) << err->message;
    // No three characters of the password in a row, so no piece of it leaks.
    for (size_t i = 0; i + 3 <= c.password.size(); ++i) {
      EXPECT_EQ(err->message.find(c.password.substr(i, 3)), std::string::npos)
          << err->message << "\nshows " << c.password.substr(i, 3);
    }
  }

  // The common mistake gets the user kept and a pointer to where the
  // credentials belong.
  auto [a, err] = parseDbAddress("gis:Qz@7:Kw@tcp(db.example:3306)/vum");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "invalid database address \"gis:xxxxx@tcp(db.example:3306)/vum\": a user name or "
            "password does not belong in the address: give the user with -source-db-username "
            "and the password in MYSQL_PWD");
}

}  // namespace
}  // namespace kavrel
