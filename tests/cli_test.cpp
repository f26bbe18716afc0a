// The built program end to end: exact standard output, standard error, exit
// status and run log for the usage, option errors, the run log's creation,
// the connection and the decoding of the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "app/config.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;

// The usage's exact bytes are checked against the text itself in the
// option reader's tests; here the program must print that text.
const std::string kUsage = usageText();

const std::regex kFatalLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(tmp()); }
  std::string tmp() const { return dir.file("tmp"); }
  std::map<std::string, std::string> env() const { return {{"TMPDIR", tmp()}}; }
  std::vector<std::string> logs() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> dbArgs(const test::TestDb& t) const {
    const auto& s = test::testServer();
    return {"-source-db-url",      t.url(),   "-source-db-username", s.user,
            "-source-db-password", s.password};
  }
  test::TempDir dir;
};

TEST_F(CliTest, HelpPrintsUsageOnlyAndCreatesNoLog) {
  for (const char* flag : {"-h", "--help", "-help=x"}) {
    SCOPED_TRACE(flag);
    test::ToolRun run = test::runTool({flag}, dir.path(), env());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kUsage);
    EXPECT_TRUE(logs().empty());
  }
}

// The version needs neither the run log's folder nor a server.
TEST_F(CliTest, VersionPrintsOneLineAndTouchesNothing) {
  for (const char* flag : {"-version", "--version"}) {
    SCOPED_TRACE(flag);
    test::ToolRun run = test::runTool({"-source-db-url", "(127.0.0.1:1)/x", flag}, dir.path(),
                                      {{"TMPDIR", dir.file("missing")}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "kavrel " + std::string(kVersion) + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(logs().empty());
  }
}

TEST_F(CliTest, OptionErrorsPrintLineAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case kCases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-kml-file"}, "flag needs an argument: -kml-file"},
      {{"---x"}, "bad flag syntax: ---x"},
      // A word without its dash is never left unread: no real run in place of
      // a dry run, no ./doc.kml in place of the map named without -kml-file.
      {{"-kml-file", "map.kml", "dry-run"},
       "argument \"dry-run\" is not an option: did you mean -dry-run?"},
      {{"stray", "-dry-run"},
       "argument \"stray\" is not an option: kavrel takes no arguments other than options"},
      {{"map.kml", "-dry-run"},
       "argument \"map.kml\" is not an option: did you mean -kml-file map.kml?"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    test::ToolRun run = test::runTool(c.args, dir.path(), env());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.line + "\n" + kUsage);
    EXPECT_TRUE(logs().empty());
  }
}

TEST_F(CliTest, MissingLogDirectoryFailsBeforeTheDatabase) {
  test::ToolRun run = test::runTool({"-source-db-url", "(127.0.0.1:1)/x"}, dir.path(),
                                    {{"TMPDIR", dir.file("missing")}});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(std::regex_match(
      run.out,
      std::regex(
          R"(Error \[open .*/missing/plovik-output-\d\d-\d\d-\d{4}_\d{6}\.log: No such file or directory\]\n)")))
      << run.out;
  EXPECT_TRUE(std::regex_match(run.err, kFatalLine)) << run.err;
  EXPECT_NE(run.err.find("No such file or directory"), std::string::npos);
}

TEST_F(CliTest, UnreachableServerLogsOnlyTheFailureAndNeverOpensTheFile) {
  test::ToolRun run =
      test::runTool({"-source-db-url", "tcp(127.0.0.1:1)/x", "-kml-file", "does-not-exist.kml"},
                    dir.path(), env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("Error [Can't connect to server on '127.0.0.1'", 0), 0u) << run.out;
  EXPECT_EQ(run.out.find("does-not-exist"), std::string::npos);
  EXPECT_TRUE(std::regex_match(run.err, kFatalLine)) << run.err;
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_TRUE(
      std::regex_match(logs()[0], std::regex(R"(plovik-output-\d\d-\d\d-\d{4}_\d{6}\.log)")));
  // Only the fatal line, the same as on standard error.
  EXPECT_EQ(test::readFile(tmp() + "/" + logs()[0]), run.err);
  struct stat st {};
  ASSERT_EQ(stat((tmp() + "/" + logs()[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~static_cast<unsigned>(umask(umask(0))));
}

TEST_F(CliTest, BadAddressAndParameterAreErrors) {
  for (const char* url : {"localhost/vum", "(127.0.0.1:1)/x?charset=latin1"}) {
    SCOPED_TRACE(url);
    test::ToolRun run = test::runTool({"-source-db-url", url}, dir.path(), env());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind("Error [invalid database address", 0), 0u) << run.out;
  }
}

TEST_F(CliTest, WrongPasswordShowsTheServersMessage) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  test::ToolRun run = test::runTool(
      {"-source-db-url", t.url(), "-source-db-username", "kavrel", "-source-db-password", "nope"},
      dir.path(), env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("Error [Access denied for user 'kavrel'@", 0), 0u) << run.out;
}

TEST_F(CliTest, PasswordFromEnvironment) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  const auto& s = test::testServer();
  test::writeFile(dir.file("doc.kml"), "<kml/>");
  auto vars = env();
  vars["MYSQL_PWD"] = s.password;
  test::ToolRun run =
      test::runTool({"-source-db-url", t.url(), "-source-db-username", s.user}, dir.path(), vars);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "Successfully Opened doc.kml\nLength 0\n");
}

// An option file supplies the whole login; one open to other users is
// warned about, and a wrong password from it shows nowhere.
TEST_F(CliTest, OptionFileSuppliesTheLoginAndItsPasswordShowsNowhere) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  const auto& s = test::testServer();
  // One region and nothing else: a run with nothing on standard error.
  test::writeFile(dir.file("doc.kml"), "<kml><Folder><name>R RNO</name></Folder></kml>");
  const std::string wrong = "Never-Shown-Pw-31";
  const std::string group = "[client]\nuser=" + s.user + "\nhost=" + s.host +
                            "\nport=" + std::to_string(s.port) + "\npassword=";
  std::string good = dir.file("good.cnf");
  test::writeFile(good, group + s.password + "\n");
  ::chmod(good.c_str(), 0600);
  std::string open = dir.file("open.cnf");
  test::writeFile(open, group + wrong + "\n");
  ::chmod(open.c_str(), 0644);

  test::ToolRun run = test::runTool({"-source-db-url", "()/" + t.name() + "?option-file=" + good},
                                    dir.path(), env());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "Successfully Opened doc.kml\nLength 1\n\nRegion: R RNO\n");
  EXPECT_EQ(run.err, "");

  for (const std::string& name : logs()) {
    fs::remove(dir.file("tmp/" + name));
  }
  run = test::runTool({"-source-db-url", "()/" + t.name() + "?option-file=" + open}, dir.path(),
                      env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("Error [Access denied for user '" + s.user + "'@", 0), 0u) << run.out;
  EXPECT_EQ(
      run.err.rfind(
          "kavrel: warning: option file \"" + open + "\" is open to other users (mode 0644)", 0),
      0u)
      << run.err;
  ASSERT_EQ(logs().size(), 1u);
  const std::string log = test::readFile(dir.file("tmp/" + logs()[0]));
  for (const std::string& text : {run.out, run.err, log}) {
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  }
}

TEST_F(CliTest, FileErrorsAfterConnecting) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  fs::create_directory(dir.file("adir"));
  test::writeFile(dir.file("bad.kml"), "<kml><Folder><name>x</name></kml>");
  test::writeFile(dir.file("latin.kml"), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><kml/>");
  struct Case {
    std::string file;
    std::string out;
  };
  const Case kCases[] = {
      {"missing.kml", "Error [open missing.kml: No such file or directory]\n"},
      {"adir", "Successfully Opened doc.kml\nError [cannot read the file: Is a directory]\n"},
      {"bad.kml", "Successfully Opened doc.kml\nError [mismatched tag at line 1, column 29]\n"},
      {"latin.kml",
       "Successfully Opened doc.kml\nError [encoding ISO-8859-1 is not supported: the file must "
       "be UTF-8]\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = dbArgs(t);
    args.insert(args.end(), {"-kml-file", c.file});
    test::ToolRun run = test::runTool(args, dir.path(), env());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_TRUE(std::regex_match(run.err, kFatalLine)) << run.err;
  }
  EXPECT_EQ(t.count("orvo_tag"), 0);
}

// A table another session keeps locked ends the run at the lock-wait limit,
// with a message that says what it waited for, not after the server's day.
TEST_F(CliTest, TableLockedByAnotherSessionEndsTheRunAtTheLockWaitLimit) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  Connection holder = test::connectTo(t.name());
  ASSERT_TRUE(holder.isOpen());
  auto lockErr = holder.run("LOCK TABLES orvo_tag WRITE");
  ASSERT_FALSE(lockErr) << lockErr->message;
  test::writeFile(dir.file("doc.kml"),
                  "<kml><Folder><name>North RNO</name><Folder><name>Market ANO</name>"
                  "</Folder></Folder></kml>");
  std::vector<std::string> args = dbArgs(t);
  args[1] += "?lock-wait-timeout=2s";
  auto start = std::chrono::steady_clock::now();
  test::ToolRun run = test::runTool(args, dir.path(), env());
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Error [Lock wait timeout exceeded; try restarting transaction (another "
                         "session held a lock on a table or rows this run needed for longer than "
                         "lock-wait-timeout allows)]\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(std::regex_match(run.err, kFatalLine)) << run.err;
  EXPECT_LT(took, 15.0);
  ASSERT_FALSE(holder.run("UNLOCK TABLES"));
  EXPECT_EQ(t.count("orvo_tag"), 0);
}

TEST_F(CliTest, RootDocumentAppliesNothingAndSaysWhy) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  std::int64_t other = t.addTag("Cleaning crew");
  t.addTag("North RNO");
  test::writeFile(dir.file("doc.kml"),
                  "<kml><Document><Folder><name>North RNO</name></Folder></Document></kml>");
  test::ToolRun run = test::runTool(dbArgs(t), dir.path(), env());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Successfully Opened doc.kml\nTag: " + std::to_string(other) + "\nLength 0\n");
  EXPECT_NE(run.err.find("root holds no Folder"), std::string::npos) << run.err;
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(test::readFile(tmp() + "/" + logs()[0]), "");
}

// An exception no step expects (here memory running out, as a library
// reports it) ends the run as any failure does: the console's error line,
// the fatal line and what stands on standard error and in the run log, and
// exit status 1, not an abort. A region name of control characters is shown
// escaped at four times its length: only that allocation is refused.
TEST_F(CliTest, UnexpectedExceptionEndsTheRunThroughTheFatalPath) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime must come first among the loaded libraries";
#else
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  constexpr std::size_t kNameBytes = 1 << 20;
  test::writeFile(dir.file("doc.kml"), "<kml><Folder><name>RNO" + std::string(kNameBytes, '\x7f') +
                                           "</name></Folder></kml>");
  std::map<std::string, std::string> withLimit = env();
  withLimit["LD_PRELOAD"] = KAVREL_NEW_LIMIT_PRELOAD;
  withLimit["KAVREL_TEST_NEW_LIMIT"] = std::to_string(kNameBytes * 3 / 2);
  test::ToolRun run = test::runTool(dbArgs(t), dir.path(), withLimit);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "Successfully Opened doc.kml\nLength 1\nError [unexpected failure: std::bad_alloc]\n");
  const std::regex fatal(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} unexpected failure: std::bad_alloc\n)"
      "kavrel: the run stopped early; no placemark was committed.\n");
  EXPECT_TRUE(std::regex_match(run.err, fatal)) << run.err;
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(test::readFile(tmp() + "/" + logs()[0]), run.err);
  EXPECT_EQ(t.count("orvo_tag"), 0);
#endif
}

// The run log lives in a shared directory under a predictable name: a file
// or link planted there under that name is never opened or written through.
TEST_F(CliTest, ExistingLogNameIsNeverReused) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  test::writeFile(dir.file("doc.kml"), "<kml/>");
  test::writeFile(dir.file("victim"), "keep me");
  // Plant the names of this second and the next few, as a file and a link.
  std::time_t now = std::time(nullptr);
  for (int i = 0; i < 3; ++i) {
    std::time_t when = now + i;
    std::tm local{};
    localtime_r(&when, &local);
    char name[64];
    std::strftime(name, sizeof name, "plovik-output-%m-%d-%Y_%H%M%S.log", &local);
    ASSERT_EQ(symlink(dir.file("victim").c_str(), (tmp() + "/" + name).c_str()), 0);
  }
  size_t planted = logs().size();
  test::ToolRun run = test::runTool(dbArgs(t), dir.path(), env());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(test::readFile(dir.file("victim")), "keep me");
  EXPECT_EQ(logs().size(), planted + 1);
  bool suffixed = false;
  for (const std::string& name : logs()) {
    suffixed = suffixed || std::regex_match(name, std::regex(R"(plovik-output-.*_\d{6}-1\.log)"));
  }
  EXPECT_TRUE(suffixed);
}

TEST_F(CliTest, LogDirectoryFromTmpdir) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  test::writeFile(dir.file("doc.kml"), "<kml/>");
  fs::create_directory(dir.file("sub"));
  struct Case {
    std::string tmpdir;
    std::string where;  // the directory the log must land in
  };
  const Case kCases[] = {
      {tmp() + "/", tmp()},
      {"  " + tmp() + "/./../tmp//", tmp()},
      {"sub", dir.file("sub")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tmpdir);
    auto before = std::distance(fs::directory_iterator(c.where), fs::directory_iterator());
    test::ToolRun run = test::runTool(dbArgs(t), dir.path(), {{"TMPDIR", c.tmpdir}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    auto after = std::distance(fs::directory_iterator(c.where), fs::directory_iterator());
    EXPECT_EQ(after, before + 1);
  }
}

}  // namespace
}  // namespace kavrel
