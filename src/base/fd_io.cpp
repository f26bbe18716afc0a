#include "base/fd_io.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kavrel {

int writeAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      return kNothingWritten;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

ReadEnd readUpTo(int fd, std::string& out, std::size_t limit) {
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return {errno, false};
    }
    if (n == 0) {
      return {};
    }
    if (static_cast<std::size_t>(n) > limit - std::min(limit, out.size())) {
      return {0, true};
    }
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

int readInto(int fd, std::span<char> room, std::size_t& got) {
  got = 0;
  while (got < room.size()) {
    const ssize_t n = ::read(fd, room.data() + got, room.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace kavrel
