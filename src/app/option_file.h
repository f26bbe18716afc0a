#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "base/error.h"
#include "server/address.h"

// A MySQL option file as a source of the login: the client library reads
// it, the tool takes from it the user, password, host, port, socket and the
// TLS settings, and fills in with them only what the command line and the
// address leave out.

namespace kavrel {

/// What an option file's groups set for the connection; nullopt for a key
/// they do not set (or set to an empty value).
struct OptionFileValues {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::optional<unsigned int> port;
  std::optional<std::string> socket;
  std::optional<std::string> sslCa;  // ssl-ca (or tls-ca)
  // ssl-verify-server-cert (or tls-verify-peer), when the file gives it a value
  std::optional<bool> verifyServerCert;
};

/// An option file read, and what to tell the operator about it.
struct OptionFileRead {
  OptionFileValues values;
  /// Empty, or a warning for standard error: a file read is open to other
  /// users.
  std::string warning;
  /// The option file and every file it includes, as their paths were given.
  std::vector<std::string> files;
};

/// Reads the option file at `path` with the client library's own reader:
/// its [client] group (and the library's client-server and client-mariadb
/// groups), then `group`, whose values win over theirs wherever the groups
/// stand in the file; within these, a later value wins. Only the keys
/// OptionFileValues names are taken; every other key is ignored.
///
/// The file and every file it includes (!include, !includedir) are checked
/// and read by gatherOptionFile (option_file_text.h), which says what is an
/// error and what a warning; the library reads only the text gathered, from
/// memory. The reading touches no network: the client library is pointed at
/// a socket that cannot exist. Neither an error nor the warning contains
/// any value of the file.
Result<OptionFileRead> readOptionFile(const std::string& path, const std::string& group);

/// Where and as whom to connect.
struct Login {
  DbAddress address;
  std::string user;
  std::string password;
  /// The option file and the files it includes, when one was read.
  std::vector<std::string> filesRead;
};

/// Fills in `address` (read from the address text) and `source` (read from
/// the command line) with `file`, the values of the option file `path`:
/// - the user and password given on the command line (or MYSQL_PWD) win,
///   then the file's, then the defaults ("gis", no password);
/// - a host or socket written in the address wins with its network; else the
///   file's socket when its host is absent or "localhost", else its host
///   over TCP; else 127.0.0.1. A port written in the address wins, then the
///   file's, then 3306;
/// - TLS parameters in the address (tls, tls-ca) win, and the file's TLS
///   settings are then not used. Without them the file decides:
///   ssl-verify-server-cert=1 or ssl-ca means tls=true (with that CA,
///   checked as tls-ca is); ssl-ca with ssl-verify-server-cert=0 (TLS
///   without verification) is an error; otherwise no TLS.
/// The connection itself never reads the file, so none of its other keys
/// apply.
/// An error names the file and the keys, never a value.
Result<Login> applyOptionFile(DbAddress address, const SourceConfig& source,
                              const OptionFileValues& file, const std::string& path);

/// The login for `source`: its address read, and when it names an option
/// file, that file read and applied as above, its warning (if any) left in
/// `warning`. Without an option file, the address and the command line's
/// values unchanged.
Result<Login> resolveLogin(const SourceConfig& source, std::string& warning);

}  // namespace kavrel
