#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace kavrel {

/// A fresh name for a temporary file in the folder of `path` (the current
/// folder when it has none): ".<name>.tmp-<pid>-<n>", with n counting up
/// for each name this process asks for.
std::string nextTemporaryPathBeside(const std::string& path);

/// A new file beside a path, open for writing, that is removed when its
/// owner goes away unless keep() was called (after it was renamed into
/// place).
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { remove(); }

  /// Creates the file under a fresh name beside `path`
  /// (nextTemporaryPathBeside), exclusively and never through a link; a
  /// name that exists already is passed over for the next. The error holds
  /// only the system's reason.
  static Result<TemporaryFile> createBeside(const std::string& path);

  const std::string& path() const { return path_; }
  /// The open descriptor; the caller may close it (closeChecked) early.
  Fd& fd() { return fd_; }
  /// The file stays where it is (or was renamed away): it is no longer
  /// removed.
  void keep() { path_.clear(); }
  /// Closes and removes the file now, unless it was kept.
  void remove();

 private:
  Fd fd_;
  /// Empty once kept or removed.
  std::string path_;
};

}  // namespace kavrel
