#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

/// The source database's connection settings.
struct SourceConfig {
  std::string Url;       ///< the address part of the data source name
  std::string Username;  ///< the database user name
  std::string Password;  ///< the database password; never printed
  /// Whether -source-db-username was given; else Username holds the default.
  bool UsernameGiven = false;
  /// Whether -source-db-password was given or MYSQL_PWD set; else Password
  /// is empty.
  bool PasswordGiven = false;
};

/// The tool's whole configuration, taken from the command line.
struct Config {
  SourceConfig Source;
  std::string KMLFile;  ///< the path of the KML file to read
  /// Operator options beyond the four above; each is off unless given, and
  /// a run without them prints and writes exactly what it always did.
  bool DryRun = false;         ///< -dry-run: read only, print what would change
  bool RootDocuments = false;  ///< -root-documents: walk the root's Documents too
  bool MultiGeometry = false;  ///< -multigeometry: apply polygons inside MultiGeometry
  std::string Report;          ///< -report FILE: write a map of what was applied
  bool BreakRunLock = false;   ///< -break-run-lock: take a cluster's run lock over at once
};

/// The program's version (the project's, from the build), shown by the
/// usage heading and -version.
inline constexpr std::string_view kVersion = KAVREL_VERSION;

/// Where a password value sits in the arguments: argument `arg` (counted
/// after the program name), from byte `offset` to its end.
struct SecretSpan {
  std::size_t arg = 0;
  std::size_t offset = 0;

  friend bool operator==(const SecretSpan&, const SecretSpan&) = default;
};

/// What reading the arguments gives.
struct ParseResult {
  /// The four values: given on the command line, or else the defaults (the
  /// password, when not given, from the environment's MYSQL_PWD if set).
  /// Meaningful only when `exitCode` is -1.
  Config config;
  /// -1: the run goes on; 0: help or the version was asked for; 2: an
  /// option error.
  int exitCode = -1;
  /// The exact text for standard output: the version line for -version,
  /// else empty.
  std::string stdoutText;
  /// The exact text for standard error: empty when the run goes on, the
  /// usage for help, the error line and the usage for an option error.
  std::string stderrText;
  /// Every place read so far that holds a password value, in order (also
  /// on help or an error); when the run goes on, the last one holds the
  /// password in `config`.
  std::vector<SecretSpan> secrets;
};

/// Reads the options from `args`, the arguments after the program name, left
/// to right: one or two dashes and a name make an option; its value follows
/// the first "=" or is the next argument, whatever it holds; the last value
/// given wins. A switch (-dry-run, -root-documents, -multigeometry, -break-run-lock) takes no
/// next argument: alone it means true, and "=value" sets it from 1, 0, t, f,
/// true, false (any of TRUE, True); another value is an option error. Every argument must be
/// an option or an option's value: one that does not begin with "-" (a lone "-" and the empty
/// argument included) is an option error naming it, with "did you mean -NAME?" when it is an
/// option's name that lost its dash (or has a typographic dash, or other letter case), or
/// "did you mean -kml-file NAME?" for a .kml or .kmz name. A "--" ends the reading; an argument
/// after it is an option error too.
/// "-h", "-help", "--h", "--help" (with or without "=value") ask for help;
/// "-version" and "--version" (likewise) for the version line on standard
/// output.
/// An unknown name, a missing value or ---x / -=x is an option error.
/// `mysqlPwd` is the MYSQL_PWD environment value, or nullopt when unset; it
/// is the password only when -source-db-password is not given at all.
/// An empty -report value is an option error (it would silently mean no
/// report). Never fails otherwise; no other value is checked.
ParseResult parseArgs(const std::vector<std::string_view>& args,
                      std::optional<std::string_view> mysqlPwd = std::nullopt);

/// The usage text, byte for byte: the heading "Usage of kavrel (1.0.6):"
/// and two lines per option, the four connection and file options first,
/// sorted by name, showing the declared defaults; then the operator options
/// in the same layout.
std::string usageText();

/// "kavrel <version>" and a line feed: what -version prints.
std::string versionText();

/// Overwrites the password values that `secrets` names inside `args` (the
/// process's arguments after the program name, in their own memory): the
/// value's first byte becomes 'x' and the rest NUL bytes, so the password
/// no longer shows in the process's command line. An empty value stays as it
/// is; spans outside `args` are ignored.
void scrubSecrets(std::span<char* const> args, const std::vector<SecretSpan>& secrets);

/// Parses the process's arguments after the program name (MYSQL_PWD from the
/// environment as parseArgs says), then scrubs every password value read
/// from `argv`. Prints nothing: on help, the version or an option error the
/// caller writes the result's texts and ends with its exit code.
ParseResult initConfig(int argc, char** argv);

}  // namespace kavrel
