#pragma once

#include <string>
#include <vector>

#include "base/error.h"

// An option file gathered for the client library's reader: the file and
// every file it includes checked as the file itself is, and the groups put
// in the order in which their values are meant to win.

namespace kavrel {

/// The client library's own groups, read before the group an address names.
inline constexpr const char* kLibraryGroups[] = {"client", "client-server", "client-mariadb"};

/// What gatherOptionFile gives.
struct OptionFileText {
  /// An option file of the sections that count, included files inlined:
  /// first the sections of the library's groups in the order they were
  /// read, then those of the named group, so that its values win whatever
  /// the order of the groups in the files. No "!include" is left in it.
  std::string text;
  /// Every file read, the named file first, as their paths were written.
  std::vector<std::string> files;
  /// Empty, or a warning for standard error: a file read is open to other
  /// users (several such files: one sentence each, "; " between).
  std::string warning;
};

/// Reads the option file at `path` and the files it includes, line by line
/// as the client library reads an option file: a line whose first
/// character (after white space) is "[" starts a group, one starting with
/// "!" is a directive ("!include FILE", "!includedir DIR"; other
/// directives and one without a space are ignored), "#" and ";" start a
/// comment, and a line of a value before the first group ends the reading
/// of that file. `!includedir DIR` reads DIR's files whose names end in
/// ".cnf", in the order of their names.
///
/// Every file is checked before its text is used, through the descriptor it
/// is read from (opened without blocking, so a FIFO cannot stall the run): a
/// path that cannot be opened, is not a regular file, holds a NUL byte or
/// more than 1 MiB, or that every user may write is an error naming it (and
/// the file that included it); one its group or others may read or write
/// gives a warning. A directory that every user may write is refused for
/// `!includedir`, since anyone could add a file to it. Includes nested more
/// than 16 deep, or a file that includes itself, are errors. Neither an
/// error nor the warning contains a value of any file.
Result<OptionFileText> gatherOptionFile(const std::string& path, const std::string& group);

}  // namespace kavrel
