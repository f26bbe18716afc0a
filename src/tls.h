#pragma once

#include <mysql.h>

#include "address.h"

namespace kavrel {

/// Sets the client's TLS options on `mysql` (before it connects) as the
/// address's `tls` and `tls-ca` parameters ask:
/// - kOff: no TLS options; the connection is plain.
/// - kVerify: the client verifies the server's certificate and its name
///   against the host (with the CAs of `tlsCa`, else the system's), and
///   refuses a server that offers no TLS before it sends the user name or
///   anything derived from the password.
/// - kPreferred: TLS, without verifying the certificate, when the server
///   offers it; otherwise the login and everything after it go out plain.
/// Over a unix socket the client does the same; a verified certificate must
/// then name "localhost".
void applyTls(MYSQL* mysql, const DbAddress& address);

}  // namespace kavrel
