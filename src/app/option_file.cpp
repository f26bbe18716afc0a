#include "app/option_file.h"

#include <fcntl.h>
#include <mysql.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/option_file_text.h"
#include "base/fd.h"
#include "base/fd_io.h"
#include "base/pem_file.h"

namespace kavrel {
namespace {

// A socket path that cannot exist: nothing can be created in /proc/self.
// The client library reads the option file while it connects, so it is
// pointed here to read the file and fail before any byte leaves.
constexpr const char* kNoSocket = "/proc/self/kavrel-option-file";

// Stands in the verification flag before the file is read, so that a file
// that does not set it can be told from one that turns it off.
constexpr my_bool kUnset = 2;

std::string named(const std::string& path) { return "option file \"" + path + "\""; }

// The gathered text in a memory file the client library can open by name.
Result<Fd> memoryFile(const std::string& text) {
  Fd fd(::memfd_create("kavrel-option-file", MFD_CLOEXEC));
  if (!fd.isOpen()) {
    return {Fd{},
            Error{std::string("cannot hold the option file's text: ") + std::strerror(errno)}};
  }
  if (const int error = writeAll(fd.get(), text); error != 0) {
    return {Fd{}, Error{std::string("cannot hold the option file's text: ") +
                        std::strerror(error == kNothingWritten ? EIO : error)}};
  }
  return {std::move(fd), std::nullopt};
}

// Owns a client handle used only to read the file.
class Handle {
 public:
  Handle() : mysql_(mysql_init(nullptr)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (mysql_ != nullptr) {
      mysql_close(mysql_);
    }
  }
  MYSQL* get() const { return mysql_; }

 private:
  MYSQL* mysql_;
};

std::optional<std::string> text(const char* value) {
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

// The keys the file set, as the client library left them in its options.
OptionFileValues collect(MYSQL* mysql) {
  OptionFileValues values;
  values.user = text(mysql->options.user);
  values.password = text(mysql->options.password);
  values.host = text(mysql->options.host);
  values.socket = text(mysql->options.unix_socket);
  if (mysql->options.port != 0) {
    values.port = mysql->options.port;
  }
  const char* ca = nullptr;
  mysql_get_optionv(mysql, MYSQL_OPT_SSL_CA, &ca);
  values.sslCa = text(ca);
  my_bool verify = kUnset;
  mysql_get_optionv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  if (verify != kUnset) {
    values.verifyServerCert = verify != 0;
  }
  return values;
}

// Fills in the host, socket and port the address did not write.
void applyPlace(DbAddress& address, const OptionFileValues& file) {
  if (address.hostGiven) {
    if (!address.portGiven && !address.unixSocket && file.port) {
      address.port = *file.port;
    }
    return;
  }
  bool local = !file.host || *file.host == "localhost";
  if (file.socket && local) {
    address.unixSocket = true;
    address.host = *file.socket;
    address.port = 0;
    return;
  }
  if (file.host) {
    address.host = *file.host;
  }
  if (file.port) {
    address.port = *file.port;
  }
}

// Settles TLS from the file when the address says nothing about it.
std::optional<Error> applyTlsSettings(DbAddress& address, const OptionFileValues& file,
                                      const std::string& path) {
  if (address.tlsGiven) {
    return std::nullopt;
  }
  if (file.sslCa && file.verifyServerCert == false) {
    return Error{named(path) +
                 " sets ssl-ca with ssl-verify-server-cert off: TLS without verifying the "
                 "server's certificate could send the login unencrypted to whoever poses as the "
                 "server; remove ssl-verify-server-cert=0 from the file, or give tls=true or "
                 "tls=false in the address"};
  }
  if (file.sslCa) {
    if (auto why = checkCaFile("ssl-ca file of " + named(path) + ",", *file.sslCa)) {
      return Error{*why};
    }
    address.tls = TlsMode::kVerify;
    address.tlsCa = *file.sslCa;
    return std::nullopt;
  }
  if (file.verifyServerCert == true) {
    address.tls = TlsMode::kVerify;
  }
  return std::nullopt;
}

}  // namespace

Result<OptionFileRead> readOptionFile(const std::string& path, const std::string& group) {
  // The library reads the checked files' text, includes inlined and the
  // named group last, never the files themselves.
  auto [gathered, err] = gatherOptionFile(path, group);
  if (err) {
    return {{}, err};
  }
  auto [memory, memoryErr] = memoryFile(gathered.text);
  if (memoryErr) {
    return {{}, memoryErr};
  }
  const std::string memoryPath = "/proc/self/fd/" + std::to_string(memory.get());
  Handle handle;
  MYSQL* mysql = handle.get();
  if (mysql == nullptr) {
    return {{}, Error{"out of memory while starting the database client"}};
  }
  unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  my_bool unset = kUnset;
  mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &unset);
  mysql_optionsv(mysql, MYSQL_READ_DEFAULT_FILE, memoryPath.c_str());
  mysql_optionsv(mysql, MYSQL_READ_DEFAULT_GROUP, group.c_str());
  // Fails at the socket; the options read from the file stay on the handle.
  if (mysql_real_connect(mysql, "localhost", nullptr, nullptr, nullptr, 1, kNoSocket,
                         CLIENT_REMEMBER_OPTIONS) != nullptr) {
    return {{}, Error{"the client library connected while reading " + named(path)}};
  }
  return {OptionFileRead{collect(mysql), std::move(gathered.warning), std::move(gathered.files)},
          std::nullopt};
}

Result<Login> applyOptionFile(DbAddress address, const SourceConfig& source,
                              const OptionFileValues& file, const std::string& path) {
  Login login;
  login.user = source.UsernameGiven ? source.Username : file.user.value_or(source.Username);
  login.password = source.PasswordGiven ? source.Password : file.password.value_or(source.Password);
  // A host with "://" would make the client library load a connection
  // plugin of that name; a host name or address has no "/".
  if (!address.hostGiven && file.host && file.host->find('/') != std::string::npos) {
    return {{},
            Error{named(path) + " gives a host that is not a host name or address (it has "
                                "a \"/\"; a socket goes in socket=)"}};
  }
  applyPlace(address, file);
  if (auto err = applyTlsSettings(address, file, path)) {
    return {{}, err};
  }
  login.address = std::move(address);
  return {std::move(login), std::nullopt};
}

Result<Login> resolveLogin(const SourceConfig& source, std::string& warning) {
  auto [address, addressErr] = parseDbAddress(source.Url);
  if (addressErr) {
    return {{}, addressErr};
  }
  if (address.optionFile.empty()) {
    return {Login{std::move(address), source.Username, source.Password, {}}, std::nullopt};
  }
  auto [read, readErr] = readOptionFile(address.optionFile, address.optionGroup);
  if (readErr) {
    return {{}, readErr};
  }
  warning = std::move(read.warning);
  std::string path = address.optionFile;
  auto [login, loginErr] = applyOptionFile(std::move(address), source, read.values, path);
  login.filesRead = std::move(read.files);
  return {std::move(login), loginErr};
}

}  // namespace kavrel
