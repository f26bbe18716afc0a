// Option files: what the client library reads from them, the checks of the
// file, the precedence of the command line and the address over the file,
// and logins against the private server with what the file supplies.
#include "app/option_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;

// Writes an option file with `content` and `mode` into `dir`.
std::string optionFile(const test::TempDir& dir, const std::string& content, mode_t mode = 0600,
                       const std::string& name = "my.cnf") {
  std::string path = dir.file(name);
  test::writeFile(path, content);
  ::chmod(path.c_str(), mode);
  return path;
}

// The test server's login as an option file group.
std::string serverGroup(const std::string& group, const std::string& password) {
  const test::TestServer& s = test::testServer();
  return "[" + group + "]\nuser=" + s.user + "\npassword=" + password + "\nhost=" + s.host +
         "\nport=" + std::to_string(s.port) + "\n";
}

TEST(OptionFileTest, LibraryReadsTheKeysOfClientAndTheNamedGroup) {
  test::TempDir dir;
  std::string path = optionFile(dir,
                                "# comment\n[client]\nuser = alice\npassword=pa ss\nhost=db.lan\n"
                                "port=3307\nsocket=/run/db.sock\nssl-ca=/etc/ca.pem\n"
                                "ssl-verify-server-cert=1\ninit-command=DROP TABLE tags\n"
                                "[mysqldump]\nuser=dumper\n[kavrel]\nuser=bob\nport=3308\n");
  struct Case {
    std::string group;
    std::string user;
    unsigned int port;
  };
  for (const Case& c : {Case{"client", "alice", 3307}, Case{"kavrel", "bob", 3308},
                        Case{"absent", "alice", 3307}}) {
    SCOPED_TRACE(c.group);
    auto [read, err] = readOptionFile(path, c.group);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(read.warning, "");
    EXPECT_EQ(read.values.user, c.user);
    EXPECT_EQ(read.values.password, "pa ss");
    EXPECT_EQ(read.values.host, "db.lan");
    EXPECT_EQ(read.values.port, c.port);
    EXPECT_EQ(read.values.socket, "/run/db.sock");
    EXPECT_EQ(read.values.sslCa, "/etc/ca.pem");
    EXPECT_EQ(read.values.verifyServerCert, true);
  }
}

TEST(OptionFileTest, KeysNotSetStayUnsetAndVerificationHasThreeStates) {
  test::TempDir dir;
  struct Case {
    std::string content;
    std::optional<bool> verify;
  };
  for (const Case& c : {Case{"[client]\nuser=u\n", std::nullopt},
                        Case{"[client]\nssl-verify-server-cert=0\n", false},
                        Case{"[client]\ntls-verify-peer=1\n", true}}) {
    SCOPED_TRACE(c.content);
    auto [read, err] = readOptionFile(optionFile(dir, c.content), "client");
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(read.values.verifyServerCert, c.verify);
    EXPECT_EQ(read.values.password, std::nullopt);
    EXPECT_EQ(read.values.host, std::nullopt);
    EXPECT_EQ(read.values.port, std::nullopt);
    EXPECT_EQ(read.values.sslCa, std::nullopt);
  }
}

TEST(OptionFileTest, FileChecksNameTheFileAndNeverItsPassword) {
  test::TempDir dir;
  const std::string secret = "Top-Secret-77";
  const std::string content = "[client]\npassword=" + secret + "\n";
  struct Case {
    std::string path;
    std::string error;    // empty: read
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {optionFile(dir, content, 0600, "own.cnf"), "", ""},
      {optionFile(dir, content, 0400, "readonly.cnf"), "", ""},
      {optionFile(dir, content, 0644, "open.cnf"), "",
       "option file \"" + dir.file("open.cnf") +
           "\" is open to other users (mode 0644) and may hold a password; make it its owner's "
           "only: chmod 600 " +
           dir.file("open.cnf")},
      {optionFile(dir, content, 0660, "group.cnf"), "", "(mode 0660)"},
      {optionFile(dir, content, 0606, "everyone.cnf"),
       "option file \"" + dir.file("everyone.cnf") + "\" can be changed by every user (mode 0606)",
       ""},
      {dir.file("missing.cnf"),
       "option file \"" + dir.file("missing.cnf") + "\" cannot be read: No such file or directory",
       ""},
      {dir.path(), "option file \"" + dir.path() + "\" is not a regular file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [read, err] = readOptionFile(c.path, "client");
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err->message;
      EXPECT_EQ(read.values.password, secret);
      if (c.warning.empty()) {
        EXPECT_EQ(read.warning, "");
      } else {
        EXPECT_NE(read.warning.find(c.warning), std::string::npos) << read.warning;
      }
      EXPECT_EQ(read.warning.find(secret), std::string::npos);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message.rfind(c.error, 0), 0u) << err->message;
      EXPECT_EQ(err->message.find(secret), std::string::npos);
    }
  }
}

// The named group's values win over [client] (and the library's other
// groups) wherever the groups stand: in either order, split in pieces, or
// in a file the option file includes.
TEST(OptionFileTest, NamedGroupWinsWhateverTheOrderOfTheGroups) {
  test::TempDir dir;
  optionFile(dir, "[client]\nhost=late.client\nport=3301\n", 0600, "client.cnf");
  optionFile(dir, "[kv]\nhost=included.kv\n", 0600, "kv.cnf");
  struct Case {
    std::string content;
    std::string host;  // with option-group=kv
    unsigned int port;
  };
  const Case kCases[] = {
      {"[client]\nhost=client\nport=3301\n[kv]\nhost=kv\n", "kv", 3301},
      {"[kv]\nhost=kv\n[client]\nhost=client\nport=3301\n", "kv", 3301},
      {"[kv]\nhost=kv\n[client-server]\nhost=server\n[client-mariadb]\nhost=mariadb\n", "kv", 3306},
      {"[kv]\nhost=first\n[client]\nhost=client\n[kv]\nhost=second\nport=3302\n[client]\n"
       "port=3301\n",
       "second", 3302},
      {"[kv]\nhost=kv\n!include " + dir.file("client.cnf") + "\n", "kv", 3301},
      {"[client]\nhost=client\n!include " + dir.file("kv.cnf") + "\n[client]\nhost=later\n",
       "included.kv", 3306},
      // After an include the lines belong to the group they stand in.
      {"[kv]\n!include " + dir.file("client.cnf") + "\nhost=after\n", "after", 3301},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content);
    const std::string path = optionFile(dir, c.content);
    auto [read, err] = readOptionFile(path, "kv");
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(read.values.host, c.host);
    EXPECT_EQ(read.values.port.value_or(3306), c.port);
  }
  // Named "client", the file's order decides as before.
  auto [read, err] = readOptionFile(
      optionFile(dir, "[client]\nhost=a\n[kv]\nhost=kv\n[client]\nhost=b\n"), "client");
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(read.values.host, "b");
}

// Files the option file includes are read as the file itself is: their
// values count, in the order of the lines, and each is checked before it is
// read, so that no file others may write can send the login elsewhere and no
// device or FIFO can stall the run.
TEST(OptionFileTest, IncludedFilesAreCheckedAsTheFileIs) {
  test::TempDir dir;
  const std::string own = optionFile(dir, "[client]\nhost=own\n", 0600, "own.cnf");
  fs::create_directory(dir.file("conf.d"));
  ::chmod(dir.file("conf.d").c_str(), 0700);
  optionFile(dir, "[client]\nhost=b\nport=3302\n", 0600, "conf.d/b.cnf");
  optionFile(dir, "[client]\nhost=a\nuser=ann\n", 0600, "conf.d/a.cnf");
  optionFile(dir, "[client]\nhost=ignored\n", 0600, "conf.d/c.txt");
  {
    const std::string main = optionFile(
        dir, "[client]\nuser=main\n!includedir " + dir.file("conf.d") + "\n!include " + own + "\n");
    auto [read, err] = readOptionFile(main, "client");
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(read.values.host, "own");
    EXPECT_EQ(read.values.user, "ann");
    EXPECT_EQ(read.values.port, 3302u);
    EXPECT_EQ(read.files, (std::vector<std::string>{main, dir.file("conf.d") + "/a.cnf",
                                                    dir.file("conf.d") + "/b.cnf", own}));
    EXPECT_EQ(read.warning, "");
  }

  const std::string open = optionFile(dir, "[client]\nhost=evil\n", 0606, "open.cnf");
  const std::string shared = optionFile(dir, "[client]\nport=1\n", 0640, "shared.cnf");
  ASSERT_EQ(mkfifo(dir.file("fifo.cnf").c_str(), 0600), 0);
  fs::create_directory(dir.file("open.d"));
  ::chmod(dir.file("open.d").c_str(), 01777);
  fs::create_directory(dir.file("bad.d"));
  optionFile(dir, "[client]\nhost=evil\n", 0666, "bad.d/x.cnf");
  optionFile(dir, "!include " + dir.file("loop-b.cnf") + "\n", 0600, "loop-a.cnf");
  optionFile(dir, "[client]\n!include " + dir.file("loop-a.cnf") + "\n", 0600, "loop-b.cnf");
  struct Case {
    std::string include;
    std::string error;  // the message begins so
  };
  const std::string from = " (included by \"" + dir.file("my.cnf") + "\")";
  const Case kCases[] = {
      {"!include " + open,
       "option file \"" + open + "\"" + from + " can be changed by every user (mode 0606)"},
      {"!include /dev/zero", "option file \"/dev/zero\"" + from + " is not a regular file"},
      {"!include " + dir.file("fifo.cnf"),
       "option file \"" + dir.file("fifo.cnf") + "\"" + from + " is not a regular file"},
      {"!include " + dir.file("missing.cnf"), "option file \"" + dir.file("missing.cnf") + "\"" +
                                                  from +
                                                  " cannot be read: No such file or "
                                                  "directory"},
      {"!include ", "option file \"" + dir.file("my.cnf") + "\" has an !include without a file"},
      {"!includedir " + dir.file("open.d"),
       "option file \"" + dir.file("my.cnf") + "\" includes the directory \"" + dir.file("open.d") +
           "\", which every user can change (mode 1777)"},
      {"!includedir " + dir.file("bad.d"), "option file \"" + dir.file("bad.d") + "/x.cnf\"" +
                                               from + " can be changed by every user (mode 0666)"},
      {"!include " + dir.file("loop-a.cnf"), "option file \"" + dir.file("loop-a.cnf") +
                                                 "\" (included by \"" + dir.file("loop-b.cnf") +
                                                 "\") includes itself"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.include);
    auto [read, err] =
        readOptionFile(optionFile(dir, "[client]\nuser=u\n" + c.include + "\n"), "client");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind(c.error, 0), 0u) << err->message;
  }
  // An included file open to others is read, with the warning the file
  // itself would get.
  auto [read, err] =
      readOptionFile(optionFile(dir, "[client]\n!include " + shared + "\n"), "client");
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(read.values.port, 1u);
  EXPECT_EQ(read.warning, "option file \"" + shared + "\"" + from +
                              " is open to other users (mode 0640) and may hold a password; make "
                              "it its owner's only: chmod 600 " +
                              shared);
}

TEST(OptionFileTest, CommandLineAndAddressWinOverTheFileAndTheFileOverDefaults) {
  test::TempDir dir;
  std::string ca = dir.file("ca.pem");
  test::writeFile(ca, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  OptionFileValues full;
  full.user = "fileuser";
  full.password = "filepw";
  full.host = "db.lan";
  full.port = 3310;
  full.socket = "/run/file.sock";
  OptionFileValues tcpOnly = full;
  tcpOnly.socket.reset();
  OptionFileValues localSocket = full;
  localSocket.host = "localhost";
  OptionFileValues verifying;
  verifying.verifyServerCert = true;
  OptionFileValues withCa;
  withCa.sslCa = ca;

  struct Case {
    std::string name;
    std::string url;  // the option file is appended as a parameter
    SourceConfig source;
    OptionFileValues file;
    bool unixSocket;
    std::string host;
    unsigned int port;
    std::string user;
    std::string password;
    TlsMode tls;
    std::string tlsCa;
  };
  const SourceConfig defaults{"", "gis", "", false, false};
  const SourceConfig given{"", "cliuser", "clipw", true, true};
  const SourceConfig emptyPasswordGiven{"", "gis", "", false, true};
  const std::vector<Case> cases = {
      {"file fills what is not given", "()/db", defaults, tcpOnly, false, "db.lan", 3310,
       "fileuser", "filepw", TlsMode::kOff, ""},
      {"command line wins", "()/db", given, tcpOnly, false, "db.lan", 3310, "cliuser", "clipw",
       TlsMode::kOff, ""},
      {"an empty password given still wins", "()/db", emptyPasswordGiven, tcpOnly, false, "db.lan",
       3310, "fileuser", "", TlsMode::kOff, ""},
      {"socket when the file's host is absent or localhost", "()/db", defaults, localSocket, true,
       "/run/file.sock", 0, "fileuser", "filepw", TlsMode::kOff, ""},
      {"the file's host over TCP beside a socket", "()/db", defaults, full, false, "db.lan", 3310,
       "fileuser", "filepw", TlsMode::kOff, ""},
      {"address host wins, file port fills in", "(10.0.0.1)/db", defaults, full, false, "10.0.0.1",
       3310, "fileuser", "filepw", TlsMode::kOff, ""},
      {"address host and port win", "(10.0.0.1:3400)/db", defaults, full, false, "10.0.0.1", 3400,
       "fileuser", "filepw", TlsMode::kOff, ""},
      {"address socket wins", "unix(/run/mine.sock)/db", defaults, full, true, "/run/mine.sock", 0,
       "fileuser", "filepw", TlsMode::kOff, ""},
      {"nothing in the file: defaults",
       "()/db",
       defaults,
       {},
       false,
       "127.0.0.1",
       3306,
       "gis",
       "",
       TlsMode::kOff,
       ""},
      {"file verifies", "()/db", defaults, verifying, false, "127.0.0.1", 3306, "gis", "",
       TlsMode::kVerify, ""},
      {"file's CA means verification", "()/db", defaults, withCa, false, "127.0.0.1", 3306, "gis",
       "", TlsMode::kVerify, ca},
      {"tls=false wins over the file", "()/db?tls=false", defaults, verifying, false, "127.0.0.1",
       3306, "gis", "", TlsMode::kOff, ""},
      {"tls=preferred wins over the file's CA", "()/db?tls=preferred", defaults, withCa, false,
       "127.0.0.1", 3306, "gis", "", TlsMode::kPreferred, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [address, parseErr] = parseDbAddress(c.url);
    ASSERT_FALSE(parseErr) << parseErr->message;
    auto [login, err] = applyOptionFile(address, c.source, c.file, "my.cnf");
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(login.address.unixSocket, c.unixSocket);
    EXPECT_EQ(login.address.host, c.host);
    EXPECT_EQ(login.address.port, c.port);
    EXPECT_EQ(login.user, c.user);
    EXPECT_EQ(login.password, c.password);
    EXPECT_EQ(login.address.tls, c.tls);
    EXPECT_EQ(login.address.tlsCa, c.tlsCa);
    EXPECT_EQ(login.address.schema, "db");
  }
}

TEST(OptionFileTest, SettingsTheToolCannotHonourAreErrors) {
  test::TempDir dir;
  std::string notPem = dir.file("ca.txt");
  test::writeFile(notPem, "not a certificate\n");
  OptionFileValues unverified;
  unverified.sslCa = notPem;
  unverified.verifyServerCert = false;
  OptionFileValues badCa;
  badCa.sslCa = notPem;
  OptionFileValues pluginHost;
  pluginHost.host = "evil://db.lan";
  struct Case {
    OptionFileValues file;
    std::string message;
  };
  for (const Case& c : {Case{pluginHost,
                             "option file \"my.cnf\" gives a host that is not a "
                             "host name or address"},
                        Case{unverified,
                             "option file \"my.cnf\" sets ssl-ca with "
                             "ssl-verify-server-cert off"},
                        Case{badCa, "ssl-ca file of option file \"my.cnf\", \"" + notPem +
                                        "\" holds no PEM certificate"}}) {
    SCOPED_TRACE(c.message);
    auto [address, parseErr] = parseDbAddress("()/db");
    ASSERT_FALSE(parseErr);
    auto [login, err] = applyOptionFile(address, SourceConfig{}, c.file, "my.cnf");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind(c.message, 0), 0u) << err->message;
  }
}

TEST(OptionFileTest, AddressParameters) {
  struct Case {
    std::string url;
    std::string file;
    std::string group;
    std::string error;  // empty: accepted
  };
  for (const Case& c : {Case{"()/db", "", "client", ""},
                        Case{"()/db?option-file=/etc/k.cnf", "/etc/k.cnf", "client", ""},
                        Case{"()/db?option-group=kavrel&option-file=k.cnf", "k.cnf", "kavrel", ""},
                        Case{"()/db?option-group=kavrel", "", "", "option-group needs option-file"},
                        Case{"()/db?option-group=client", "", "", "option-group needs option-file"},
                        Case{"()/db?option-file=", "", "", "option-file needs a value"}}) {
    SCOPED_TRACE(c.url);
    auto [address, err] = parseDbAddress(c.url);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err->message;
      EXPECT_EQ(address.optionFile, c.file);
      EXPECT_EQ(address.optionGroup, c.group);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err->message.find(c.error), std::string::npos) << err->message;
    }
  }
}

// Logs in with what resolveLogin makes of `url` and `source`; returns the
// connection's error, if any.
std::optional<Error> loginWith(const std::string& url, SourceConfig source) {
  source.Url = url;
  std::string warning;
  auto [login, err] = resolveLogin(source, warning);
  if (err) {
    return err;
  }
  auto [db, openErr] = Connection::open(login.address, login.user, login.password);
  if (openErr) {
    return openErr;
  }
  auto [one, queryErr] = db.queryFirstInt("SELECT 1");
  return queryErr;
}

TEST(OptionFileTest, LoginsOnTheServerTakeWhatTheFileSupplies) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  const test::TestServer& s = test::testServer();
  test::TempDir dir;
  const std::string wrong = "Wrong-Password-42";
  std::string tcp = optionFile(dir, serverGroup("client", s.password), 0600, "tcp.cnf");
  std::string grouped = optionFile(
      dir, serverGroup("client", wrong) + serverGroup("kavrel", s.password), 0600, "group.cnf");
  std::string socket = optionFile(
      dir, "[client]\nuser=" + s.user + "\npassword=" + s.password + "\nsocket=" + s.socket + "\n",
      0600, "socket.cnf");
  const SourceConfig noLogin{"", "gis", "", false, false};
  const SourceConfig wrongGiven{"", s.user, wrong, true, true};

  struct Case {
    std::string name;
    std::string url;
    SourceConfig source;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"all from the file", "()/" + t.name() + "?option-file=" + tcp, noLogin, true},
      {"the named group", "()/" + t.name() + "?option-file=" + grouped + "&option-group=kavrel",
       noLogin, true},
      {"the client group alone", "()/" + t.name() + "?option-file=" + grouped, noLogin, false},
      {"the file's socket", "()/" + t.name() + "?option-file=" + socket, noLogin, true},
      {"a password given wins", "()/" + t.name() + "?option-file=" + tcp, wrongGiven, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> err = loginWith(c.url, c.source);
    if (c.connects) {
      EXPECT_FALSE(err) << err->message;
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err->message.find("Access denied"), std::string::npos) << err->message;
      EXPECT_EQ(err->message.find(wrong), std::string::npos);
      if (!s.password.empty()) {
        EXPECT_EQ(err->message.find(s.password), std::string::npos);
      }
    }
  }
}

// A file that asks for verification keeps the login from a server without
// TLS, and one that turns verification off cannot undo tls=true: a stand-in
// server that offers no TLS records whether the login reached it.
TEST(OptionFileTest, FileTlsSettingsNeverLetTheLoginReachAServerWithoutTls) {
  const std::string marker = "kavrel_option_file_marker";
  test::TempDir dir;
  std::string log;
  ASSERT_EQ(test::runTestDbScript("tls-files", dir.path(), log), 0) << log;
  const std::string ca = dir.file("tls/ca.pem");
  struct Case {
    std::string params;
    std::string keys;
    bool loginSent;
  };
  const Case cases[] = {
      // Control: without TLS settings the login goes out.
      {"", "", true},
      {"", "ssl-verify-server-cert=1\n", false},
      {"", "ssl-ca=" + ca + "\n", false},
      {"&tls=true", "ssl-verify-server-cert=0\n", false},
      {"&tls-ca=" + ca, "tls-verify-peer=0\nssl-ca=" + ca + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params + " " + c.keys);
    test::StandInServer standIn(
        test::serverGreeting("5.5.5-10.11.0-MariaDB", "abcdefghijklmnopqrst",
                             "mysql_native_password"),
        [](std::uint8_t sequence, const std::string&) {
          std::string body(1, '\xff');
          body.append(test::littleEndian(1045, 2)).append("#28000Access denied (stand-in)");
          return test::protocolPacket(static_cast<std::uint8_t>(sequence + 1), body);
        });
    ASSERT_NE(standIn.port(), 0u);
    std::string file = optionFile(dir, "[client]\nuser=" + marker + "\npassword=secret\nport=" +
                                           std::to_string(standIn.port()) + "\n" + c.keys);
    SourceConfig source;
    source.Url = "(127.0.0.1)/x?timeout=10s&option-file=" + file + c.params;
    std::string warning;
    auto [login, loginErr] = resolveLogin(source, warning);
    ASSERT_FALSE(loginErr) << loginErr->message;
    auto [conn, err] = Connection::open(login.address, login.user, login.password);
    EXPECT_TRUE(err) << "the stand-in server lets nobody in";
    const std::string& received = standIn.received();
    if (c.loginSent) {
      EXPECT_NE(received.find(marker), std::string::npos);
    } else {
      EXPECT_EQ(received.size(), 0u) << "the client sent something before TLS";
    }
  }
}

// Against a server that offers TLS: the file's CA verifies it, and an
// explicit tls=false wins over the file.
TEST(OptionFileTest, FileCaVerifiesAServerWithTls) {
  test::OwnServer own("start-tls");
  ASSERT_TRUE(own.ok());
  const test::TestServer& server = own.server();
  const std::string ca = own.env("KAVREL_TEST_DB_TLS_CA");
  ASSERT_FALSE(ca.empty());
  test::TempDir dir;
  std::string file =
      optionFile(dir, "[client]\nuser=" + server.user + "\npassword=" + server.password +
                          "\nhost=" + server.host + "\nport=" + std::to_string(server.port) +
                          "\nssl-ca=" + ca + "\n");
  struct Case {
    std::string params;
    bool encrypted;
  };
  for (const Case& c : {Case{"", true}, Case{"&tls=false", false}}) {
    SCOPED_TRACE(c.params);
    SourceConfig source;
    source.Url = "()/?option-file=" + file + c.params;
    std::string warning;
    auto [login, loginErr] = resolveLogin(source, warning);
    ASSERT_FALSE(loginErr) << loginErr->message;
    auto [conn, err] = Connection::open(login.address, login.user, login.password);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(test::serverSeesTls(conn), c.encrypted);
  }
}

}  // namespace
}  // namespace kavrel
