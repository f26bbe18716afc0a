#include "address.h"

#include <charconv>

namespace kavrel {
namespace {

std::optional<Error> invalid(std::string_view address, std::string_view why) {
  return Error{"invalid database address \"" + std::string(address) + "\": " + std::string(why)};
}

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
std::optional<std::string> readHostPort(std::string_view hostPort, DbAddress& out) {
  if (hostPort.empty()) {
    return std::nullopt;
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
  if (!port) {
    return std::nullopt;
  }
  auto number = readNumber(*port);
  if (!number || *number == 0 || *number > 65535) {
    return "port \"" + std::string(*port) + "\" is not a number from 1 to 65535";
  }
  out.port = static_cast<unsigned int>(*number);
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
    auto number = readNumber(text.substr(0, text.size() - unit.suffix.size()));
    if (!number || *number > 24UL * 3600000UL) {
      return std::nullopt;
    }
    unsigned long millis = *number * unit.millis;
    // The client counts whole seconds; round up so that a short limit is
    // never turned into "no limit".
    return static_cast<unsigned int>((millis + 999) / 1000);
  }
  return std::nullopt;
}

std::optional<std::string> readParameter(std::string_view param, DbAddress& out) {
  size_t eq = param.find('=');
  std::string_view key = param.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
  if (key == "tls") {
    if (value == "false") {
      out.tls = TlsMode::kOff;
    } else if (value == "true") {
      out.tls = TlsMode::kVerify;
    } else if (value == "skip-verify") {
      out.tls = TlsMode::kSkipVerify;
    } else if (value == "preferred") {
      out.tls = TlsMode::kPreferred;
    } else {
      return "tls must be false, true, skip-verify or preferred, not \"" + std::string(value) + "\"";
    }
    return std::nullopt;
  }
  if (key == "timeout") {
    auto seconds = readTimeoutSeconds(value);
    if (!seconds) {
      return "timeout must be a whole number followed by ms, s, m or h, not \"" +
             std::string(value) + "\"";
    }
    out.connectTimeoutSeconds = *seconds;
    return std::nullopt;
  }
  return "unsupported client parameter \"" + std::string(key) + "\"";
}

}  // namespace

Result<DbAddress> parseDbAddress(std::string_view address) {
  DbAddress out;
  std::string_view rest = address;

  size_t query = rest.find('?');
  std::string_view params = query == std::string_view::npos ? std::string_view() : rest.substr(query + 1);
  rest = rest.substr(0, query);

  size_t open = rest.find('(');
  std::string_view net = "tcp";
  std::string_view hostPort;
  if (open != std::string_view::npos) {
    size_t close = rest.find(')', open);
    if (close == std::string_view::npos) {
      return {{}, invalid(address, "missing \")\" after the address")};
    }
    if (open > 0) {
      net = rest.substr(0, open);
    }
    hostPort = rest.substr(open + 1, close - open - 1);
    rest = rest.substr(close + 1);
  } else if (!rest.empty() && rest.front() != '/') {
    return {{}, invalid(address, "the address must stand in parentheses, as in (host:port)/schema")};
  }
  if (rest.empty() || rest.front() != '/') {
    return {{}, invalid(address, "missing \"/\" before the schema name")};
  }
  out.schema = std::string(rest.substr(1));

  if (net == "unix") {
    out.unixSocket = true;
    if (hostPort.empty()) {
      return {{}, invalid(address, "a unix address needs the socket's path")};
    }
    out.host = std::string(hostPort);
    out.port = 0;
  } else if (net == "tcp") {
    if (auto why = readHostPort(hostPort, out)) {
      return {{}, invalid(address, *why)};
    }
  } else {
    return {{}, invalid(address, "unknown network \"" + std::string(net) + "\" (use tcp or unix)")};
  }

  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    if (param.empty()) {
      continue;
    }
    if (auto why = readParameter(param, out)) {
      return {{}, invalid(address, *why)};
    }
  }
  return {std::move(out), std::nullopt};
}

}  // namespace kavrel
