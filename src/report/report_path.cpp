#include "report/report_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/temp_file.h"
#include "report/report.h"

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
  auto [file, err] = TemporaryFile::createBeside(path);
  if (err) {
    return err->message;
  }
  return std::nullopt;
}

// The files the report must not replace, by device and inode.
struct Guarded {
  std::optional<struct stat> kml;
  std::optional<struct stat> runLog;
  const std::vector<ReadFile>& readFiles;
};

// Whether the absolute `path` is /dev or /proc or lies inside one: names
// there (/dev/stdout, /proc/self/fd/1) stand for another process's file or
// stream, and a rename over them would replace the name for every program.
bool inSystemFolder(const std::string& path) {
  for (const std::string root : {"/dev", "/proc"}) {
    if (path == root || path.starts_with(root + "/")) {
      return true;
    }
  }
  return false;
}

// The folder of `path` with every link in it resolved, or the reason it
// cannot be.
Result<std::string> realFolder(const std::string& path) {
  const std::string folder = splitPath(path).first;
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) {
    return {{}, Error{reason(errno)}};
  }
  std::string resolved = real;
  std::free(real);
  return {std::move(resolved), std::nullopt};
}

// The target of the link at `path`, or the reason it cannot be read.
Result<std::string> linkTarget(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length < 0) {
    return {{}, Error{reason(errno)}};
  }
  target.resize(static_cast<std::size_t>(length));
  return {std::move(target), std::nullopt};
}

const char* const kThroughSystemFolder =
    "it is a symbolic link through /dev or /proc (a name such as /dev/stdout that stands for "
    "another file), not a file's own path";

// What stands at `path` that the report must not replace, or nullopt when
// it may go there.
std::optional<std::string> whyNot(const std::string& path, const Guarded& guarded) {
  const std::string name = splitPath(path).second;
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
    if (guarded.kml && sameFile(target, *guarded.kml)) {
      return through + "the KML file being applied";
    }
    if (guarded.runLog && sameFile(target, *guarded.runLog)) {
      return through + "this run's log";
    }
    for (const ReadFile& file : guarded.readFiles) {
      if (target.st_dev == file.device && target.st_ino == file.inode) {
        return through + file.what + ", which this run reads";
      }
    }
  }
  if (std::optional<std::string> why = linkThroughSystemFolder(path)) {
    return why;
  }
  if (std::optional<std::string> error = cannotCreateBeside(path)) {
    return "no file can be created in " + splitPath(path).first + ": " + *error;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReadFile> readFileAt(const std::string& what, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return ReadFile{what, st.st_dev, st.st_ino};
}

std::optional<std::string> linkThroughSystemFolder(const std::string& path) {
  constexpr int kMaxLinks = 40;
  std::string current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    const bool isLink = ::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (!isLink && links == 0) {
      return std::nullopt;
    }
    auto [folder, folderErr] = realFolder(current);
    if (folderErr) {
      // The chain ends in a folder that is not there.
      return std::nullopt;
    }
    if (inSystemFolder(folder)) {
      return kThroughSystemFolder;
    }
    if (!isLink) {
      return std::nullopt;
    }
    auto [target, targetErr] = linkTarget(current);
    if (targetErr) {
      return targetErr->message;
    }
    if (target.starts_with('/')) {
      current = std::move(target);
    } else {
      current = std::move(folder);
      current += '/';
      current += target;
    }
  }
  return reason(ELOOP);
}

std::optional<Error> checkReportPaths(const std::string& htmlPath, const std::string& kmlPath,
                                      int runLogFd, const std::vector<ReadFile>& readFiles) {
  if (htmlPath.empty()) {
    return std::nullopt;
  }
  Guarded guarded{std::nullopt, std::nullopt, readFiles};
  if (struct stat st{}; ::stat(kmlPath.c_str(), &st) == 0) {
    guarded.kml = st;
  }
  if (struct stat st{}; runLogFd >= 0 && ::fstat(runLogFd, &st) == 0) {
    guarded.runLog = st;
  }
  const std::pair<const char*, std::string> targets[] = {
      {"the report", htmlPath}, {"the report's GeoJSON file", geojsonPathFor(htmlPath)}};
  for (const auto& [what, path] : targets) {
    if (std::optional<std::string> why = whyNot(path, guarded)) {
      return Error{"refusing to write " + std::string(what) + " to " + path + ": " + *why};
    }
  }
  return std::nullopt;
}

}  // namespace kavrel
