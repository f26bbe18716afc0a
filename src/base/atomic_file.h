#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/temp_file.h"

namespace kavrel {

/// A file written whole under a temporary name in the folder of the path it
/// is meant for, waiting to replace whatever stands at that path. Until
/// commit() succeeds the path is untouched; a PendingFile that goes away
/// uncommitted removes its temporary file, so no partial file is ever left.
class PendingFile {
 public:
  PendingFile() = default;

  /// Writes `content` to a new file beside `path` (created exclusively and
  /// never through a link, written whole, synced and closed). The error
  /// holds only the system's reason; nothing is left behind then.
  static Result<PendingFile> write(const std::string& path, std::string_view content);

  /// Renames the file onto its path, replacing what stood there (a link
  /// there is replaced, not followed). The error holds only the system's
  /// reason; the temporary file is removed then. Committing twice, or an
  /// empty PendingFile, is an error (EINVAL).
  std::optional<Error> commit();

 private:
  PendingFile(std::string path, TemporaryFile file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  /// Kept (holds no path) once renamed; removed when it goes away before.
  TemporaryFile file_;
};

}  // namespace kavrel
