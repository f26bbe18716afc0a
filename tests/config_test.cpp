// The option reader: what each command line gives (values, help, the three
// option errors with their exact text), the usage bytes, the MYSQL_PWD
// fallback and the scrubbing of the password from the process's arguments.

#include "app/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {
namespace {

constexpr std::string_view kUsage =
    "Usage of kavrel (1.0.6):\n"
    "  -kml-file string\n"
    "    \tKML file to parse (default \"doc.kml\")\n"
    "  -source-db-password string\n"
    "    \tOrvo database password\n"
    "  -source-db-url string\n"
    "    \tSource Orvo database connection (default \"(127.0.0.1:3306)/vum\")\n"
    "  -source-db-username string\n"
    "    \tOrvo database username (default \"gis\")\n"
    "  -dry-run\n"
    "    \tRead only: print what the file would change, and write nothing to the database\n"
    "  -multigeometry\n"
    "    \tAlso apply placemarks whose polygons stand inside MultiGeometry (their union)\n"
    "  -report string\n"
    "    \tWrite a map of what was applied to this HTML file (and a .geojson beside it)\n"
    "  -root-documents\n"
    "    \tAlso walk the Documents at the file's root, after its Folders\n"
    "  -break-run-lock\n"
    "    \tOn a cluster, take over the run lock at once from a run known to be dead\n"
    "  -version\n"
    "    \tPrint the program's name and version, then exit\n";

constexpr std::string_view kDefaultUrl = "(127.0.0.1:3306)/vum";

struct Case {
  std::vector<std::string_view> args;
  std::optional<std::string_view> mysqlPwd = std::nullopt;
  int exitCode = -1;
  // For exit code 2: the error line (the usage follows it). Unused otherwise.
  std::string_view errorLine = "";
  // The values, checked only when the run goes on.
  std::string_view kmlFile = "doc.kml";
  std::string_view url = kDefaultUrl;
  std::string_view username = "gis";
  std::string_view password = "";
  // The operator options.
  bool dryRun = false;
  bool rootDocuments = false;
  bool multiGeometry = false;
  std::string_view report = "";
};

const Case kCases[] = {
    // Values.
    {.args = {}},
    // Operator switches take no separate value; "=value" sets them.
    {.args = {"-dry-run", "-kml-file", "b.kml"}, .kmlFile = "b.kml", .dryRun = true},
    {.args = {"--dry-run", "-kml-file", "b.kml"}, .kmlFile = "b.kml", .dryRun = true},
    {.args = {"-dry-run=false"}},
    {.args = {"-dry-run", "-dry-run=0"}},
    {.args = {"-root-documents=T", "-multigeometry=1"},
     .rootDocuments = true,
     .multiGeometry = true},
    {.args = {"-multigeometry=True", "-root-documents=TRUE"},
     .rootDocuments = true,
     .multiGeometry = true},
    {.args = {"-dry-run=yes"},
     .exitCode = 2,
     .errorLine = "invalid boolean value \"yes\" for -dry-run: parse error"},
    {.args = {"-root-documents="},
     .exitCode = 2,
     .errorLine = "invalid boolean value \"\" for -root-documents: parse error"},
    {.args = {"-report", "map.html"}, .report = "map.html"},
    {.args = {"-report=-x.html"}, .report = "-x.html"},
    {.args = {"-report"}, .exitCode = 2, .errorLine = "flag needs an argument: -report"},
    // An empty report path is refused rather than read as "no report".
    {.args = {"-report", ""},
     .exitCode = 2,
     .errorLine = "invalid value \"\" for flag -report: empty file name"},
    {.args = {"-report=a.html", "--report="},
     .exitCode = 2,
     .errorLine = "invalid value \"\" for flag -report: empty file name"},
    {.args = {"-kml-file=b.kml"}, .kmlFile = "b.kml"},
    {.args = {"--kml-file", "b.kml"}, .kmlFile = "b.kml"},
    {.args = {"-kml-file", "b.kml"}, .kmlFile = "b.kml"},
    {.args = {"--kml-file=b.kml"}, .kmlFile = "b.kml"},
    {.args = {"-kml-file", "a.kml", "-kml-file", "b.kml"}, .kmlFile = "b.kml"},
    {.args = {"-kml-file=a.kml", "--kml-file=b.kml"}, .kmlFile = "b.kml"},
    {.args = {"-kml-file", "-x.kml"}, .kmlFile = "-x.kml"},
    {.args = {"-kml-file", "-h"}, .kmlFile = "-h"},
    {.args = {"-kml-file", "--"}, .kmlFile = "--"},
    {.args = {"-kml-file", "-"}, .kmlFile = "-"},
    {.args = {"-kml-file", ""}, .kmlFile = ""},
    {.args = {"-kml-file="}, .kmlFile = ""},
    {.args = {"-kml-file=a=b"}, .kmlFile = "a=b"},
    {.args = {"-kml-file=="}, .kmlFile = "="},
    {.args = {"-kml-file= a b.kml\t"}, .kmlFile = " a b.kml\t"},
    {.args = {"-kml-file=k\xc3\xa4rtchen.kml"}, .kmlFile = "k\xc3\xa4rtchen.kml"},
    {.args = {"--source-db-url=tcp(db:3306)/orvo", "-source-db-username", "admin",
              "--source-db-password", "s3cret", "-kml-file", "m.kml"},
     .kmlFile = "m.kml",
     .url = "tcp(db:3306)/orvo",
     .username = "admin",
     .password = "s3cret"},
    {.args = {"-source-db-url=no-slash"}, .url = "no-slash"},
    {.args = {"-source-db-username="}, .username = ""},
    {.args = {"-source-db-password=p=w \"x\""}, .password = "p=w \"x\""},
    // An argument that is not an option is refused wherever it stands, before
    // anything it comes before is read: a word that lost its dash must not
    // silently leave its option off (a real run instead of a dry run) or the
    // map's name unread (./doc.kml applied instead).
    {.args = {"-kml-file", "map.kml", "dry-run"},
     .exitCode = 2,
     .errorLine = "argument \"dry-run\" is not an option: did you mean -dry-run?"},
    {.args = {"stray", "-dry-run"},
     .exitCode = 2,
     .errorLine =
         "argument \"stray\" is not an option: kavrel takes no arguments other than options"},
    {.args = {"map.kml", "-dry-run"},
     .exitCode = 2,
     .errorLine = "argument \"map.kml\" is not an option: did you mean -kml-file map.kml?"},
    {.args = {"-dry-run", "b.KMZ"},
     .exitCode = 2,
     .errorLine = "argument \"b.KMZ\" is not an option: did you mean -kml-file b.KMZ?"},
    {.args = {"-kml-file", "a.kml", "Dry-Run=1"},
     .exitCode = 2,
     .errorLine = "argument \"Dry-Run=1\" is not an option: did you mean -dry-run?"},
    {.args = {"\u2013dry-run"},
     .exitCode = 2,
     .errorLine = "argument \"\u2013dry-run\" is not an option: did you mean -dry-run?"},
    {.args = {"\u2014\u2014report", "r.html"},
     .exitCode = 2,
     .errorLine = "argument \"\u2014\u2014report\" is not an option: did you mean -report?"},
    {.args = {"kml-file", "a.kml"},
     .exitCode = 2,
     .errorLine = "argument \"kml-file\" is not an option: did you mean -kml-file?"},
    {.args = {"-kml-file", "a.kml", "extra", "-h"},
     .exitCode = 2,
     .errorLine =
         "argument \"extra\" is not an option: kavrel takes no arguments other than options"},
    {.args = {"-kml-file", "a.kml", "extra", "-verbose"},
     .exitCode = 2,
     .errorLine =
         "argument \"extra\" is not an option: kavrel takes no arguments other than options"},
    {.args = {"-", "-kml-file", "b.kml"},
     .exitCode = 2,
     .errorLine = "argument \"-\" is not an option: kavrel takes no arguments other than options"},
    {.args = {"", "-kml-file", "b.kml"},
     .exitCode = 2,
     .errorLine = "argument \"\" is not an option: kavrel takes no arguments other than options"},
    // The argument is shown escaped, so it cannot forge a line of its own.
    {.args = {"a\nb\x1b[2J"},
     .exitCode = 2,
     .errorLine = "argument \"a\\nb\\x1b[2J\" is not an option: kavrel takes no arguments other "
                  "than options"},
    // A password in a stray argument is not shown.
    {.args = {"source-db-password=s3cret"},
     .exitCode = 2,
     .errorLine = "argument \"source-db-password=xxxxx\" is not an option: did you mean "
                  "-source-db-password?"},
    {.args = {"--", "-source-db-password=s3cret"},
     .exitCode = 2,
     .errorLine = "argument \"-source-db-password=xxxxx\" follows \"--\": kavrel takes no "
                  "arguments other than options"},
    // "--" ends the options, and nothing may follow it.
    {.args = {"-kml-file=a.kml", "--"}, .kmlFile = "a.kml"},
    {.args = {"--", "-kml-file", "b.kml"},
     .exitCode = 2,
     .errorLine = "argument \"-kml-file\" follows \"--\": kavrel takes no arguments other than "
                  "options"},
    {.args = {"-kml-file=a.kml", "--", "-h"},
     .exitCode = 2,
     .errorLine = "argument \"-h\" follows \"--\": kavrel takes no arguments other than options"},
    // Help asked for before a stray argument still wins, as before an
    // unknown option.
    {.args = {"-h", "extra"}, .exitCode = 0},
    // The password from the environment, unless the option is given.
    {.args = {}, .mysqlPwd = "from-env", .password = "from-env"},
    {.args = {}, .mysqlPwd = "", .password = ""},
    {.args = {"-source-db-password", "cli"}, .mysqlPwd = "from-env", .password = "cli"},
    {.args = {"-source-db-password="}, .mysqlPwd = "from-env", .password = ""},
    // Help.
    {.args = {"-h"}, .exitCode = 0},
    {.args = {"-help"}, .exitCode = 0},
    {.args = {"--h"}, .exitCode = 0},
    {.args = {"--help"}, .exitCode = 0},
    {.args = {"-h=1"}, .exitCode = 0},
    {.args = {"--help="}, .exitCode = 0},
    {.args = {"-kml-file", "a.kml", "-h"}, .exitCode = 0},
    {.args = {"-help", "-verbose"}, .exitCode = 0},
    {.args = {"-h", "-kml-file"}, .exitCode = 0},
    {.args = {"-h"}, .mysqlPwd = "from-env", .exitCode = 0},
    // Errors.
    {.args = {"-verbose"}, .exitCode = 2, .errorLine = "flag provided but not defined: -verbose"},
    {.args = {"--verbose=1"},
     .exitCode = 2,
     .errorLine = "flag provided but not defined: -verbose"},
    {.args = {"-H"}, .exitCode = 2, .errorLine = "flag provided but not defined: -H"},
    {.args = {"-kml"}, .exitCode = 2, .errorLine = "flag provided but not defined: -kml"},
    {.args = {"-KML-FILE=a"},
     .exitCode = 2,
     .errorLine = "flag provided but not defined: -KML-FILE"},
    {.args = {"-kml-file =a"},
     .exitCode = 2,
     .errorLine = "flag provided but not defined: -kml-file "},
    {.args = {"-kml-file=a.kml", "-x=1", "-kml-file"},
     .exitCode = 2,
     .errorLine = "flag provided but not defined: -x"},
    {.args = {"-kml-file"}, .exitCode = 2, .errorLine = "flag needs an argument: -kml-file"},
    {.args = {"-source-db-url", "x", "--source-db-password"},
     .exitCode = 2,
     .errorLine = "flag needs an argument: -source-db-password"},
    {.args = {"---x"}, .exitCode = 2, .errorLine = "bad flag syntax: ---x"},
    {.args = {"---kml-file=a"}, .exitCode = 2, .errorLine = "bad flag syntax: ---kml-file=a"},
    {.args = {"---"}, .exitCode = 2, .errorLine = "bad flag syntax: ---"},
    {.args = {"-=x"}, .exitCode = 2, .errorLine = "bad flag syntax: -=x"},
    {.args = {"-="}, .exitCode = 2, .errorLine = "bad flag syntax: -="},
    {.args = {"--="}, .exitCode = 2, .errorLine = "bad flag syntax: --="},
    {.args = {"--=x"}, .exitCode = 2, .errorLine = "bad flag syntax: --=x"},
    {.args = {"-kml-file=a", "-=", "-h"}, .exitCode = 2, .errorLine = "bad flag syntax: -="},
};

TEST(ParseArgs, Cases) {
  for (const Case& c : kCases) {
    std::string trace = "args:";
    for (std::string_view arg : c.args) trace += " [" + std::string(arg) + "]";
    if (c.mysqlPwd) trace += " MYSQL_PWD=[" + std::string(*c.mysqlPwd) + "]";
    SCOPED_TRACE(trace);

    const ParseResult r = parseArgs(c.args, c.mysqlPwd);
    ASSERT_EQ(r.exitCode, c.exitCode);
    if (c.exitCode == 0) {
      EXPECT_EQ(r.stderrText, kUsage);
      continue;
    }
    if (c.exitCode == 2) {
      EXPECT_EQ(r.stderrText, std::string(c.errorLine) + "\n" + std::string(kUsage));
      continue;
    }
    EXPECT_EQ(r.stderrText, "");
    EXPECT_EQ(r.config.KMLFile, c.kmlFile);
    EXPECT_EQ(r.config.Source.Url, c.url);
    EXPECT_EQ(r.config.Source.Username, c.username);
    EXPECT_EQ(r.config.Source.Password, c.password);
    EXPECT_EQ(r.config.DryRun, c.dryRun);
    EXPECT_EQ(r.config.RootDocuments, c.rootDocuments);
    EXPECT_EQ(r.config.MultiGeometry, c.multiGeometry);
    EXPECT_EQ(r.config.Report, c.report);
  }
}

// -version prints one line on standard output and ends the run like help:
// wherever it stands before an error, and whatever follows it.
TEST(ParseArgs, Version) {
  const std::vector<std::vector<std::string_view>> asks = {
      {"-version"},       {"--version"},
      {"-version=1"},     {"-kml-file", "a.kml", "--version", "-verbose"},
      {"-version", "-h"},
  };
  for (const auto& args : asks) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ParseResult r = parseArgs(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stdoutText, "kavrel 1.0.6\n");
    EXPECT_EQ(r.stderrText, "");
  }
  // Help asked for first wins; a stray argument before it is an error.
  EXPECT_EQ(parseArgs({"-h", "-version"}).stdoutText, "");
  EXPECT_EQ(parseArgs({"a.kml", "-version"}).exitCode, 2);
}

// An option file fills in only what was not given, so a value equal to the
// default or empty still counts as given.
TEST(ParseArgs, MarksTheLoginValuesGiven) {
  struct GivenCase {
    std::vector<std::string_view> args;
    std::optional<std::string_view> mysqlPwd;
    bool usernameGiven;
    bool passwordGiven;
  };
  const GivenCase cases[] = {
      {{}, std::nullopt, false, false},
      {{"-source-db-url=()/x", "-kml-file", "a.kml"}, std::nullopt, false, false},
      {{"-source-db-username=gis"}, std::nullopt, true, false},
      {{"--source-db-password", ""}, std::nullopt, false, true},
      {{}, "", false, true},
      {{"-source-db-username", "u"}, "pw", true, true},
  };
  for (const GivenCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParseResult r = parseArgs(c.args, c.mysqlPwd);
    ASSERT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.config.Source.UsernameGiven, c.usernameGiven);
    EXPECT_EQ(r.config.Source.PasswordGiven, c.passwordGiven);
  }
}

TEST(Usage, ExactBytes) {
  EXPECT_EQ(usageText(), kUsage);
  // The listing shows the declared defaults, never the given values.
  EXPECT_EQ(parseArgs({"-kml-file=x.kml", "-source-db-password=pw", "-help"}).stderrText, kUsage);
}

TEST(ParseArgs, SecretSpans) {
  struct SpanCase {
    std::vector<std::string_view> args;
    std::vector<SecretSpan> secrets;
  };
  const SpanCase cases[] = {
      {{}, {}},
      {{"-kml-file", "-source-db-password=pw"}, {}},
      {{"-source-db-password=pw"}, {{0, 20}}},
      {{"--source-db-password=pw"}, {{0, 21}}},
      {{"-source-db-password="}, {{0, 20}}},
      {{"-kml-file=a", "-source-db-password", "pw"}, {{2, 0}}},
      {{"-source-db-password", "a", "--source-db-password=b"}, {{1, 0}, {2, 21}}},
      {{"-source-db-password=a", "--", "-source-db-password=b"}, {{0, 20}}},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parseArgs(c.args).secrets, c.secrets);
  }
}

/// Mutable copies of arguments laid out as the kernel does: each one followed
/// by its NUL byte, back to back in one block.
class ArgBlock {
 public:
  explicit ArgBlock(const std::vector<std::string_view>& args) {
    for (std::string_view arg : args) {
      starts_.push_back(block_.size());
      block_.append(arg);
      block_.push_back('\0');
    }
    for (std::size_t start : starts_) argv_.push_back(block_.data() + start);
  }
  std::vector<std::string_view> views() const { return {argv_.begin(), argv_.end()}; }
  std::span<char* const> span() const { return argv_; }
  char** argv() { return argv_.data(); }
  int argc() const { return static_cast<int>(argv_.size()); }
  /// Every byte of the block, NULs included.
  const std::string& bytes() const { return block_; }

 private:
  std::string block_;
  std::vector<std::size_t> starts_;
  std::vector<char*> argv_;
};

using namespace std::string_literals;

TEST(ScrubSecrets, OverwritesOnlyThePasswordValues) {
  struct ScrubCase {
    std::vector<std::string_view> args;
    std::string bytesAfter;
  };
  const ScrubCase cases[] = {
      {{"-source-db-password=secret", "-kml-file", "a.kml"},
       "-source-db-password=x\0\0\0\0\0\0-kml-file\0a.kml\0"s},
      {{"--source-db-password", "secret", "-kml-file=a.kml"},
       "--source-db-password\0x\0\0\0\0\0\0-kml-file=a.kml\0"s},
      // Every value given, not only the last one.
      {{"-source-db-password=ab", "-source-db-password", "c"},
       "-source-db-password=x\0\0-source-db-password\0x\0"s},
      // Nothing to hide in an empty value.
      {{"-source-db-password=", "-source-db-password", ""},
       "-source-db-password=\0-source-db-password\0\0"s},
      // The same text where it is no password stays.
      {{"-kml-file", "-source-db-password=secret"}, "-kml-file\0-source-db-password=secret\0"s},
  };
  for (const ScrubCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ArgBlock block(c.args);
    const ParseResult r = parseArgs(block.views());
    ASSERT_EQ(r.exitCode, -1);
    const std::string password = r.config.Source.Password;
    scrubSecrets(block.span(), r.secrets);
    EXPECT_EQ(block.bytes(), c.bytesAfter);
    // The parsed value is a copy and survives the scrubbing.
    EXPECT_EQ(r.config.Source.Password, password);
  }
}

TEST(ScrubSecrets, IgnoresSpansOutsideTheArguments) {
  ArgBlock block({"-source-db-password=pw"});
  scrubSecrets(block.span(), {{1, 0}, {0, 22}, {0, 99}});
  EXPECT_EQ(block.bytes(), "-source-db-password=pw\0"s);
}

/// Sets or unsets MYSQL_PWD for one test and puts back what was there.
class ScopedMysqlPwd {
 public:
  explicit ScopedMysqlPwd(const char* value) {
    if (const char* old = std::getenv("MYSQL_PWD")) old_ = old;
    set(value);
  }
  ~ScopedMysqlPwd() { set(old_ ? old_->c_str() : nullptr); }
  ScopedMysqlPwd(const ScopedMysqlPwd&) = delete;
  ScopedMysqlPwd& operator=(const ScopedMysqlPwd&) = delete;

 private:
  static void set(const char* value) {
    if (value) {
      setenv("MYSQL_PWD", value, 1);
    } else {
      unsetenv("MYSQL_PWD");
    }
  }
  std::optional<std::string> old_;
};

TEST(InitConfig, CopiesTheValuesAndScrubsThePassword) {
  ScopedMysqlPwd env("from-env");
  ArgBlock block({"kavrel", "-source-db-url=tcp(h:1)/s", "-source-db-password", "secret",
                  "-kml-file", "a.kml"});
  const Config config = initConfig(block.argc(), block.argv()).config;
  EXPECT_EQ(config.Source.Url, "tcp(h:1)/s");
  EXPECT_EQ(config.Source.Username, "gis");
  EXPECT_EQ(config.Source.Password, "secret");
  EXPECT_EQ(config.KMLFile, "a.kml");
  EXPECT_EQ(block.bytes(),
            "kavrel\0-source-db-url=tcp(h:1)/s\0-source-db-password\0"
            "x\0\0\0\0\0\0-kml-file\0a.kml\0"s);
}

TEST(InitConfig, TakesThePasswordFromMysqlPwd) {
  ScopedMysqlPwd env("from-env");
  ArgBlock block({"kavrel"});
  const Config config = initConfig(block.argc(), block.argv()).config;
  EXPECT_EQ(config.Source.Password, "from-env");
  EXPECT_EQ(config.KMLFile, "doc.kml");
}

TEST(InitConfig, DefaultsWithoutMysqlPwd) {
  ScopedMysqlPwd env(nullptr);
  ArgBlock block({"kavrel"});
  const Config config = initConfig(block.argc(), block.argv()).config;
  EXPECT_EQ(config.Source.Url, kDefaultUrl);
  EXPECT_EQ(config.Source.Username, "gis");
  EXPECT_EQ(config.Source.Password, "");
  EXPECT_EQ(config.KMLFile, "doc.kml");
}

// Help and option errors give their texts and exit codes to the run driver,
// which writes them and ends with that status.
TEST(InitConfig, HelpEndsWithStatusZero) {
  ArgBlock block({"kavrel", "-kml-file", "a.kml", "--help"});
  const ParseResult r = initConfig(block.argc(), block.argv());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stderrText, std::string(kUsage));
  EXPECT_EQ(r.stdoutText, "");
}

TEST(InitConfig, OptionErrorEndsWithStatusTwo) {
  ArgBlock block({"kavrel", "-verbose"});
  const ParseResult r = initConfig(block.argc(), block.argv());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.stderrText, "flag provided but not defined: -verbose\n" + std::string(kUsage));
}

}  // namespace
}  // namespace kavrel
