#include "fail.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "output.h"

namespace kavrel {
namespace {

std::function<void()>& fatalCleanup() {
  static std::function<void()> cleanup;
  return cleanup;
}

std::string& lostConnectionNote() {
  static std::string note;
  return note;
}

// A message that says already that the file may simply be run again.
constexpr std::string_view kRunAgain = "Running the file again is safe";

}  // namespace

void setLostConnectionNote(std::string note) { lostConnectionNote() = std::move(note); }

void setFatalCleanup(std::function<void()> cleanup) { fatalCleanup() = std::move(cleanup); }

void failOnFailure(const std::optional<Error>& err) {
  if (!err) {
    return;
  }
  constexpr unsigned int kServerGone = 2006;
  constexpr unsigned int kServerLost = 2013;
  const std::string& note = lostConnectionNote();
  if (!note.empty() && (err->code == kServerGone || err->code == kServerLost) &&
      err->message.find(kRunAgain) == std::string::npos) {
    Error noted{err->message + note, err->code};
    console("Error [%s]\n", noted.message.c_str());
    exitWithFatalLine(noted);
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
