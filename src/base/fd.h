#pragma once

#include <unistd.h>

#include <utility>

namespace kavrel {

/// Owns one open file descriptor and closes it when it goes away; -1 holds
/// none. The result of the close is not looked at.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
    }
  }
  /// Gives the descriptor up to another owner (a DIR or FILE stream that
  /// closes it) and holds none; -1 when none was held.
  int release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor now and returns what close() returned (0, or -1
  /// with errno set): where a write must be known to have reached the file.
  /// 0 when none is held.
  int closeChecked() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_ = -1;
};

}  // namespace kavrel
