#include "apply/fail.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/output.h"
#include "base/text.h"
#include "cluster/cluster_lock.h"

namespace kavrel {
namespace {

// The text a signal handler writes, prepared outside the handler. Two
// buffers: the one not shown is rewritten, then made the shown one, so a
// handler never reads a half-written text.
struct Prepared {
  std::array<char, 2048> text{};
  std::size_t length = 0;
};
std::array<Prepared, 2> prepared;
std::atomic<int> shown{0};
std::atomic<int> interruptLogFd{-1};
std::atomic<const StatusLine*> interruptStatus{nullptr};
std::atomic<bool> stderrIsTerminal{false};

void prepare(const std::string& text) {
  const int next = 1 - shown.load();
  Prepared& p = prepared[static_cast<std::size_t>(next)];
  p.length = std::min(text.size(), p.text.size());
  std::memcpy(p.text.data(), text.data(), p.length);
  shown.store(next);
}

// Writes all of `text` to `fd`; only async-signal-safe calls.
void writeAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, text, length);
    if (n <= 0) {
      return;
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

void writeBoth(const char* text, std::size_t length) {
  writeAll(STDERR_FILENO, text, length);
  const int log = interruptLogFd.load();
  if (log >= 0) {
    writeAll(log, text, length);
  }
}

extern "C" void onInterrupt(int signal) {
  const int savedErrno = errno;
  const StatusLine* status = interruptStatus.load();
  if (stderrIsTerminal.load() && status != nullptr && status->drawnNow()) {
    writeAll(STDERR_FILENO, "\r\033[K", 4);
  }
  const char* name = signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
  static constexpr char kHead[] = "kavrel: interrupted by ";
  writeBoth(kHead, sizeof kHead - 1);
  writeBoth(name, std::strlen(name));
  const Prepared& p = prepared[static_cast<std::size_t>(shown.load())];
  writeBoth(p.text.data(), p.length);
  // The default action ends the process by this signal as soon as the
  // handler returns and the signal is unblocked.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
  errno = savedErrno;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

void RunStanding::walkStarted(bool dryRun) {
  walking_ = true;
  dryRun_ = dryRun;
  publish();
}

void RunStanding::placemarkStarted(const std::string& shownName) {
  current_ = shownName;
  committing_ = false;
  publish();
}

void RunStanding::committing() {
  committing_ = true;
  publish();
}

void RunStanding::placemarkCommitted() {
  ++committed_;
  lastCommitted_ = current_;
  current_.clear();
  committing_ = false;
  publish();
}

std::string RunStanding::committedPart() const {
  if (dryRun_) {
    return "dry run: nothing was written to the database";
  }
  if (committed_ == 0) {
    return "no placemark was committed";
  }
  return std::to_string(committed_) + (committed_ == 1 ? " placemark" : " placemarks") +
         " committed, the last " + quoted(lastCommitted_);
}

std::string RunStanding::afterFailure() const {
  if (!walking_) {
    return "";
  }
  return "kavrel: the run stopped early; " + committedPart() + ".\n";
}

std::string RunStanding::afterSignal() const {
  std::string text;
  if (!current_.empty() && committing_ && !dryRun_) {
    text = " during the COMMIT of placemark " + quoted(current_) +
           ": whether its changes stand is unknown; running the file again is safe";
  } else if (!current_.empty()) {
    text = " while applying placemark " + quoted(current_) +
           ": the server rolls back its unfinished changes";
  } else if (!walking_) {
    text = " before any placemark was applied";
  }
  return text + "; " + committedPart() + ".\n";
}

void RunStanding::publish() const { prepare(afterSignal()); }

void installInterruptHandlers(const RunStanding& standing, const RunOutput& out) {
  prepare(standing.afterSignal());
  interruptLogFd.store(out.runLog().fd());
  interruptStatus.store(&out.status());
  stderrIsTerminal.store(::isatty(STDERR_FILENO) != 0);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A run started with SIGHUP ignored (nohup) is meant to outlive its
  // terminal: it keeps ignoring it.
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
    sigaction(SIGHUP, &action, nullptr);
  }
}

void stopInterruptOutput() {
  interruptLogFd.store(-1);
  interruptStatus.store(nullptr);
}

std::string adviceAfter(const Error& err, const RunStanding& standing, ClusterKind lockedCluster) {
  if (err.kind() != ErrorKind::kLostConnection) {
    return "";
  }
  const bool onCluster = lockedCluster != ClusterKind::kNone;
  // On a cluster the lost connection leaves the lock row behind, with
  // nobody to delete it.
  const std::string leftLock =
      onCluster ? "; this run's lock on the cluster stays until its lease of " +
                      std::to_string(kRunLockLeaseSeconds / 60) +
                      " minutes has passed: give -break-run-lock to run again at once."
                : ".";
  if (err.outcome == Outcome::kUnknown || standing.inCommit()) {
    return ". Running the file again is safe: it applies every placemark afresh" + leftLock;
  }
  if (!onCluster) {
    return "";
  }
  if (err.outcome == Outcome::kNotWritten) {
    return ". Running the file again is safe; if the server is down, run it against another node "
           "of the cluster" +
           leftLock;
  }
  return ". Running the file again is safe: each placemark is written whole or not at all, and "
         "the last one's outcome is unknown; run it against another node if this one is down, "
         "with -break-run-lock if this run's lock is still held.";
}

void writeFatalLines(RunOutput& out, const RunStanding& standing, const Error& err,
                     ClusterKind lockedCluster) {
  // A message can quote a name from the file: its control characters are
  // shown escaped, as everywhere else.
  const std::string message = shownName(err.message + adviceAfter(err, standing, lockedCluster));
  if (!err.consoleShown) {
    out.console("Error [%s]\n", message.c_str());
  }
  out.status().finish();
  const std::string stamp = localTimestamp();
  const std::string standingLine = standing.afterFailure();
  out.notice("%s %s\n%s", stamp.c_str(), message.c_str(), standingLine.c_str());
  // The run log ends with the same lines, so the file alone tells why the
  // run stopped and what stands.
  out.log("%s %s\n%s", stamp.c_str(), message.c_str(), standingLine.c_str());
  if (!out.runLog().writeFailure().empty()) {
    out.notice("kavrel: the run log could not be written completely (%s).\n",
               out.runLog().writeFailure().c_str());
  }
}

}  // namespace kavrel
