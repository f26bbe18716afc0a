// The run log's name and path, and its exclusive creation.
#include "app/run_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace kavrel {
namespace {

TEST(RunLogTest, NameFromLocalTime) {
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 4;
  when.tm_mday = 26;
  when.tm_hour = 8;
  when.tm_min = 5;
  when.tm_sec = 12;
  EXPECT_EQ(runLogName(when), "plovik-output-05-26-2026_080512.log");
}

TEST(RunLogTest, PathFromTmpdir) {
  struct Case {
    std::string tmpdir;
    std::string path;
  };
  const Case kCases[] = {
      {"", "/tmp/l.log"},
      {"/var/tmp/", "/var/tmp/l.log"},
      {"/var//tmp/./x/../", "/var/tmp/l.log"},
      {"  /var/tmp", "/var/tmp/l.log"},
      {"/var/tmp ", "/var/tmp /l.log"},  // trimming acts on the whole path only
      {"\t/a\n", "/a\n/l.log"},
      {"rel/dir", "rel/dir/l.log"},
      {"../up", "../up/l.log"},
      {".", "l.log"},
      {"/..", "/l.log"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tmpdir);
    EXPECT_EQ(runLogPath(c.tmpdir, "l.log"), c.path);
  }
}

TEST(RunLogTest, CreationNeverReusesAName) {
  test::TempDir dir;
  const std::string path = dir.file("run.log");
  test::writeFile(path, "existing");
  ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("run-1.log").c_str()), 0);

  auto [opened, err] = createRunLog(path);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(opened.path, dir.file("run-2.log"));
  opened.log.print("line %d\n", 1);
  opened.log.syncAndClose();
  EXPECT_EQ(test::readFile(dir.file("run-2.log")), "line 1\n");
  EXPECT_EQ(test::readFile(path), "existing");
  EXPECT_EQ(access(dir.file("victim").c_str(), F_OK), -1);

  auto [missing, missingErr] = createRunLog(dir.file("no/such/dir.log"));
  ASSERT_TRUE(missingErr);
  EXPECT_EQ(missingErr->message,
            "open " + dir.file("no/such/dir.log") + ": No such file or directory");
}

}  // namespace
}  // namespace kavrel
