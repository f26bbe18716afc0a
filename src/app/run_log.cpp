#include "app/run_log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.h"

namespace kavrel {

std::string runLogName(const std::tm& when) {
  char text[64];
  std::strftime(text, sizeof text, "plovik-output-%m-%d-%Y_%H%M%S.log", &when);
  return text;
}

std::string runLogPath(std::string_view tmpdir, std::string_view name) {
  std::string joined = tmpdir.empty() ? std::string("/tmp") : std::string(tmpdir);
  joined += '/';
  joined += name;
  // The name is never empty, so the cleaned path never ends in a separator.
  return std::string(trimWhiteSpace(std::filesystem::path(joined).lexically_normal().string()));
}

namespace {

std::string numberedName(const std::string& path, int n) {
  if (n == 0) {
    return path;
  }
  const std::string_view ext = ".log";
  std::string stem = path;
  if (stem.size() >= ext.size() && stem.compare(stem.size() - ext.size(), ext.size(), ext) == 0) {
    stem.resize(stem.size() - ext.size());
  }
  return stem + "-" + std::to_string(n) + std::string(ext);
}

}  // namespace

Result<OpenedLog> createRunLog(const std::string& path) {
  constexpr int kMaxTries = 1000;
  for (int n = 0; n < kMaxTries; ++n) {
    std::string candidate = numberedName(path, n);
    // O_EXCL with O_CREAT refuses an existing name, a symbolic link included.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd >= 0) {
      return {OpenedLog{LogFile(fd), candidate}, std::nullopt};
    }
    if (errno != EEXIST) {
      return {{}, Error{"open " + candidate + ": " + std::strerror(errno)}};
    }
  }
  return {{},
          Error{"open " + path + ": every name up to -" + std::to_string(kMaxTries - 1) +
                " exists already"}};
}

}  // namespace kavrel
