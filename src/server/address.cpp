#include "server/address.h"

#include <charconv>
#include <cstdint>

#include "base/pem_file.h"

namespace kavrel {
namespace {

// What stands in an error message for text that may be a password.
constexpr std::string_view kHidden = "xxxxx";

// How an error message shows the address and pieces of it. An address with
// "@" in it may carry a user name and password before its last "@", so that
// stretch is hidden, except for a leading user name up to a first ":".
class Shown {
 public:
  explicit Shown(std::string_view address) : address_(address), hiddenEnd_(address.rfind('@')) {}

  // The whole address, with the hidden stretch replaced.
  std::string address() const {
    if (hiddenEnd_ == std::string_view::npos) {
      return std::string(address_);
    }
    std::string_view before = address_.substr(0, hiddenEnd_);
    size_t colon = before.find(':');
    std::string shown;
    if (colon != std::string_view::npos &&
        before.substr(0, colon).find('@') == std::string_view::npos) {
      shown = std::string(before.substr(0, colon + 1));
    }
    return shown + std::string(kHidden) + std::string(address_.substr(hiddenEnd_));
  }

  // `part`, a piece of the address, in quotes; the marker when any of it
  // lies in the hidden stretch (or it is not a piece of the address).
  std::string quote(std::string_view part) const {
    auto begin = reinterpret_cast<std::uintptr_t>(address_.data());
    auto at = reinterpret_cast<std::uintptr_t>(part.data());
    bool inside = at >= begin && at + part.size() <= begin + address_.size();
    bool hidden = !inside || (hiddenEnd_ != std::string_view::npos && at - begin < hiddenEnd_);
    std::string quoted(1, '"');
    quoted.append(hidden ? kHidden : part);
    quoted.push_back('"');
    return quoted;
  }

  std::optional<Error> invalid(std::string_view why) const {
    return Error{"invalid database address \"" + address() + "\": " + std::string(why)};
  }

 private:
  std::string_view address_;
  size_t hiddenEnd_;
};

constexpr std::string_view kNoCredentials =
    "a user name or password does not belong in the address: give the user with "
    "-source-db-username and the password in MYSQL_PWD";

// Reads a decimal number that fills the whole text.
std::optional<unsigned long> readNumber(std::string_view text) {
  unsigned long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

// Splits "host:port", "[v6]:port", "host", "[v6]" into the address.
std::optional<std::string> readHostPort(std::string_view hostPort, const Shown& shown,
                                        DbAddress& out) {
  if (hostPort.empty()) {
    return std::nullopt;
  }
  if (hostPort.find('@') != std::string_view::npos) {
    return std::string(kNoCredentials);
  }
  std::string_view host = hostPort;
  std::optional<std::string_view> port;
  if (hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) {
      return "missing \"]\" after an IPv6 host";
    }
    host = hostPort.substr(1, close - 1);
    std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return "unexpected text after \"]\"";
      }
      port = rest.substr(1);
    }
  } else {
    size_t colon = hostPort.rfind(':');
    if (colon != std::string_view::npos) {
      if (hostPort.find(':') != colon) {
        return "an IPv6 host must be written in brackets";
      }
      host = hostPort.substr(0, colon);
      port = hostPort.substr(colon + 1);
    }
  }
  if (host.empty()) {
    return "missing host before the port";
  }
  out.host = std::string(host);
  out.hostGiven = true;
  if (!port) {
    return std::nullopt;
  }
  auto number = readNumber(*port);
  if (!number || *number == 0 || *number > 65535) {
    return "port " + shown.quote(*port) + " is not a number from 1 to 65535";
  }
  out.port = static_cast<unsigned int>(*number);
  out.portGiven = true;
  return std::nullopt;
}

std::optional<unsigned int> readTimeoutSeconds(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    unsigned long millis;
  };
  constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  for (const Unit& unit : kUnits) {
    if (text.size() <= unit.suffix.size() || !text.ends_with(unit.suffix)) {
      continue;
    }
    constexpr unsigned long kMaxMillis = 24UL * 3600000UL;
    auto number = readNumber(text.substr(0, text.size() - unit.suffix.size()));
    // Checked before and after the unit: the product cannot overflow and
    // the seconds fit the client's unsigned int.
    if (!number || *number > kMaxMillis || *number * unit.millis > kMaxMillis) {
      return std::nullopt;
    }
    unsigned long millis = *number * unit.millis;
    // The client counts whole seconds; round up so that a short limit is
    // never turned into "no limit".
    return static_cast<unsigned int>((millis + 999) / 1000);
  }
  return std::nullopt;
}

// The TLS parameters as given, settled once all parameters are read, since
// tls-ca depends on tls whatever their order.
struct TlsParameters {
  std::optional<TlsMode> mode;
  std::optional<std::string_view> ca;
  std::optional<std::string_view> publicKey;
};

// The session's time limits and the cluster lock's lease: which parameter
// sets which field.
struct LimitParameter {
  std::string_view key;
  unsigned int DbAddress::*field;
};
constexpr LimitParameter kLimitParameters[] = {
    {"read-timeout", &DbAddress::readTimeoutSeconds},
    {"write-timeout", &DbAddress::writeTimeoutSeconds},
    {"lock-wait-timeout", &DbAddress::lockWaitTimeoutSeconds},
    {"idle-timeout", &DbAddress::idleTimeoutSeconds},
    {"run-lock-lease", &DbAddress::runLockLeaseSeconds},
};

constexpr std::string_view kDurationForm = "a whole number followed by ms, s, m or h";

// Reads one of the session's time limits; false when `key` names none.
bool readLimit(std::string_view key, std::string_view value, const Shown& shown, DbAddress& out,
               std::optional<std::string>& why) {
  for (const LimitParameter& limit : kLimitParameters) {
    if (key != limit.key) {
      continue;
    }
    auto seconds = readTimeoutSeconds(value);
    if (!seconds || *seconds == 0) {
      why = std::string(key) + " must be " + std::string(kDurationForm) +
            ", from 1ms to 24h, not " + shown.quote(value);
    } else {
      out.*limit.field = *seconds;
    }
    return true;
  }
  return false;
}

std::optional<std::string> readParameter(std::string_view param, const Shown& shown,
                                         TlsParameters& tls, DbAddress& out) {
  size_t eq = param.find('=');
  std::string_view key = param.substr(0, eq);
  std::string_view value =
      eq == std::string_view::npos ? param.substr(param.size()) : param.substr(eq + 1);
  if (key == "tls") {
    if (value == "false") {
      tls.mode = TlsMode::kOff;
    } else if (value == "true") {
      tls.mode = TlsMode::kVerify;
    } else if (value == "preferred") {
      tls.mode = TlsMode::kPreferred;
    } else if (value == "skip-verify") {
      return "tls=skip-verify cannot be honoured: the client library refuses a server without "
             "TLS only while it verifies the server's certificate, so the login could go out "
             "unencrypted; use tls=true, with tls-ca=FILE when a private CA signed the server's "
             "certificate";
    } else {
      return "tls must be false, true or preferred, not " + shown.quote(value);
    }
    return std::nullopt;
  }
  if (key == "tls-ca") {
    if (value.empty()) {
      return "tls-ca needs the path of a CA certificate file";
    }
    tls.ca = value;
    return std::nullopt;
  }
  if (key == "server-public-key") {
    if (value.empty()) {
      return "server-public-key needs the path of the server's RSA public key file";
    }
    tls.publicKey = value;
    return std::nullopt;
  }
  if (key == "option-file" || key == "option-group") {
    if (value.empty()) {
      return std::string(key) + " needs a value";
    }
    (key == "option-file" ? out.optionFile : out.optionGroup) = std::string(value);
    return std::nullopt;
  }
  if (key == "timeout") {
    auto seconds = readTimeoutSeconds(value);
    if (!seconds) {
      return "timeout must be " + std::string(kDurationForm) + ", not " + shown.quote(value);
    }
    out.connectTimeoutSeconds = *seconds;
    return std::nullopt;
  }
  std::optional<std::string> why;
  if (readLimit(key, value, shown, out, why)) {
    return why;
  }
  return "unsupported client parameter " + shown.quote(key);
}

// What a PEM file given as a parameter must hold: the parameter's name, what
// the file is said to lack, and the PEM headers that count.
// The parameter a PEM file is given by, for its messages.
std::optional<std::string> checkPemParameter(std::string_view parameter, std::string_view path,
                                             PemContent content, const Shown& shown) {
  std::string named(parameter);
  named += " file ";
  named += shown.quote(path);
  return checkPemFile(path, content, named);
}

// Settles the TLS mode and CA file from the parameters as given.
std::optional<std::string> settleTls(const TlsParameters& tls, const Shown& shown, DbAddress& out) {
  out.tls = tls.mode.value_or(tls.ca ? TlsMode::kVerify : TlsMode::kOff);
  out.tlsGiven = tls.mode.has_value() || tls.ca.has_value();
  if (tls.publicKey) {
    if (out.tls == TlsMode::kPreferred) {
      return "server-public-key cannot protect the password with tls=preferred: the client "
             "library then sends the password unencrypted to a server that offers no TLS; use "
             "server-public-key with tls=false, or tls=true";
    }
    if (auto why =
            checkPemParameter("server-public-key", *tls.publicKey, PemContent::kPublicKey, shown)) {
      return why;
    }
    out.serverPublicKey = std::string(*tls.publicKey);
  }
  if (!tls.ca) {
    return std::nullopt;
  }
  if (out.tls != TlsMode::kVerify) {
    return "tls-ca verifies the server's certificate and so needs tls=true (or no tls "
           "parameter), not tls=" +
           std::string(out.tls == TlsMode::kOff ? "false" : "preferred");
  }
  if (auto why = checkPemParameter("tls-ca", *tls.ca, PemContent::kCertificate, shown)) {
    return why;
  }
  out.tlsCa = std::string(*tls.ca);
  return std::nullopt;
}

}  // namespace

Result<DbAddress> parseDbAddress(std::string_view address) {
  const Shown shown(address);
  DbAddress out;
  std::string_view rest = address;

  size_t query = rest.find('?');
  std::string_view params =
      query == std::string_view::npos ? rest.substr(rest.size()) : rest.substr(query + 1);
  rest = rest.substr(0, query);

  size_t open = rest.find('(');
  std::string_view net = "tcp";
  std::string_view hostPort;
  if (open != std::string_view::npos) {
    size_t close = rest.find(')', open);
    if (close == std::string_view::npos) {
      return {{}, shown.invalid("missing \")\" after the address")};
    }
    if (open > 0) {
      net = rest.substr(0, open);
    }
    if (net.find('@') != std::string_view::npos) {
      return {{}, shown.invalid(kNoCredentials)};
    }
    if (net != "tcp" && net != "unix") {
      return {{}, shown.invalid("unknown network " + shown.quote(net) + " (use tcp or unix)")};
    }
    hostPort = rest.substr(open + 1, close - open - 1);
    rest = rest.substr(close + 1);
  } else if (!rest.empty() && rest.front() != '/') {
    if (rest.find('@') != std::string_view::npos) {
      return {{}, shown.invalid(kNoCredentials)};
    }
    return {{}, shown.invalid("the address must stand in parentheses, as in (host:port)/schema")};
  }
  if (rest.empty() || rest.front() != '/') {
    return {{}, shown.invalid("missing \"/\" before the schema name")};
  }
  out.schema = std::string(rest.substr(1));

  if (net == "unix") {
    out.unixSocket = true;
    if (hostPort.empty()) {
      return {{}, shown.invalid("a unix address needs the socket's path")};
    }
    out.host = std::string(hostPort);
    out.hostGiven = true;
    out.port = 0;
  } else if (auto why = readHostPort(hostPort, shown, out)) {
    return {{}, shown.invalid(*why)};
  }

  TlsParameters tls;
  out.optionGroup.clear();  // set again below when not given
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? params.substr(params.size()) : params.substr(amp + 1);
    if (param.empty()) {
      continue;
    }
    if (auto why = readParameter(param, shown, tls, out)) {
      return {{}, shown.invalid(*why)};
    }
  }
  if (auto why = settleTls(tls, shown, out)) {
    return {{}, shown.invalid(*why)};
  }
  if (out.optionFile.empty() && !out.optionGroup.empty()) {
    return {{}, shown.invalid("option-group needs option-file")};
  }
  if (out.optionGroup.empty()) {
    out.optionGroup = DbAddress{}.optionGroup;
  }
  if (out.readTimeoutSeconds <= out.lockWaitTimeoutSeconds) {
    return {{},
            shown.invalid("read-timeout (" + std::to_string(out.readTimeoutSeconds) +
                          "s) must be longer than lock-wait-timeout (" +
                          std::to_string(out.lockWaitTimeoutSeconds) +
                          "s), or a statement waiting for a lock would end as a lost connection")};
  }
  return {std::move(out), std::nullopt};
}

}  // namespace kavrel
