#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// The client library's connection handle (MYSQL in <mysql.h>).
struct st_mysql;

namespace kavrel {

struct DbAddress;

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
///
/// Unless the certificate is verified, the login methods the client accepts
/// are restricted to those that never hand the other end the password or
/// anything it could decrypt: mysql_native_password and client_ed25519, plus
/// caching_sha2_password and sha256_password when `serverPublicKey` pins the
/// key that encrypts the password (which the address allows only without
/// TLS: with TLS asked for, the client sends those methods' password in
/// clear, offered TLS or not). A server that asks for another method is
/// refused before the password leaves (the client's error
/// CR_PLUGIN_NOT_ALLOWED; refusedLoginMessage says what to do). Without a
/// pinned key the login starts as mysql_native_password whatever method the
/// server's greeting names, so that the restriction is checked against the
/// account's own method, which the server switches to.
///
/// An option the client library does not take is an error naming it, so
/// that a connection is never opened with less protection than asked for.
std::optional<Error> applyTls(st_mysql* mysql, const DbAddress& address);

/// The message for a login refused because the server asked for a method
/// the restriction above does not allow.
std::string refusedLoginMessage();

/// Forgets the pinned server key once the login is over: the client library
/// copies it but does not free the copy when the handle closes.
void forgetServerKey(st_mysql* mysql);

}  // namespace kavrel
