#include "server/tls.h"

#include <mysql.h>

#include "server/address.h"

namespace kavrel {
namespace {

// Sets one option of the client; an error names it when the library does
// not take it.
std::optional<Error> setOption(MYSQL* mysql, mysql_option option, std::string_view name,
                               const void* value) {
  if (mysql_optionsv(mysql, option, value) == 0) {
    return std::nullopt;
  }
  std::string message = "the database client did not take its ";
  message += name;
  message += " option";
  return Error{std::move(message)};
}

// Login methods whose answer is a hash of the password mixed with the
// server's challenge: whoever poses as the server learns nothing it can
// decrypt.
constexpr const char* kHashedLogins = "mysql_native_password,client_ed25519";
// The same, plus the methods that encrypt the password with the server's RSA
// key, allowed only when that key is pinned by the user.
constexpr const char* kHashedOrPinnedLogins =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password";

// The restriction is checked against the method the client starts with,
// which is the one the server's greeting names unless another is set: MySQL
// 8.0 by default, and 8.4 always, names caching_sha2_password there, which
// would refuse every account before any answer, mysql_native_password ones
// included. Without a pinned key the login therefore starts as
// mysql_native_password: the client sends an empty first answer (nothing
// derived from the password), and the server switches to the account's own
// method, which is then allowed or refused.
constexpr const char* kFirstLogin = "mysql_native_password";

std::optional<Error> restrictLogins(MYSQL* mysql, const DbAddress& address) {
  if (address.tls == TlsMode::kVerify) {
    return std::nullopt;
  }
  if (address.serverPublicKey.empty()) {
    if (auto err = setOption(mysql, MYSQL_DEFAULT_AUTH, "first login method", kFirstLogin)) {
      return err;
    }
  }
  return setOption(mysql, MARIADB_OPT_RESTRICTED_AUTH, "restricted login methods",
                   address.serverPublicKey.empty() ? kHashedLogins : kHashedOrPinnedLogins);
}

}  // namespace

std::string refusedLoginMessage() {
  // The client's own message names the method it refused, but garbled after
  // a switch, so it is not quoted.
  return "the server asked for a login method that without a verified TLS connection would send "
         "the password in a form whoever poses as the server can read, so nothing of it was "
         "sent. Accounts using mysql_native_password (or MariaDB's ed25519) need nothing more; "
         "for another account use tls=true (with tls-ca=FILE for a private CA), or for a "
         "caching_sha2_password or sha256_password account, server-public-key=FILE with the "
         "server's RSA public key (its status variable Caching_sha2_password_rsa_public_key)";
}

void forgetServerKey(MYSQL* mysql) { mysql_optionsv(mysql, MYSQL_SERVER_PUBLIC_KEY, nullptr); }

std::optional<Error> applyTls(MYSQL* mysql, const DbAddress& address) {
  if (auto err = restrictLogins(mysql, address)) {
    return err;
  }
  if (!address.serverPublicKey.empty()) {
    if (auto err = setOption(mysql, MYSQL_SERVER_PUBLIC_KEY, "server public key",
                             address.serverPublicKey.c_str())) {
      return err;
    }
  }
  my_bool yes = 1;
  my_bool no = 0;
  switch (address.tls) {
    case TlsMode::kOff:
      return std::nullopt;
    case TlsMode::kVerify:
      // Verifying the certificate is what makes the client refuse, at the
      // server's greeting, a server that offers no TLS; asking for TLS alone
      // (MYSQL_OPT_SSL_ENFORCE, a CA file) does not, and the login would go
      // out plain.
      if (auto err = setOption(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT,
                               "server certificate verification", &yes)) {
        return err;
      }
      if (auto err = setOption(mysql, MYSQL_OPT_SSL_ENFORCE, "TLS enforcement", &yes)) {
        return err;
      }
      if (!address.tlsCa.empty()) {
        return setOption(mysql, MYSQL_OPT_SSL_CA, "TLS CA file", address.tlsCa.c_str());
      }
      return std::nullopt;
    case TlsMode::kPreferred:
      // Asking for TLS without verification turns TLS on when the server
      // offers it, without refusing a server that does not.
      if (mysql_ssl_set(mysql, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
        return Error{"the database client did not take its TLS option"};
      }
      return setOption(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, "server certificate verification",
                       &no);
  }
  return std::nullopt;
}

}  // namespace kavrel
