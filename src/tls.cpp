#include "tls.h"

namespace kavrel {
namespace {

// Login methods whose answer is a hash of the password mixed with the
// server's challenge: whoever poses as the server learns nothing it can
// decrypt.
constexpr const char* kHashedLogins = "mysql_native_password,client_ed25519";
// The same, plus the methods that encrypt the password with the server's RSA
// key, allowed only when that key is pinned by the user.
constexpr const char* kHashedOrPinnedLogins =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password";

void restrictLogins(MYSQL* mysql, const DbAddress& address) {
  if (address.tls == TlsMode::kVerify) {
    return;
  }
  mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH,
                 address.serverPublicKey.empty() ? kHashedLogins : kHashedOrPinnedLogins);
}

}  // namespace

std::string explainRefusedLogin(const std::string& message) {
  std::string method = "another";
  size_t open = message.find('\'');
  size_t close = open == std::string::npos ? open : message.find('\'', open + 1);
  if (close != std::string::npos) {
    method = message.substr(open, close - open + 1);
  }
  return "the server asks for the " + method +
         " login method, which without a verified TLS connection would send the password in a "
         "form whoever poses as the server can read; use tls=true (with tls-ca=FILE for a private "
         "CA), or for caching_sha2_password and sha256_password, server-public-key=FILE with the "
         "server's RSA public key (its status variable Caching_sha2_password_rsa_public_key)";
}

void forgetServerKey(MYSQL* mysql) { mysql_optionsv(mysql, MYSQL_SERVER_PUBLIC_KEY, nullptr); }

void applyTls(MYSQL* mysql, const DbAddress& address) {
  restrictLogins(mysql, address);
  if (!address.serverPublicKey.empty()) {
    mysql_optionsv(mysql, MYSQL_SERVER_PUBLIC_KEY, address.serverPublicKey.c_str());
  }
  my_bool yes = 1;
  my_bool no = 0;
  switch (address.tls) {
    case TlsMode::kOff:
      return;
    case TlsMode::kVerify:
      // Verifying the certificate is what makes the client refuse, at the
      // server's greeting, a server that offers no TLS; asking for TLS alone
      // (MYSQL_OPT_SSL_ENFORCE, a CA file) does not, and the login would go
      // out plain.
      mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &yes);
      if (!address.tlsCa.empty()) {
        mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, address.tlsCa.c_str());
      }
      return;
    case TlsMode::kPreferred:
      // Asking for TLS without verification turns TLS on when the server
      // offers it, without refusing a server that does not.
      mysql_ssl_set(mysql, nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      return;
  }
}

}  // namespace kavrel
