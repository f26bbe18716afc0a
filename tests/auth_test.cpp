// What of the password reaches a server that asks for it. A stand-in on
// loopback greets like a MySQL 8 server (caching_sha2_password, no TLS) or
// switches the login to another method, asks for full authentication, hands
// out its own RSA public key when asked, and records every byte it
// receives: neither the password nor anything the stand-in can decrypt may
// arrive unless the user pinned the stand-in's own key. The MariaDB logins
// (mysql_native_password, ed25519) keep working against the real server.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/db.h"
#include "support/mysql_stand_in.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

constexpr std::string_view kPassword = "kavrel-stand-in-password";
// The stand-in's challenge (20 bytes), which the client mixes into what it
// encrypts.
constexpr std::string_view kScramble = "abcdefghijklmnopqrst";

// An RSA key pair made for the test.
class RsaKey {
 public:
  RsaKey() : key_(EVP_RSA_gen(2048), EVP_PKEY_free) {}

  bool ok() const { return key_ != nullptr; }

  /// The public key as PEM (SubjectPublicKeyInfo), as a server hands it out.
  std::string publicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  }

  /// `cipher` decrypted with RSA-OAEP, as the client library encrypts the
  /// password; nullopt when this key cannot decrypt it.
  std::optional<std::string> decrypt(std::string_view cipher) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
    size_t length = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &length, in, cipher.size()) <= 0) {
      return std::nullopt;
    }
    std::string plain(length, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length, in,
                         cipher.size()) <= 0) {
      return std::nullopt;
    }
    plain.resize(length);
    return plain;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

const RsaKey& standInKey() {
  static const RsaKey key;
  return key;
}

// The stand-in's refusal of the login, in answer to a packet of `sequence`.
std::string denied(std::uint8_t sequence) {
  std::string body(1, '\xff');
  body.append(test::littleEndian(1045, 2)).append("#28000Access denied (stand-in server)");
  return test::protocolPacket(static_cast<std::uint8_t>(sequence + 1), body);
}

// How the stand-in leads the login.
struct Script {
  std::string greetingMethod;  // the method the greeting names
  std::string switchTo;        // empty: no switch; else the method it switches to
};

// A stand-in server that greets like a MySQL 8 server naming
// `script.greetingMethod`, switches the login to `script.switchTo` when that
// is set, asks for full authentication under caching_sha2_password, hands
// out its own public key when asked, and refuses everything else.
class AuthStandIn {
 public:
  explicit AuthStandIn(const Script& script)
      : server_(
            test::serverGreeting("8.0.36", kScramble, script.greetingMethod),
            [script, switched = false](std::uint8_t sequence, const std::string& payload) mutable {
              return answer(script, switched, sequence, payload);
            }) {}

  unsigned int port() const { return server_.port(); }
  const std::vector<std::string>& received() { return server_.payloads(); }

 private:
  static std::string answer(const Script& script, bool& switched, std::uint8_t sequence,
                            const std::string& payload) {
    const auto next = static_cast<std::uint8_t>(sequence + 1);
    bool first = sequence == 1;
    if (first && !script.switchTo.empty()) {
      switched = true;
      std::string body(1, '\xfe');
      body.append(script.switchTo).append(1, '\0').append(kScramble).append(1, '\0');
      return test::protocolPacket(next, body);
    }
    if (payload == "\x02") {
      // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "x" + s.
      std::string key(1, '\x01');
      key += standInKey().publicPem();
      return test::protocolPacket(next, key);
    }
    const std::string& method = switched ? script.switchTo : script.greetingMethod;
    bool answersChallenge = first || (switched && sequence == 3);
    if (answersChallenge && method == "caching_sha2_password") {
      return test::protocolPacket(next, "\x01\x04");  // perform full authentication
    }
    return denied(sequence);
  }

  test::StandInServer server_;
};

// The password the stand-in can read from what it received: in clear, or
// decrypted with its key (the client encrypts the password, NUL-terminated
// and mixed with the challenge). Empty when none.
std::string passwordRead(const std::vector<std::string>& payloads) {
  for (const std::string& payload : payloads) {
    if (payload.find(kPassword) != std::string::npos) {
      return "in clear";
    }
    if (auto plain = standInKey().decrypt(payload)) {
      for (size_t i = 0; i < plain->size(); ++i) {
        (*plain)[i] = static_cast<char>((*plain)[i] ^ kScramble[i % kScramble.size()]);
      }
      return "decrypted: " + *plain;
    }
  }
  return "";
}

TEST(AuthTest, NoPasswordReachesAStandInUnlessItsKeyIsPinned) {
  ASSERT_TRUE(standInKey().ok());
  test::TempDir dir;
  const std::string standInPem = dir.file("stand-in.pem");
  test::writeFile(standInPem, standInKey().publicPem());
  const RsaKey otherKey;
  ASSERT_TRUE(otherKey.ok());
  const std::string otherPem = dir.file("other.pem");
  test::writeFile(otherPem, otherKey.publicPem());

  // A MySQL 8 server with a caching_sha2_password account. Without a pinned
  // key the client starts as mysql_native_password, and the server switches
  // to the account's method; with one it starts as the greeting says.
  const Script kCachingSha2{"caching_sha2_password", "caching_sha2_password"};
  const Script kCachingSha2NoSwitch{"caching_sha2_password", ""};
  const std::string kRefusal =
      "for another account use tls=true (with tls-ca=FILE for a private CA), or for a "
      "caching_sha2_password or sha256_password account, server-public-key=FILE";
  struct Case {
    Script script;
    std::string params;
    std::string read;   // what the stand-in reads of the password
    std::string error;  // a piece of the client's message
  };
  const std::string decrypted = "decrypted: " + std::string(kPassword) + '\0';
  const Case kCases[] = {
      {kCachingSha2, "tls=false", "", kRefusal},
      {kCachingSha2, "tls=preferred", "", kRefusal},
      // Verified TLS is refused before anything is sent.
      {kCachingSha2, "tls=true", "", "SSL"},
      // A pinned key that is not the stand-in's: the password arrives
      // encrypted for the real server only.
      {kCachingSha2NoSwitch, "server-public-key=" + otherPem, "",
       "Access denied (stand-in server)"},
      // Control: with its own key pinned the stand-in does read it.
      {kCachingSha2NoSwitch, "server-public-key=" + standInPem, decrypted,
       "Access denied (stand-in server)"},
      // A greeting that looks like MariaDB's, then a switch to a method that
      // would send the password.
      {{"mysql_native_password", "caching_sha2_password"}, "tls=false", "", kRefusal},
      {{"mysql_native_password", "mysql_clear_password"}, "tls=preferred", "", kRefusal},
      {{"mysql_native_password", "mysql_clear_password"},
       "server-public-key=" + standInPem,
       "",
       kRefusal},
      {{"mysql_native_password", "dialog"}, "tls=false", "", kRefusal},
      {{"mysql_native_password", "sha256_password"}, "tls=false", "", kRefusal},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script.greetingMethod + " > " + c.script.switchTo + " " + c.params);
    AuthStandIn standIn(c.script);
    ASSERT_NE(standIn.port(), 0u);
    auto [address, addressErr] = parseDbAddress("tcp(127.0.0.1:" + std::to_string(standIn.port()) +
                                                ")/x?timeout=10s&" + c.params);
    ASSERT_FALSE(addressErr) << addressErr->message;

    auto [conn, err] = Connection::open(address, "kavrel_user", std::string(kPassword));
    ASSERT_TRUE(err) << "the stand-in server lets nobody in";
    EXPECT_NE(err->message.find(c.error), std::string::npos) << err->message;
    EXPECT_EQ(passwordRead(standIn.received()), c.read);
  }
}

// SHA1 of `data`.
std::string sha1(std::string_view data) {
  unsigned char digest[20];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// What mysql_native_password answers to `challenge`:
// SHA1(password) XOR SHA1(challenge, SHA1(SHA1(password))).
std::string nativeAnswer(std::string_view password, std::string_view challenge) {
  const std::string once = sha1(password);
  std::string mixed(challenge);
  mixed += sha1(once);
  std::string answer = sha1(mixed);
  for (size_t i = 0; i < answer.size(); ++i) {
    answer[i] = static_cast<char>(answer[i] ^ once[i]);
  }
  return answer;
}

// A MySQL 8 server names caching_sha2_password in its greeting (8.0 by
// default, 8.4 always) whatever the account's method: the login starts as
// mysql_native_password with an empty answer, and the server's switch to the
// account's method decides. A native account gets in with the hash of the
// password only; a caching_sha2_password one is refused and nothing of the
// password leaves.
TEST(AuthTest, MySql8GreetingLetsNativeAccountsIn) {
  using test::StandInLogin;
  const std::string native = nativeAnswer(kPassword, test::MySqlStandIn::scramble());
  struct Case {
    std::string version;
    std::string greetingMethod;
    StandInLogin login;
    std::string params;
    bool loggedIn;
    std::string firstAnswer;
    std::vector<std::string> laterAnswers;
  };
  const Case kCases[] = {
      {"8.4.3",
       "caching_sha2_password",
       StandInLogin::kSwitchToNative,
       "tls=false",
       true,
       "",
       {native}},
      {"8.0.36",
       "caching_sha2_password",
       StandInLogin::kSwitchToNative,
       "tls=preferred",
       true,
       "",
       {native}},
      // A server whose greeting names the native method takes its answer.
      {"8.0.36", "mysql_native_password", StandInLogin::kAccept, "tls=false", true, native, {}},
      {"8.4.3",
       "caching_sha2_password",
       StandInLogin::kSwitchToCachingSha2,
       "tls=false",
       false,
       "",
       {}},
      {"8.0.36",
       "caching_sha2_password",
       StandInLogin::kSwitchToCachingSha2,
       "tls=preferred",
       false,
       "",
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version + " " + c.greetingMethod + " " +
                 std::to_string(static_cast<int>(c.login)) + " " + c.params);
    test::MySqlStandInOptions options;
    options.version = c.version;
    options.greetingMethod = c.greetingMethod;
    options.login = c.login;
    test::MySqlStandIn standIn(options);
    ASSERT_NE(standIn.port(), 0u);
    auto [address, addressErr] = parseDbAddress("tcp(127.0.0.1:" + std::to_string(standIn.port()) +
                                                ")/acs?timeout=10s&" + c.params);
    ASSERT_FALSE(addressErr) << addressErr->message;
    {
      auto [conn, err] = Connection::open(address, "kavrel_user", std::string(kPassword));
      if (c.loggedIn) {
        ASSERT_FALSE(err) << err->message;
        EXPECT_EQ(conn.flavour(), ServerFlavour::kMySql);
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err->code, 5010u) << err->message;  // the client's "plugin not allowed"
        // The client's own message ("... plugin '...' ...") names the method
        // garbled after a switch; a native account's user needs no key.
        EXPECT_EQ(err->message.find("plugin"), std::string::npos) << err->message;
        EXPECT_NE(err->message.find("Accounts using mysql_native_password (or MariaDB's ed25519) "
                                    "need nothing more"),
                  std::string::npos)
            << err->message;
      }
    }
    standIn.finish();
    ASSERT_EQ(standIn.logins().size(), 1u);
    const test::StandInLoginRecord login = standIn.logins()[0];
    EXPECT_EQ(login.method, "mysql_native_password");
    EXPECT_EQ(login.firstAnswer, c.firstAnswer);
    EXPECT_EQ(login.laterAnswers, c.laterAnswers);
    EXPECT_EQ(passwordRead(standIn.payloads()), "");
  }
}

TEST(AuthTest, MariaDbLoginsWork) {
  const test::TestServer& server = test::testServer();
  ASSERT_TRUE(server.found) << server.why;
  Connection admin = test::connectTo("");
  ASSERT_TRUE(admin.isOpen());
  KAVREL_SKIP_ON_MYSQL(admin, "CREATE USER ... IDENTIFIED VIA and the ed25519 plugin");
  // The ed25519 method is a plugin of the server's; the test server is ours.
  auto [installed, checkErr] = admin.queryFirstInt(
      "SELECT COUNT(*) FROM information_schema.PLUGINS WHERE PLUGIN_NAME = 'ed25519'");
  ASSERT_FALSE(checkErr) << checkErr->message;
  if (installed.value_or(0) == 0) {
    auto err = admin.run("INSTALL SONAME 'auth_ed25519'");
    // Another test process may have installed it meanwhile.
    ASSERT_TRUE(!err || err->code == 1968 || err->code == 1125) << err->message;
  }
  const std::string user = "kt_auth_" + std::to_string(::getpid());
  const std::string password = "ed-pw-" + std::to_string(::getpid());
  for (const char* method : {"mysql_native_password", "ed25519"}) {
    SCOPED_TRACE(method);
    ASSERT_FALSE(admin.run("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'"));
    auto createErr = admin.run("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED VIA " + method +
                               " USING PASSWORD('" + password + "')");
    ASSERT_FALSE(createErr) << createErr->message;
    for (const char* params : {"tls=false", "tls=preferred"}) {
      SCOPED_TRACE(params);
      auto [address, addressErr] =
          parseDbAddress("tcp(" + server.host + ":" + std::to_string(server.port) + ")/?" + params);
      ASSERT_FALSE(addressErr) << addressErr->message;
      auto [conn, err] = Connection::open(address, user, password);
      ASSERT_FALSE(err) << err->message;
      auto [one, queryErr] = conn.queryFirstInt("SELECT 1");
      EXPECT_FALSE(queryErr) << queryErr->message;
      EXPECT_EQ(one, std::optional<std::int64_t>(1));
    }
  }
  ASSERT_FALSE(admin.run("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'"));
}

}  // namespace
}  // namespace kavrel
