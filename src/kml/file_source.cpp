#include "kml/decode.h"

// decodeKmlFile(): a KML document read from a file descriptor, a regular
// file straight into the decoder's buffer, anything else (a pipe, a device)
// through a string that stops growing at the limit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/fd_io.h"

namespace kavrel {
namespace {

std::string readError(int error) {
  return "cannot read the file: " + std::string(std::strerror(error));
}

}  // namespace

Result<std::string> readToEnd(int fd, std::size_t limit) {
  std::string content;
  const ReadEnd end = readUpTo(fd, content, limit);
  if (end.error != 0) {
    return {{}, makeError(readError(end.error))};
  }
  if (end.overLimit) {
    return {{}, makeError("the file is too large (more than " + std::to_string(limit) + " bytes)")};
  }
  return {std::move(content), std::nullopt};
}

Result<kml::Kml> decodeKmlFile(int fd, std::size_t maxBytes, DecodeOptions options) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return {{}, makeError(readError(errno))};
  }
  if (!S_ISREG(info.st_mode)) {
    auto [content, err] = readToEnd(fd, maxBytes);
    if (err) {
      return {{}, err};
    }
    return decodeKml(std::move(content), options);
  }
  off_t position = ::lseek(fd, 0, SEEK_CUR);
  off_t left = position < 0 ? info.st_size : info.st_size - position;
  auto size = static_cast<std::size_t>(left > 0 ? left : 0);
  if (size > maxBytes) {
    return {{},
            makeError("the file is too large (" + std::to_string(size) + " bytes; at most " +
                      std::to_string(maxBytes) + " bytes can be decoded)")};
  }
  KmlDecoder decoder(options);
  auto [room, err] = decoder.buffer(size);
  if (err) {
    return {{}, err};
  }
  std::size_t got = 0;
  if (const int error = readInto(fd, {room, size}, got); error != 0) {
    return {{}, makeError(readError(error))};
  }
  return decoder.decode(got);
}

}  // namespace kavrel
