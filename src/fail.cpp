#include "fail.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "output.h"

namespace kavrel {
namespace {

std::function<void()>& fatalCleanup() {
  static std::function<void()> cleanup;
  return cleanup;
}

}  // namespace

void setFatalCleanup(std::function<void()> cleanup) { fatalCleanup() = std::move(cleanup); }

void failOnFailure(const std::optional<Error>& err) {
  if (!err) {
    return;
  }
  console("Error [%s]\n", err->message.c_str());
  exitWithFatalLine(*err);
}

void exitWithFatalLine(const Error& err) {
  statusLine.finish();
  const std::string stamp = localTimestamp();
  std::fprintf(stderr, "%s %s\n", stamp.c_str(), err.message.c_str());
  // The run log ends with the same line, so the file alone tells why the
  // run stopped.
  logFile.print("%s %s\n", stamp.c_str(), err.message.c_str());
  // _Exit: no destructors and no atexit handlers, so neither the run log
  // nor the connection is closed by the program; the system releases them.
  std::fflush(stdout);
  // Taken out first, so that a failure inside it cannot run it again.
  std::function<void()> cleanup = std::exchange(fatalCleanup(), nullptr);
  if (cleanup) {
    cleanup();
  }
  std::_Exit(1);
}

}  // namespace kavrel
