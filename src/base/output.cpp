#include "base/output.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace kavrel {

namespace {

[[gnu::format(printf, 1, 0)]] std::string formatted(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) {
    return {};
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace

void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number is `fd` itself: the ones below it are open.
    // Without /dev/null nothing better can be done; the numbers stay free.
    ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

void makeOutputUnbuffered() {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void RunOutput::console(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = formatted(format, args);
  va_end(args);
  put(stdout, text);
}

void RunOutput::notice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = formatted(format, args);
  va_end(args);
  put(stderr, text);
}

void RunOutput::put(std::FILE* stream, const std::string& text) {
  status_.clear();
  std::fwrite(text.data(), 1, text.size(), stream);
  status_.redraw(!text.empty() && text.back() == '\n');
}

void RunOutput::log(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const std::string text = formatted(format, args);
  va_end(args);
  log_.write(text);
}

void StatusLine::show(std::string text) {
  if (!::isatty(STDERR_FILENO)) {
    return;
  }
  clear();
  text_ = std::move(text);
  redraw(true);
}

void StatusLine::finish() {
  clear();
  text_.clear();
}

void StatusLine::clear() {
  if (!drawn_) {
    return;
  }
  // Carriage return, then erase to the end of the line.
  std::fputs("\r\033[K", stderr);
  drawn_ = false;
}

void StatusLine::redraw(bool atLineStart) {
  if (text_.empty() || drawn_ || !atLineStart) {
    return;
  }
  winsize size{};
  const unsigned int columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  std::fputs(fitted(text_, columns).c_str(), stderr);
  drawn_ = true;
}

std::string StatusLine::fitted(std::string text, unsigned int columns) {
  // The line is ASCII: one byte per column.
  if (columns > 0 && text.size() >= columns) {
    text.resize(columns - 1);
  }
  return text;
}

void LogFile::print(const char* format, ...) const {
  if (!fd_.isOpen()) {
    return;
  }
  va_list args;
  va_start(args, format);
  const std::string text = formatted(format, args);
  va_end(args);
  write(text);
}

void LogFile::write(std::string_view text) const {
  if (!fd_.isOpen()) {
    return;
  }
  // Straight to the file: the line is in it when this returns.
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_.get(), at, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (writeFailure_.empty()) {
        writeFailure_ = n < 0 ? std::strerror(errno) : "nothing more could be written";
      }
      return;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

void LogFile::syncAndClose() {
  if (!fd_.isOpen()) {
    return;
  }
  if (::fsync(fd_.get()) != 0 && writeFailure_.empty() && errno != EINVAL) {
    writeFailure_ = std::strerror(errno);
  }
  fd_.close();
}

void PendingLines::console(const char* format, ...) {
  va_list args;
  va_start(args, format);
  lines_.push_back({true, formatted(format, args)});
  va_end(args);
}

void PendingLines::log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  lines_.push_back({false, formatted(format, args)});
  va_end(args);
}

void PendingLines::flush(RunOutput& out) {
  for (const Line& line : lines_) {
    if (line.toConsole) {
      out.console("%s", line.text.c_str());
    } else {
      out.runLog().write(line.text);
    }
  }
  lines_.clear();
}

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string localTimestamp() {
  const std::tm local = localNow();
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

}  // namespace kavrel
