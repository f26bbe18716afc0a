#include "base/atomic_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/fd_io.h"
#include "base/temp_file.h"

namespace kavrel {
namespace {

Error systemError(int error) {
  return Error{std::error_code(error, std::system_category()).message()};
}

}  // namespace

Result<PendingFile> PendingFile::write(const std::string& path, std::string_view content) {
  auto [file, err] = TemporaryFile::createBeside(path);
  if (err) {
    return {{}, err};
  }
  if (const int error = writeAll(file.fd().get(), content); error != 0) {
    return {{}, systemError(error == kNothingWritten ? EIO : error)};
  }
  // The close is checked: some file systems report a failed write only there.
  if (::fsync(file.fd().get()) != 0 || file.fd().closeChecked() != 0) {
    return {{}, systemError(errno)};
  }
  return {PendingFile(path, std::move(file)), std::nullopt};
}

std::optional<Error> PendingFile::commit() {
  if (file_.path().empty()) {
    return systemError(EINVAL);
  }
  if (std::rename(file_.path().c_str(), path_.c_str()) != 0) {
    const int error = errno;
    file_.remove();
    return systemError(error);
  }
  file_.keep();
  return std::nullopt;
}

}  // namespace kavrel
