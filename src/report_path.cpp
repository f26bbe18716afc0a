#include "report_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "fd.h"
#include "report.h"

namespace kavrel {
namespace {

std::string reason(int error) { return std::error_code(error, std::system_category()).message(); }

// The folder and the last element of `path`: "." for a path without "/",
// "/" for a file at the root.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "not a regular file";
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Proves that a file can be created beside `path` by creating one and
// removing it again; the error is the system's reason.
std::optional<std::string> cannotCreateBeside(const std::string& path) {
  constexpr int kTries = 100;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const std::string temporary = nextTemporaryPathBeside(path);
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.isOpen()) {
      ::unlink(temporary.c_str());
      return std::nullopt;
    }
    if (errno != EEXIST) {
      return reason(errno);
    }
  }
  return reason(EEXIST);
}

// What stands at `path` that the report must not replace, or nullopt when
// it may go there.
std::optional<std::string> whyNot(const std::string& path, const std::optional<struct stat>& kml,
                                  const std::optional<struct stat>& runLog) {
  const auto [folder, name] = splitPath(path);
  if (name.empty() || name == "." || name == "..") {
    return "it names a folder, not a file";
  }
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    if (errno != ENOENT) {
      return reason(errno);
    }
  } else {
    struct stat link {};
    const bool linked = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    const std::string through = linked ? "it is a symbolic link to " : "it is ";
    if (!S_ISREG(target.st_mode)) {
      return through + kindOf(target.st_mode) + ", not a regular file";
    }
    if (kml && sameFile(target, *kml)) {
      return through + "the KML file being applied";
    }
    if (runLog && sameFile(target, *runLog)) {
      return through + "this run's log";
    }
  }
  if (std::optional<std::string> error = cannotCreateBeside(path)) {
    return "no file can be created in " + folder + ": " + *error;
  }
  return std::nullopt;
}

}  // namespace

std::string nextTemporaryPathBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto [folder, name] = splitPath(path);
  const std::string prefix = path.find('/') == std::string::npos ? ""
                             : folder == "/"                     ? "/"
                                                                 : folder + "/";
  return prefix + "." + name + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

std::optional<Error> checkReportPaths(const std::string& htmlPath, const std::string& kmlPath,
                                      int runLogFd) {
  if (htmlPath.empty()) {
    return std::nullopt;
  }
  std::optional<struct stat> kml;
  if (struct stat st{}; ::stat(kmlPath.c_str(), &st) == 0) {
    kml = st;
  }
  std::optional<struct stat> runLog;
  if (struct stat st{}; runLogFd >= 0 && ::fstat(runLogFd, &st) == 0) {
    runLog = st;
  }
  const std::pair<const char*, std::string> targets[] = {
      {"the report", htmlPath}, {"the report's GeoJSON file", geojsonPathFor(htmlPath)}};
  for (const auto& [what, path] : targets) {
    if (std::optional<std::string> why = whyNot(path, kml, runLog)) {
      return Error{"refusing to write " + std::string(what) + " to " + path + ": " + *why};
    }
  }
  return std::nullopt;
}

}  // namespace kavrel
