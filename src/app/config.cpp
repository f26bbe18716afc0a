#include "app/config.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace kavrel {

namespace {

/// One option: its name, declared default, help text and the field of
/// Config that receives its value.
struct Option {
  std::string_view name;
  std::string_view defaultValue;
  std::string_view help;
  std::string& (*field)(Config&);
};

constexpr std::string_view kPasswordOption = "source-db-password";
constexpr std::string_view kUsernameOption = "source-db-username";

/// The options, in the order of declaration.
constexpr std::array<Option, 4> kOptions{{
    {"source-db-url", "(127.0.0.1:3306)/vum", "Source Orvo database connection",
     [](Config& c) -> std::string& { return c.Source.Url; }},
    {kUsernameOption, "gis", "Orvo database username",
     [](Config& c) -> std::string& { return c.Source.Username; }},
    {kPasswordOption, "", "Orvo database password",
     [](Config& c) -> std::string& { return c.Source.Password; }},
    {"kml-file", "doc.kml", "KML file to parse",
     [](Config& c) -> std::string& { return c.KMLFile; }},
}};

/// Operator options, listed after the four above in this order. A switch
/// sets a flag of Config and takes no separate value.
struct ExtraOption {
  std::string_view name;
  std::string_view help;
  bool& (*flag)(Config&);
  std::string& (*text)(Config&);
};

constexpr std::array<ExtraOption, 5> kExtraOptions{{
    {"dry-run", "Read only: print what the file would change, and write nothing to the database",
     [](Config& c) -> bool& { return c.DryRun; }, nullptr},
    {"multigeometry",
     "Also apply placemarks whose polygons stand inside MultiGeometry (their union)",
     [](Config& c) -> bool& { return c.MultiGeometry; }, nullptr},
    {"report", "Write a map of what was applied to this HTML file (and a .geojson beside it)",
     nullptr, [](Config& c) -> std::string& { return c.Report; }},
    {"root-documents", "Also walk the Documents at the file's root, after its Folders",
     [](Config& c) -> bool& { return c.RootDocuments; }, nullptr},
    {"break-run-lock", "On a cluster, take over the run lock at once from a run known to be dead",
     [](Config& c) -> bool& { return c.BreakRunLock; }, nullptr},
}};

const ExtraOption* findExtraOption(std::string_view name) {
  for (const ExtraOption& option : kExtraOptions) {
    if (option.name == name) {
      return &option;
    }
  }
  return nullptr;
}

/// A switch's value, as "=value" gives it.
std::optional<bool> parseSwitch(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == yes) {
      return true;
    }
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == no) {
      return false;
    }
  }
  return std::nullopt;
}

/// The indexes of kOptions in ascending byte order of the names: the order
/// of the usage listing.
constexpr std::array<std::size_t, kOptions.size()> kListingOrder = [] {
  std::array<std::size_t, kOptions.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(),
            [](std::size_t a, std::size_t b) { return kOptions[a].name < kOptions[b].name; });
  return order;
}();

const Option* findOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) {
      return &option;
    }
  }
  return nullptr;
}

/// The option a stray argument was probably meant to be: its name with the
/// leading dash lost or typed as a typographic dash, in any letter case, with
/// or without "=value"; or -kml-file for a map's name. Empty when none fits.
std::string likelyOption(std::string_view arg) {
  // A dash that word processors and chat programs put in place of "-".
  for (std::string_view dash :
       {"\u2010", "\u2011", "\u2012", "\u2013", "\u2014", "\u2015", "\u2212", "\ufe63", "\uff0d"}) {
    while (arg.substr(0, dash.size()) == dash) {
      arg.remove_prefix(dash.size());
    }
  }
  std::string name(arg.substr(0, arg.find('=')));
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (const Option& option : kOptions) {
    if (option.name == name) {
      return "-" + name;
    }
  }
  for (const ExtraOption& option : kExtraOptions) {
    if (option.name == name) {
      return "-" + name;
    }
  }
  if (name == "help" || name == "version") {
    return "-" + name;
  }
  for (std::string_view extension : {".kml", ".kmz"}) {
    if (name.size() > extension.size() && name.ends_with(extension)) {
      return "-kml-file " + shownName(arg);
    }
  }
  return "";
}

/// The error line for `arg`, an argument that is not an option: the program
/// takes nothing else, so a word that lost its dash would otherwise change
/// the run unseen (a stray "dry-run" made a real run).
std::string notAnOptionLine(std::string_view arg, bool afterEndOfOptions) {
  // A password given as a stray argument is not shown.
  std::string shown(arg);
  const std::string passwordOption = std::string(kPasswordOption) + "=";
  if (const std::size_t at = shown.find(passwordOption); at != std::string::npos) {
    shown = shown.substr(0, at + passwordOption.size()) + "xxxxx";
  }
  std::string line = "argument " + quoteForUsage(shown);
  if (afterEndOfOptions) {
    return line + " follows \"--\": kavrel takes no arguments other than options";
  }
  if (std::string option = likelyOption(shown); !option.empty()) {
    return line + " is not an option: did you mean " + option + "?";
  }
  return line + " is not an option: kavrel takes no arguments other than options";
}

/// Turns `result` into an option error: the error line, then the usage.
ParseResult optionError(ParseResult result, std::string line) {
  result.exitCode = 2;
  result.stderrText = std::move(line) + "\n" + usageText();
  return result;
}

}  // namespace

std::string usageText() {
  std::string text = "Usage of kavrel (";
  text += kVersion;
  text += "):\n";
  for (std::size_t index : kListingOrder) {
    const Option& option = kOptions[index];
    text += "  -";
    text += option.name;
    text += " string\n    \t";
    text += option.help;
    if (!option.defaultValue.empty()) {
      text += " (default " + quoteForUsage(option.defaultValue) + ")";
    }
    text += '\n';
  }
  for (const ExtraOption& option : kExtraOptions) {
    text += "  -";
    text += option.name;
    text += option.flag != nullptr ? "\n    \t" : " string\n    \t";
    text += option.help;
    text += '\n';
  }
  text += "  -version\n    \tPrint the program's name and version, then exit\n";
  return text;
}

std::string versionText() {
  std::string text = "kavrel ";
  text += kVersion;
  text += '\n';
  return text;
}

ParseResult parseArgs(const std::vector<std::string_view>& args,
                      std::optional<std::string_view> mysqlPwd) {
  ParseResult result;
  for (const Option& option : kOptions) {
    option.field(result.config) = option.defaultValue;
  }
  if (mysqlPwd) {
    result.config.Source.Password = *mysqlPwd;
    result.config.Source.PasswordGiven = true;
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      return optionError(std::move(result), notAnOptionLine(arg, false));
    }
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && dashes == 2) {
      // "--" ends the options; nothing may follow it.
      if (i + 1 < args.size()) {
        return optionError(std::move(result), notAnOptionLine(args[i + 1], true));
      }
      break;
    }

    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return optionError(std::move(result), "bad flag syntax: " + std::string(arg));
    }
    // A "=" can only split the argument after the name's first byte.
    const std::size_t equals = name.find('=');
    const bool hasValue = equals != std::string_view::npos;
    std::string_view value;
    if (hasValue) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const Option* option = findOption(name);
    const ExtraOption* extra = option == nullptr ? findExtraOption(name) : nullptr;
    if (extra != nullptr && extra->flag != nullptr) {
      std::optional<bool> on = hasValue ? parseSwitch(value) : true;
      if (!on) {
        return optionError(std::move(result), "invalid boolean value \"" + std::string(value) +
                                                  "\" for -" + std::string(name) + ": parse error");
      }
      extra->flag(result.config) = *on;
      continue;
    }
    if (option == nullptr && extra == nullptr) {
      if (name == "h" || name == "help") {
        result.exitCode = 0;
        result.stderrText = usageText();
        return result;
      }
      if (name == "version") {
        result.exitCode = 0;
        result.stdoutText = versionText();
        return result;
      }
      return optionError(std::move(result), "flag provided but not defined: -" + std::string(name));
    }

    SecretSpan where{i, dashes + name.size() + 1};
    if (!hasValue) {
      if (i + 1 == args.size()) {
        return optionError(std::move(result), "flag needs an argument: -" + std::string(name));
      }
      value = args[++i];
      where = {i, 0};
    }
    if (extra != nullptr) {
      // An empty file name would silently mean "no report".
      if (value.empty()) {
        return optionError(std::move(result), "invalid value \"\" for flag -" + std::string(name) +
                                                  ": empty file name");
      }
      extra->text(result.config) = value;
      continue;
    }
    option->field(result.config) = value;
    if (option->name == kPasswordOption) {
      result.secrets.push_back(where);
      result.config.Source.PasswordGiven = true;
    }
    if (option->name == kUsernameOption) {
      result.config.Source.UsernameGiven = true;
    }
  }
  return result;
}

void scrubSecrets(std::span<char* const> args, const std::vector<SecretSpan>& secrets) {
  for (const SecretSpan& secret : secrets) {
    if (secret.arg >= args.size() || args[secret.arg] == nullptr) {
      continue;
    }
    char* arg = args[secret.arg];
    const std::size_t length = std::strlen(arg);
    if (secret.offset >= length) {
      continue;
    }
    char* value = arg + secret.offset;
    value[0] = 'x';
    std::memset(value + 1, 0, length - secret.offset - 1);
  }
}

ParseResult initConfig(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }

  const char* mysqlPwd = std::getenv("MYSQL_PWD");
  ParseResult parsed =
      parseArgs(args, mysqlPwd ? std::optional<std::string_view>(mysqlPwd) : std::nullopt);
  // The values are copies by now, so the arguments can go.
  if (argc > 1) {
    scrubSecrets(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)),
                 parsed.secrets);
  }
  return parsed;
}

}  // namespace kavrel
