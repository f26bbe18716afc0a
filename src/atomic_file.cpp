#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "report_path.h"

namespace kavrel {
namespace {

constexpr int kNameTries = 100;

Error systemError(int error) {
  return Error{std::error_code(error, std::system_category()).message()};
}

// A new file beside `path`, opened for writing, and its name; a name that
// exists already is passed over for the next.
Result<std::pair<Fd, std::string>> createBeside(const std::string& path) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    std::string temporary = nextTemporaryPathBeside(path);
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.isOpen()) {
      return {{std::move(fd), std::move(temporary)}, std::nullopt};
    }
    if (errno != EEXIST) {
      return {{}, systemError(errno)};
    }
  }
  return {{}, systemError(EEXIST)};
}

// 0 when all of `content` reached `fd`, else the reason.
int writeAll(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n < 0 ? errno : EIO;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, {})) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, {});
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

Result<PendingFile> PendingFile::write(const std::string& path, std::string_view content) {
  auto [created, err] = createBeside(path);
  if (err) {
    return {{}, err};
  }
  auto& [fd, temporary] = created;
  PendingFile pending(path, temporary);
  if (const int error = writeAll(fd.get(), content); error != 0) {
    return {{}, systemError(error)};
  }
  // The close is checked: some file systems report a failed write only there.
  if (::fsync(fd.get()) != 0 || fd.closeChecked() != 0) {
    return {{}, systemError(errno)};
  }
  return {std::move(pending), std::nullopt};
}

std::optional<Error> PendingFile::commit() {
  if (temporary_.empty()) {
    return systemError(EINVAL);
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    discard();
    return systemError(error);
  }
  temporary_.clear();
  return std::nullopt;
}

}  // namespace kavrel
