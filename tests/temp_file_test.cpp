// A temporary file beside a path: a fresh name in the path's folder, created
// exclusively, and gone when its owner goes away unless it was kept.
#include "base/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "support/temp_dir.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;

TEST(TemporaryFile, NamesBesideThePath) {
  const std::string pid = std::to_string(getpid());
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case kCases[] = {
      {"map.html", ".map.html.tmp-" + pid + "-"},
      {"out/map.html", "out/.map.html.tmp-" + pid + "-"},
      {"/map.html", "/.map.html.tmp-" + pid + "-"},
      {"/a/b/map.geojson", "/a/b/.map.geojson.tmp-" + pid + "-"},
  };
  std::set<std::string> seen;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    for (int i = 0; i < 2; ++i) {
      const std::string name = nextTemporaryPathBeside(c.path);
      EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << name;
      EXPECT_TRUE(seen.insert(name).second) << "every name is new: " << name;
    }
  }
}

TEST(TemporaryFile, RemovedUnlessKept) {
  test::TempDir dir;
  const std::string path = dir.file("out.txt");
  std::string removed;
  std::string kept;
  {
    auto [file, err] = TemporaryFile::createBeside(path);
    ASSERT_FALSE(err) << err->message;
    removed = file.path();
    EXPECT_EQ(fs::path(removed).parent_path(), fs::path(dir.path()));
    struct stat st {};
    ASSERT_EQ(::fstat(file.fd().get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);

    // Moved to a new owner, it goes when that owner goes.
    {
      TemporaryFile owner = std::move(file);
      EXPECT_TRUE(fs::exists(removed));
    }
    EXPECT_FALSE(fs::exists(removed));

    auto [other, otherErr] = TemporaryFile::createBeside(path);
    ASSERT_FALSE(otherErr) << otherErr->message;
    kept = other.path();
    EXPECT_NE(kept, removed);
    other.keep();
  }
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(path)) << "the path itself is never created";
}

TEST(TemporaryFile, FailureGivesOnlyTheSystemsReason) {
  test::TempDir dir;
  auto [file, err] = TemporaryFile::createBeside(dir.file("missing/out.txt"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "No such file or directory");
  EXPECT_FALSE(file.fd().isOpen());
  EXPECT_TRUE(file.path().empty());
}

}  // namespace
}  // namespace kavrel
