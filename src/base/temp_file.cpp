#include "base/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace kavrel {
namespace {

constexpr int kNameTries = 100;

Error systemError(int error) {
  return Error{std::error_code(error, std::system_category()).message()};
}

// The folder and the last element of `path`: "." for a path without "/",
// "/" for a file at the root.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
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

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    remove();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TemporaryFile::remove() {
  fd_.close();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

Result<TemporaryFile> TemporaryFile::createBeside(const std::string& path) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    std::string name = nextTemporaryPathBeside(path);
    Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.isOpen()) {
      TemporaryFile file;
      file.fd_ = std::move(fd);
      file.path_ = std::move(name);
      return {std::move(file), std::nullopt};
    }
    if (errno != EEXIST) {
      return {{}, systemError(errno)};
    }
  }
  return {{}, systemError(EEXIST)};
}

}  // namespace kavrel
