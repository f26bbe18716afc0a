#include "tls.h"

namespace kavrel {

void applyTls(MYSQL* mysql, const DbAddress& address) {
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
