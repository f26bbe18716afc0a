// Where the report may go: checked against the real file system before the
// run changes anything (the map, the run log, devices, FIFOs, sockets,
// folders, links to any of them, folders that take no new file).
#include "report/report_path.h"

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
#include <utility>
#include <vector>

#include "base/fd.h"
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

// The files the run reads besides the map (the option file with the login,
// the files it includes, the CA file, the server's public key) are refused
// under any name, as the map is.
TEST(ReportPathCheck, RefusesTheFilesTheRunReads) {
  test::TempDir dir;
  const std::string cnf = dir.file("kavrel.cnf");
  test::writeFile(cnf, "[client]\npassword=pw\n");
  const std::string ca = dir.file("ca.pem");
  test::writeFile(ca, "pem");
  ASSERT_EQ(symlink(cnf.c_str(), dir.file("to-cnf.html").c_str()), 0);
  ASSERT_EQ(link(ca.c_str(), dir.file("hard-ca.html").c_str()), 0);
  std::vector<ReadFile> read;
  for (const auto& [what, path] : {std::pair{"the option file", cnf}, {"the CA file", ca}}) {
    std::optional<ReadFile> file = readFileAt(what, path);
    ASSERT_TRUE(file) << path;
    read.push_back(*file);
  }
  EXPECT_FALSE(readFileAt("absent", dir.file("absent")));

  struct Case {
    std::string report;
    std::string said;
  };
  const Case kCases[] = {
      {cnf, "the report to " + cnf + ": it is the option file, which this run reads"},
      {dir.file("to-cnf.html"), "the report to " + dir.file("to-cnf.html") +
                                    ": it is a symbolic link to the option file, which this run "
                                    "reads"},
      {dir.file("hard-ca.html"),
       "the report to " + dir.file("hard-ca.html") + ": it is the CA file, which this run reads"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.report);
    const std::optional<Error> err = checkReportPaths(c.report, dir.file("map.kml"), -1, read);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "refusing to write " + c.said);
  }
  EXPECT_FALSE(checkReportPaths(dir.file("map.html"), dir.file("map.kml"), -1, read));
  EXPECT_EQ(test::readFile(cnf), "[client]\npassword=pw\n");
}

// A name in /dev or /proc that stands for another file (/dev/stdout ->
// /proc/self/fd/1 -> the file cron writes to) passes as a regular file,
// and the rename would replace the link itself for every program. Links of
// the test's own making stand in for /dev/stdout: a descriptor of this
// process open on a regular file, reached directly, through the folder
// /proc/self/fd by a link, and through a chain of links.
TEST(ReportPathCheck, RefusesLinksThroughDevOrProc) {
  test::TempDir dir;
  const std::string out = dir.file("cron.out");
  test::writeFile(out, "earlier output\n");
  const Fd outFd(::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(outFd.isOpen());
  const std::string fdLink = "/proc/self/fd/" + std::to_string(outFd.get());
  ASSERT_TRUE(fs::is_regular_file(fdLink));
  ASSERT_EQ(symlink(fdLink.c_str(), dir.file("stdout.html").c_str()), 0);
  ASSERT_EQ(symlink("stdout.html", dir.file("chain.html").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/fd", dir.file("fds").c_str()), 0);
  const std::string throughFolder = dir.file("fds/") + std::to_string(outFd.get());
  // A file in /dev that a link leads to is refused too (where one can be made).
  std::string devFile;
  if (fs::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0) {
    devFile = "/dev/shm/kavrel-report-test-" + std::to_string(getpid());
    test::writeFile(devFile, "");
    ASSERT_EQ(symlink(devFile.c_str(), dir.file("shm.html").c_str()), 0);
  }

  std::vector<std::string> refused = {fdLink, dir.file("stdout.html"), dir.file("chain.html"),
                                      throughFolder};
  if (!devFile.empty()) {
    refused.push_back(dir.file("shm.html"));
  }
  for (const std::string& report : refused) {
    SCOPED_TRACE(report);
    const std::optional<Error> err = checkReportPaths(report, dir.file("map.kml"), -1);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "refusing to write the report to " + report +
                                ": it is a symbolic link through /dev or /proc (a name such as "
                                "/dev/stdout that stands for another file), not a file's own path");
  }
  if (!devFile.empty()) {
    fs::remove(devFile);
  }
  // A link that stays outside them is still replaced by the report.
  ASSERT_EQ(symlink("cron.out", dir.file("own.html").c_str()), 0);
  EXPECT_FALSE(checkReportPaths(dir.file("own.html"), dir.file("map.kml"), -1));
  EXPECT_TRUE(fs::is_symlink(dir.file("stdout.html")));
  EXPECT_EQ(test::readFile(out), "earlier output\n");
}

}  // namespace
}  // namespace kavrel
