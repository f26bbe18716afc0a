#include "tls.h"

namespace kavrel {

void applyTls(MYSQL* mysql, const DbAddress& address) {
  TlsMode mode = address.tls;
  my_bool yes = 1;
  my_bool no = 0;
  switch (mode) {
    case TlsMode::kOff:
      return;
    case TlsMode::kVerify:
      mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      return;
    case TlsMode::kSkipVerify:
      mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      return;
    case TlsMode::kPreferred:
      // Asking for a cipher list turns TLS on when the server offers it,
      // without refusing a server that does not.
      mysql_ssl_set(mysql, nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      return;
  }
}


}  // namespace kavrel
