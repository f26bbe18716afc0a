#include "apply/progress.h"

#include <cstdio>

#include "base/output.h"

namespace kavrel {
namespace {

std::string clock(long long seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  }
  return text;
}

}  // namespace

Progress::Progress(StatusLine& line, std::size_t total)
    : line_(line), total_(total), started_(std::chrono::steady_clock::now()) {}

void Progress::start() { line_.show(text(0, total_, std::chrono::seconds(0))); }

void Progress::placemarkDone() {
  ++done_;
  auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  line_.show(text(done_, total_, elapsed));
}

void Progress::finish() { line_.finish(); }

std::string Progress::text(std::size_t done, std::size_t total, std::chrono::seconds elapsed) {
  std::string line = "kavrel: " + std::to_string(done) + " of " + std::to_string(total) +
                     " placemarks, " + clock(elapsed.count()) + " elapsed";
  if (done > 0 && done < total) {
    long long left =
        elapsed.count() * static_cast<long long>(total - done) / static_cast<long long>(done);
    line += ", about " + clock(left) + " left";
  }
  return line;
}

}  // namespace kavrel
