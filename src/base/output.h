#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace kavrel {

/// Makes standard output and standard error unbuffered, so every line
/// reaches its stream when it is made and a fatal end loses none. Writes to
/// a closed pipe fail quietly instead of ending the process: console
/// output is progress, and losing it must not stop a run half way. (The
/// database client ignores SIGPIPE too once started; this does not rely
/// on it.)
void makeOutputUnbuffered();

/// Makes sure descriptors 0, 1 and 2 are open, opening /dev/null on each
/// one that is closed: otherwise the first file the run opens (the run log,
/// the database socket) would take the number and receive console lines.
/// Call before anything else is opened.
void openClosedStandardDescriptors();

/// One self-updating line at the bottom of a terminal on standard error,
/// for progress. Inactive (and invisible) unless standard error is a
/// terminal; while active, every console line and the fatal line clear it
/// before they are written, so it never mixes with them.
class StatusLine {
 public:
  /// Shows `text` from now on, when standard error is a terminal; a text
  /// wider than the terminal is cut to its width, so it never wraps.
  void show(std::string text);
  /// Removes the line from the terminal and forgets it.
  void finish();
  /// Erases the line from the terminal, keeping it for redraw().
  void clear();
  /// Draws the line again after a console write; only at the start of a
  /// console line, since the erase would take a partial line with it.
  void redraw(bool atLineStart);
  bool active() const { return !text_.empty(); }
  /// Whether the line is on the screen now; safe in a signal handler.
  bool drawnNow() const { return drawn_.load(); }

  /// `text` cut to fit a terminal `columns` wide without reaching its last
  /// column (where the cursor would wrap); 0 columns (unknown) cuts nothing.
  static std::string fitted(std::string text, unsigned int columns);

 private:
  std::string text_;
  std::atomic<bool> drawn_{false};
};

/// The run log: an open file written line by line, straight to the file,
/// with no buffer of its own. Owns its descriptor.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(int fd) : fd_(fd) {}

  /// Writes a printf-style line; without an open file it writes nothing.
  /// A write that fails or stops short (a full disk, a file size limit) is
  /// remembered: the run goes on, and writeFailure() tells at the end.
  [[gnu::format(printf, 2, 3)]] void print(const char* format, ...) const;
  /// Writes `text` as it is, as print does.
  void write(std::string_view text) const;

  /// Why a line could not be written completely (the first such failure),
  /// or "" when every line was written.
  const std::string& writeFailure() const { return writeFailure_; }

  /// The normal end: syncs the file to stable storage and closes it. A
  /// failed sync counts as a write failure; a failed close is ignored.
  void syncAndClose();

  bool isOpen() const { return fd_.isOpen(); }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  mutable std::string writeFailure_;
};

/// A run's output: the console (standard output), notices on standard
/// error, the run log, and the status line on the terminal. The run driver
/// owns it and hands it down to the walk, the placemarks and their
/// boundaries. Apart from a signal handler's prepared bytes, every write to
/// standard error goes through it.
class RunOutput {
 public:
  /// Writes a printf-style line to standard output (the console). The
  /// result of the write is not checked. The status line is cleared first
  /// and shown again after.
  [[gnu::format(printf, 2, 3)]] void console(const char* format, ...);
  /// Writes a printf-style text to standard error (a warning, a notice,
  /// the fatal lines), as console() does to standard output.
  [[gnu::format(printf, 2, 3)]] void notice(const char* format, ...);
  /// Writes a printf-style line to the run log (nothing before it is open).
  [[gnu::format(printf, 2, 3)]] void log(const char* format, ...) const;
  StatusLine& status() { return status_; }
  const StatusLine& status() const { return status_; }
  LogFile& runLog() { return log_; }
  const LogFile& runLog() const { return log_; }

 private:
  // Writes `text` to `stream` with the status line out of its way.
  void put(std::FILE* stream, const std::string& text);

  StatusLine status_;
  LogFile log_;
};

/// Console and run-log lines held back until their work is known to stand:
/// the lines of a placemark's transaction are written once it commits, or
/// before the run ends on its failure, and dropped when the transaction is
/// tried again. Replayed in the order they were made.
class PendingLines {
 public:
  [[gnu::format(printf, 2, 3)]] void console(const char* format, ...);
  [[gnu::format(printf, 2, 3)]] void log(const char* format, ...);
  /// Writes every held line to its stream, then forgets them.
  void flush(RunOutput& out);
  /// Forgets every held line.
  void discard() { lines_.clear(); }

 private:
  struct Line {
    bool toConsole;
    std::string text;
  };
  std::vector<Line> lines_;
};

/// A 64-bit count or id as the printf formats of the console and the run
/// log take it ("%lld").
inline long long asPrintable(std::int64_t value) { return static_cast<long long>(value); }

/// The local time now.
std::tm localNow();

/// The local time as "2006/01/02 15:04:05", the prefix of the fatal line.
std::string localTimestamp();

}  // namespace kavrel
