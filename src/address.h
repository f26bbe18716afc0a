#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace kavrel {

/// How the client secures the connection, from the `tls` client parameter.
enum class TlsMode {
  kOff,         // tls=false, the default: plain connection
  kVerify,      // tls=true: TLS required, server certificate verified
  kSkipVerify,  // tls=skip-verify: TLS required, certificate not verified
  kPreferred,   // tls=preferred: TLS when the server offers it
};

/// Where and how to connect, read from the address part of a data source
/// name: `[net](address)/schema[?param=value&...]`.
struct DbAddress {
  bool unixSocket = false;     // net "unix": `host` holds the socket path
  std::string host = "127.0.0.1";
  unsigned int port = 3306;
  std::string schema;
  TlsMode tls = TlsMode::kOff;
  unsigned int connectTimeoutSeconds = 0;  // 0: the client's own default
};

/// Reads the address part of a data source name.
///
/// The network name is optional ("tcp" when absent; "tcp" and "unix" are
/// known), the address stands in parentheses and may be empty (then
/// 127.0.0.1:3306), a TCP address without a port gets 3306, an IPv6 host is
/// written in brackets. The schema follows the first "/" after the address.
/// Client parameters after "?" are `tls` (false, true, skip-verify,
/// preferred) and `timeout` (a whole number followed by ms, s, m or h); any
/// other parameter, a malformed address or an unknown network is an error
/// whose message names the fault.
Result<DbAddress> parseDbAddress(std::string_view address);

}  // namespace kavrel
