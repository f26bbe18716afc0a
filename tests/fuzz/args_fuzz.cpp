// Fuzz target for the option reader. The input is a command line: arguments
// separated by NUL bytes (no input, no arguments; "a\0" is "a" and "").
// Checks, for every command line: the status is -1, 0 or 2; the run going on
// writes nothing; help writes the usage alone; an error writes one of the
// three error lines and then the usage; every value comes from an argument;
// scrubbing blanks exactly the password values and nothing else.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "args_fuzz: invariant broken: %s\n", what);
  std::abort();
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

/// Whether `value` is one of the option defaults, or is an argument or the
/// part of one after its first "=".
bool comesFromArgs(std::string_view value, std::string_view defaultValue,
                   const std::vector<std::string_view>& args) {
  if (value == defaultValue) return true;
  for (std::string_view arg : args) {
    if (arg == value) return true;
    const std::size_t equals = arg.find('=');
    if (equals != std::string_view::npos && arg.substr(equals + 1) == value) {
      return true;
    }
  }
  return false;
}

/// Whether one of `args` is `text`, or (`prefixOnly`) begins, after one or
/// two dashes, with it.
bool isArg(std::string_view text, const std::vector<std::string_view>& args, bool prefixOnly) {
  for (std::string_view arg : args) {
    if (!prefixOnly) {
      if (arg == text) return true;
      continue;
    }
    // Compared in place rather than against "-" + text: GCC 12 at -O3
    // wrongly reports overlapping copies (-Wrestrict) in that sum.
    if (!startsWith(arg, "-")) continue;
    const std::string_view afterOne = arg.substr(1);
    if (startsWith(afterOne, text)) return true;
    if (startsWith(afterOne, "-") && startsWith(afterOne.substr(1), text)) {
      return true;
    }
  }
  return false;
}

/// The error text: one of the four error lines, naming a name or argument
/// from the command line (which may itself hold line feeds), then the usage.
void checkError(std::string_view text, std::string_view usage,
                const std::vector<std::string_view>& args) {
  check(endsWith(text, usage), "an error text ends with the usage");
  std::string_view line = text.substr(0, text.size() - usage.size());
  check(endsWith(line, "\n"), "the error line ends with a line feed");
  line.remove_suffix(1);
  constexpr std::string_view kUndefined = "flag provided but not defined: -";
  constexpr std::string_view kNeedsArgument = "flag needs an argument: -";
  constexpr std::string_view kBadSyntax = "bad flag syntax: ";
  if (startsWith(line, kUndefined)) {
    check(isArg(line.substr(kUndefined.size()), args, true),
          "an undefined name comes from an argument");
    return;
  }
  if (startsWith(line, kNeedsArgument)) {
    check(args.size() > 0 && isArg(line.substr(kNeedsArgument.size()), {args.back()}, true),
          "a missing value is the last argument's");
    return;
  }
  constexpr std::string_view kNotAnOption = "argument \"";
  if (startsWith(line, kNotAnOption)) {
    // The argument is shown quoted and escaped; the line says why it is
    // refused, or which option it was probably meant to be.
    check(endsWith(line, "kavrel takes no arguments other than options") ||
              (line.find("\" is not an option: did you mean -") != std::string_view::npos &&
               endsWith(line, "?")),
          "a refused argument says why");
    return;
  }
  check(startsWith(line, kBadSyntax), "the error line is one of the four");
  check(isArg(line.substr(kBadSyntax.size()), args, false), "bad syntax names a whole argument");
}

/// Copies `args` into one block as the kernel lays them out, scrubs it, and
/// checks that only the bytes of password values changed.
void checkScrub(const std::vector<std::string_view>& args, const kavrel::ParseResult& result) {
  std::string block;
  std::vector<std::size_t> starts;
  for (std::string_view arg : args) {
    starts.push_back(block.size());
    block.append(arg);
    block.push_back('\0');
  }
  const std::string before = block;
  std::vector<char*> argv;
  for (std::size_t start : starts) argv.push_back(block.data() + start);
  kavrel::scrubSecrets(argv, result.secrets);

  std::vector<bool> secret(block.size(), false);
  for (const kavrel::SecretSpan& span : result.secrets) {
    check(span.arg < args.size(), "a secret lies in an argument");
    check(span.offset <= args[span.arg].size(), "a secret lies in its argument");
    for (std::size_t i = span.offset; i < args[span.arg].size(); ++i) {
      secret[starts[span.arg] + i] = true;
    }
  }
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (!secret[i]) {
      check(block[i] == before[i], "scrubbing touches only secrets");
      continue;
    }
    const bool first = i == 0 || !secret[i - 1];
    check(block[i] == (first ? 'x' : '\0'), "a secret becomes x and NULs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  if (!input.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = input.find('\0', start);
      args.push_back(input.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  const std::string usage = kavrel::usageText();
  const std::string_view envPassword = "env";
  const kavrel::ParseResult result = kavrel::parseArgs(args, envPassword);
  switch (result.exitCode) {
    case -1: {
      check(result.stderrText.empty(), "a run that goes on writes nothing");
      const kavrel::Config& c = result.config;
      check(comesFromArgs(c.KMLFile, "doc.kml", args), "KMLFile from args");
      check(comesFromArgs(c.Source.Url, "(127.0.0.1:3306)/vum", args), "Url from args");
      check(comesFromArgs(c.Source.Username, "gis", args), "Username from args");
      if (result.secrets.empty()) {
        check(c.Source.Password == envPassword, "password from MYSQL_PWD");
      } else {
        const kavrel::SecretSpan last = result.secrets.back();
        check(args[last.arg].substr(last.offset) == c.Source.Password,
              "the last secret is the password");
      }
      break;
    }
    case 0:
      check(result.stderrText == usage, "help writes the usage alone");
      break;
    case 2:
      checkError(result.stderrText, usage, args);
      break;
    default:
      check(false, "the status is -1, 0 or 2");
  }
  checkScrub(args, result);
  return 0;
}
