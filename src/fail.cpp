#include "fail.h"

#include <cstdio>
#include <cstdlib>

#include "output.h"

namespace kavrel {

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
  std::_Exit(1);
}

}  // namespace kavrel
