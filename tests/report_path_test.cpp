// Where the report may go: checked against the real file system before the
// run changes anything (the map, the run log, devices, FIFOs, sockets,
// folders, links to any of them, folders that take no new file).
#include "report_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "fd.h"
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

// A folder in which no file can be created, even by root.
std::string unwritableFolder(const test::TempDir& dir) {
  if (geteuid() == 0) {
    return "/sys";
  }
  const std::string folder = dir.file("read-only");
  fs::create_directory(folder);
  chmod(folder.c_str(), 0555);
  return folder;
}

TEST(ReportPathCheck, RefusesWhatTheReportMustNotReplace) {
  test::TempDir dir;
  const std::string kml = dir.file("map.kml");
  test::writeFile(kml, "<kml/>");
  test::writeFile(dir.file("area.geojson"), "{}");
  const std::string log = dir.file("run.log");
  test::writeFile(log, "a line\n");
  const Fd logFd(::open(log.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(logFd.isOpen());

  ASSERT_EQ(symlink(kml.c_str(), dir.file("to-map.html").c_str()), 0);
  ASSERT_EQ(link(kml.c_str(), dir.file("hard-map.html").c_str()), 0);
  ASSERT_EQ(symlink(log.c_str(), dir.file("to-log.html").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", dir.file("to-null.html").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.html").c_str(), 0600), 0);
  fs::create_directory(dir.file("folder.html"));
  fs::create_directory(dir.file("taken.geojson"));
  test::writeFile(dir.file("plain"), "");
  const Fd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir.file("socket.html");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string readOnly = unwritableFolder(dir);

  struct Case {
    std::string report;
    std::string said;      // what the message says after "refusing to write "
    std::string kml = {};  // the KML file, when not map.kml
  };
  const Case kCases[] = {
      {kml, "the report to " + kml + ": it is the KML file being applied"},
      {dir.file("to-map.html"), "the report to " + dir.file("to-map.html") +
                                    ": it is a symbolic link to the KML file being applied"},
      {dir.file("hard-map.html"),
       "the report to " + dir.file("hard-map.html") + ": it is the KML file being applied"},
      {log, "the report to " + log + ": it is this run's log"},
      {dir.file("to-log.html"),
       "the report to " + dir.file("to-log.html") + ": it is a symbolic link to this run's log"},
      // The page's GeoJSON file beside it is checked alike.
      {dir.file("area.html"),
       "the report's GeoJSON file to " + dir.file("area.geojson") +
           ": it is the KML file being applied",
       dir.file("area.geojson")},
      {dir.file("taken.html"), "the report's GeoJSON file to " + dir.file("taken.geojson") +
                                   ": it is a directory, not a regular file"},
      {"/dev/null", "the report to /dev/null: it is a character device, not a regular file"},
      {dir.file("to-null.html"), "the report to " + dir.file("to-null.html") +
                                     ": it is a symbolic link to a character device, not a "
                                     "regular file"},
      {dir.file("fifo.html"),
       "the report to " + dir.file("fifo.html") + ": it is a FIFO, not a regular file"},
      {socketPath, "the report to " + socketPath + ": it is a socket, not a regular file"},
      {dir.file("folder.html"),
       "the report to " + dir.file("folder.html") + ": it is a directory, not a regular file"},
      {dir.path(), "the report to " + dir.path() + ": it is a directory, not a regular file"},
      {dir.file("new/"), "the report to " + dir.file("new/") + ": it names a folder, not a file"},
      {dir.file("."), "the report to " + dir.file(".") + ": it names a folder, not a file"},
      {dir.file("missing/map.html"), "the report to " + dir.file("missing/map.html") +
                                         ": no file can be created in " + dir.file("missing") +
                                         ": No such file or directory"},
      {dir.file("plain/map.html"),
       "the report to " + dir.file("plain/map.html") + ": Not a directory"},
      {readOnly + "/map.html",
       "the report to " + readOnly + "/map.html: no file can be created in " + readOnly + ": "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.report);
    const std::optional<Error> err =
        checkReportPaths(c.report, c.kml.empty() ? kml : c.kml, logFd.get());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind("refusing to write " + c.said, 0), 0u) << err->message;
  }
  // Nothing was written, replaced or left behind.
  EXPECT_EQ(test::readFile(kml), "<kml/>");
  EXPECT_EQ(test::readFile(log), "a line\n");
  EXPECT_TRUE(fs::is_fifo(dir.file("fifo.html")));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  std::set<std::string> expected = {"map.kml",       "area.geojson",  "run.log",
                                    "to-map.html",   "hard-map.html", "to-log.html",
                                    "to-null.html",  "fifo.html",     "folder.html",
                                    "taken.geojson", "plain",         "socket.html"};
  if (readOnly != "/sys") {
    expected.insert("read-only");
  }
  EXPECT_EQ(namesIn(dir.path()), expected);
}

TEST(ReportPathCheck, AcceptsNewFilesAndFilesItMayReplace) {
  test::TempDir dir;
  const std::string kml = dir.file("map.kml");
  test::writeFile(kml, "<kml/>");
  test::writeFile(dir.file("old.html"), "an earlier report");
  test::writeFile(dir.file("old.geojson"), "{}");
  test::writeFile(dir.file("elsewhere"), "");
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("linked.html").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling.html").c_str()), 0);
  const std::set<std::string> before = namesIn(dir.path());
  for (const std::string& report :
       {dir.file("new.html"), dir.file("old.html"), dir.file("linked.html"),
        dir.file("dangling.html"), dir.file("map.kml.html"), std::string()}) {
    SCOPED_TRACE(report);
    // Without a run log, and with a KML file that is not there.
    for (const std::string& source : {kml, dir.file("absent.kml")}) {
      const std::optional<Error> err = checkReportPaths(report, source, -1);
      EXPECT_FALSE(err) << err->message;
    }
  }
  EXPECT_EQ(namesIn(dir.path()), before) << "the temporary files are removed again";
  EXPECT_EQ(test::readFile(dir.file("old.html")), "an earlier report");
}

TEST(ReportPathCheck, TemporaryNamesBesideThePath) {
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

}  // namespace
}  // namespace kavrel
