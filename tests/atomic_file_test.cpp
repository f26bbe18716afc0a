// A file written beside its path and renamed into place: nothing at the path
// changes before the rename, and nothing temporary outlives the file.
#include "base/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "support/temp_dir.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(PendingFile, PathUntouchedUntilCommitAndNoTemporaryLeft) {
  test::TempDir dir;
  const std::string path = dir.file("out.txt");
  test::writeFile(path, "old");
  {
    auto [dropped, err] = PendingFile::write(path, "never committed");
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(namesIn(dir.path()).size(), 2u) << "the new text waits beside the path";
    EXPECT_EQ(test::readFile(path), "old");
  }
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.txt"});
  EXPECT_EQ(test::readFile(path), "old");

  // Moved from one owner to another, it is committed once and then is spent.
  auto [written, err] = PendingFile::write(path, "new");
  ASSERT_FALSE(err) << err->message;
  PendingFile owner = std::move(written);
  EXPECT_TRUE(written.commit()) << "a moved-from file has nothing to commit";
  EXPECT_EQ(test::readFile(path), "old");
  const std::optional<Error> commitErr = owner.commit();
  ASSERT_FALSE(commitErr) << commitErr->message;
  EXPECT_EQ(test::readFile(path), "new");
  EXPECT_TRUE(owner.commit()) << "committing twice";
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out.txt"});
}

TEST(PendingFile, FailureGivesTheReasonAndLeavesNothing) {
  test::TempDir dir;
  fs::create_directory(dir.file("folder"));
  struct Case {
    std::string name;
    std::string path;
    bool failsAtWrite;  // else at the rename
    std::string reason;
  };
  const Case kCases[] = {
      {"no such folder", dir.file("absent/out.txt"), true, "No such file or directory"},
      {"a folder stands at the path", dir.file("folder"), false, "Is a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [pending, err] = PendingFile::write(c.path, "text");
    if (!c.failsAtWrite) {
      ASSERT_FALSE(err) << err->message;
      err = pending.commit();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, c.reason);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"folder"});
  }
}

}  // namespace
}  // namespace kavrel
