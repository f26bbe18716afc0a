#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrel {

/// How the client secures the connection, from the `tls` client parameter.
enum class TlsMode {
  kOff,        // tls=false, the default: plain connection
  kVerify,     // tls=true: TLS required before the login, server certificate verified
  kPreferred,  // tls=preferred: TLS when the server offers it, else a plain connection
};

/// Where and how to connect, read from the address part of a data source
/// name: `[net](address)/schema[?param=value&...]`.
struct DbAddress {
  bool unixSocket = false;  // net "unix": `host` holds the socket path
  std::string host = "127.0.0.1";
  unsigned int port = 3306;
  std::string schema;
  TlsMode tls = TlsMode::kOff;
  std::string tlsCa;  // tls-ca: the CA file that verifies the server; empty: the system's
  unsigned int connectTimeoutSeconds = 0;  // 0: the client's own default
  // server-public-key: the server's RSA public key (PEM) that encrypts the
  // password of a caching_sha2_password or sha256_password login; empty: none.
  std::string serverPublicKey;
  // read-timeout: how long the client waits for the server's answer.
  unsigned int readTimeoutSeconds = 300;
  // write-timeout: how long the client waits to send to the server.
  unsigned int writeTimeoutSeconds = 60;
  // lock-wait-timeout: how long a statement waits for a lock another session
  // holds, on a table (lock_wait_timeout) or on rows (innodb_lock_wait_timeout).
  unsigned int lockWaitTimeoutSeconds = 60;
  // idle-timeout: how long the server keeps the session of a client that
  // stopped talking (wait_timeout, net_read_timeout, net_write_timeout), and
  // with it the session's locks.
  unsigned int idleTimeoutSeconds = 600;
  // run-lock-lease: on a cluster, how long another run's lock row must stand
  // unchanged, as this run watches it, before this run takes it over.
  unsigned int runLockLeaseSeconds = 600;
  // What the address wrote itself rather than left to the defaults: a host
  // or socket, a port, a tls or tls-ca parameter. An option file fills in
  // only what is not written.
  bool hostGiven = false;
  bool portGiven = false;
  bool tlsGiven = false;
  // option-file: the option file that supplies the login; empty: none.
  std::string optionFile;
  // option-group: the group of the option file that is read.
  std::string optionGroup = "client";
};

/// Reads the address part of a data source name.
///
/// The network name is optional ("tcp" when absent; "tcp" and "unix" are
/// known), the address stands in parentheses and may be empty (then
/// 127.0.0.1:3306), a TCP address without a port gets 3306, an IPv6 host is
/// written in brackets. The schema follows the first "/" after the address.
///
/// Client parameters after "?":
/// - `tls`: false, true or preferred. `skip-verify` is refused: the client
///   library refuses a server without TLS only while it verifies the
///   certificate, so TLS without verification could send the login in plain
///   text; the message says to use tls=true with tls-ca.
/// - `tls-ca`: a PEM file of CA certificates that verifies the server's
///   certificate instead of the system's CAs. It means tls=true when `tls`
///   is not given; with tls=false or tls=preferred it is an error. The file
///   is read here: a path that cannot be read, is not a regular file or
///   holds no PEM certificate is an error naming the path.
/// - `server-public-key`: a PEM file with the server's RSA public key, which
///   encrypts the password when the server asks for it without TLS
///   (caching_sha2_password, sha256_password). Read here like `tls-ca`: a
///   path that cannot be read, is not a regular file or holds no PEM public
///   key is an error naming the path, and so is the key with tls=preferred
///   (the client library sends the password in clear when it asked for TLS
///   and the server offers none).
/// - `timeout` (connecting), `read-timeout`, `write-timeout`,
///   `lock-wait-timeout`, `idle-timeout`, `run-lock-lease`: a whole number
///   followed by ms, s, m or h, at most 24h; all but `timeout` are at least 1s
///   (shorter values are rounded up to whole seconds), and `read-timeout`
///   must be longer than `lock-wait-timeout` so that a statement waiting for
///   a lock ends by the lock wait, not by the read limit.
/// - `option-file`: the path of an option file that supplies what the
///   command line and the address leave out (see option_file.h); it is read
///   when connecting, not here. `option-group` names its group ("client"
///   when not given) and needs `option-file`.
/// Any other parameter, a malformed address or an unknown network is an
/// error whose message names the fault.
///
/// An address never carries a user name or password: "@" in the network
/// name, in a TCP host, or in an address without parentheses that does not
/// begin with "/" is an error that says where they belong. Whenever a refused
/// address contains "@", its message shows it with everything before the
/// last "@" hidden as "xxxxx" (a leading user name, up to a first ":" and
/// without "@", stays), and a quoted piece of the address that reaches into
/// the hidden stretch is shown as "xxxxx" too, so that no password in it is
/// ever printed.
Result<DbAddress> parseDbAddress(std::string_view address);

}  // namespace kavrel
