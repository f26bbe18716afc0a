// Reading the address part of a data source name.
#include "address.h"

#include <gtest/gtest.h>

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
      {"(h)/s?tls=skip-verify&timeout=1500ms", false, "h", 3306, "s", TlsMode::kSkipVerify, 2},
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
      {"(h)/x?tls=yes", "tls must be false, true, skip-verify or preferred, not \"yes\""},
      {"(h)/x?timeout=5", "timeout must be a whole number followed by ms, s, m or h, not \"5\""},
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

}  // namespace
}  // namespace kavrel
