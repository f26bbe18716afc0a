#include "app/option_file_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "base/fd_io.h"

namespace kavrel {
namespace {

constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;
constexpr int kMaxDepth = 16;
// The client library reads a line in pieces of at most this many bytes, and
// takes each piece as a line of its own.
constexpr std::size_t kPieceBytes = 4094;

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimEnd(std::string_view text) {
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned int>(mode & 07777));
  return text;
}

bool isLibraryGroup(std::string_view group) {
  return std::find(std::begin(kLibraryGroups), std::end(kLibraryGroups), group) !=
         std::end(kLibraryGroups);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// One run of lines of one group, as read from one file.
struct Section {
  std::string group;
  std::string lines;
};

// A file's checked text and its identity.
struct Loaded {
  std::string text;
  struct stat info {};
};

class Gatherer {
 public:
  explicit Gatherer(std::string group) : group_(std::move(group)) {}

  // Reads the file at `path`; `includedBy` is the file whose directive
  // names it (empty for the named file), `depth` how deep it is included.
  std::optional<Error> read(const std::string& path, const std::string& includedBy, int depth);

  OptionFileText finish();

 private:
  Result<Loaded> load(const std::string& path, const std::string& name);
  std::optional<Error> readText(std::string_view text, const std::string& path, int depth);
  std::optional<Error> directive(std::string_view line, const std::string& path, int depth);
  std::optional<Error> readDirectory(const std::string& folder, const std::string& path, int depth);

  std::string group_;
  std::vector<Section> sections_;
  std::vector<std::string> files_;
  std::vector<std::string> warnings_;
  // The files being read, from the named one to the current one.
  std::vector<std::pair<dev_t, ino_t>> reading_;
};

std::string named(const std::string& path, const std::string& includedBy) {
  std::string name = "option file \"" + path + "\"";
  if (!includedBy.empty()) {
    name += " (included by \"" + includedBy + "\")";
  }
  return name;
}

Result<Loaded> Gatherer::load(const std::string& path, const std::string& name) {
  // Non-blocking, so that a FIFO cannot stall the open; the checks and the
  // reading go through this one descriptor.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.isOpen()) {
    return {{}, Error{name + " cannot be read: " + std::strerror(errno)}};
  }
  Loaded loaded;
  if (::fstat(fd.get(), &loaded.info) != 0 || !S_ISREG(loaded.info.st_mode)) {
    return {{}, Error{name + " is not a regular file"}};
  }
  const mode_t mode = loaded.info.st_mode;
  if ((mode & S_IWOTH) != 0) {
    return {{},
            Error{name + " can be changed by every user (mode " + modeText(mode) +
                  "), who could send the login elsewhere; make it its owner's only: chmod 600 " +
                  path}};
  }
  if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
    warnings_.push_back(name + " is open to other users (mode " + modeText(mode) +
                        ") and may hold a password; make it its owner's only: chmod 600 " + path);
  }
  const ReadEnd end = readUpTo(fd.get(), loaded.text, kMaxFileBytes);
  if (end.error != 0) {
    return {{}, Error{name + " cannot be read: " + std::strerror(end.error)}};
  }
  if (end.overLimit) {
    return {{}, Error{name + " is larger than 1 MiB, more than an option file holds"}};
  }
  if (loaded.text.find('\0') != std::string::npos) {
    return {{}, Error{name + " holds a NUL byte: it is not a text file"}};
  }
  return {std::move(loaded), std::nullopt};
}

std::optional<Error> Gatherer::read(const std::string& path, const std::string& includedBy,
                                    int depth) {
  const std::string name = named(path, includedBy);
  if (depth > kMaxDepth) {
    return Error{name + " is included more than " + std::to_string(kMaxDepth) +
                 " files deep; the includes may form a loop"};
  }
  if (!includedBy.empty() && path.empty()) {
    return Error{named(includedBy, "") + " has an !include without a file name"};
  }
  auto [loaded, err] = load(path, name);
  if (err) {
    return err;
  }
  const std::pair identity{loaded.info.st_dev, loaded.info.st_ino};
  if (std::find(reading_.begin(), reading_.end(), identity) != reading_.end()) {
    return Error{name + " includes itself, through the files that include it"};
  }
  files_.push_back(path);
  reading_.push_back(identity);
  std::optional<Error> readErr = readText(loaded.text, path, depth);
  reading_.pop_back();
  return readErr;
}

std::optional<Error> Gatherer::readText(std::string_view text, const std::string& path, int depth) {
  std::optional<std::string> group;  // none before the first group
  bool open = false;                 // whether sections_.back() takes the next value
  bool escaped = false;
  while (!text.empty()) {
    std::size_t length = std::min(text.find('\n'), kPieceBytes - 1) + 1;
    length = std::min(length, text.size());
    const std::string_view piece = text.substr(0, length);
    text.remove_prefix(length);

    std::size_t start = 0;
    while (start < piece.size() && isSpace(piece[start])) {
      ++start;
    }
    const char first = start < piece.size() ? piece[start] : '\0';
    if (!escaped && (first == '"' || first == '\'')) {
      continue;  // skipped by the library's reader
    }
    if (first == '!') {
      if (auto err = directive(piece.substr(start + 1), path, depth)) {
        return err;
      }
      open = false;  // the included files' sections stand in between
      continue;
    }
    if (first == '#' || first == ';' || first == '\0') {
      continue;
    }
    escaped = first == '\\';
    if (first == '[') {
      const std::size_t close = piece.find(']', start + 1);
      if (close == std::string_view::npos) {
        return std::nullopt;  // the library stops reading the file here
      }
      group = std::string(trimEnd(piece.substr(start + 1, close - start - 1)));
      open = false;
      continue;
    }
    if (!group) {
      return std::nullopt;  // a value before any group: likewise
    }
    if (!open) {
      sections_.push_back({*group, {}});
      open = true;
    }
    sections_.back().lines += piece;
    if (!piece.ends_with('\n')) {
      sections_.back().lines += '\n';
    }
  }
  return std::nullopt;
}

std::optional<Error> Gatherer::directive(std::string_view line, const std::string& path,
                                         int depth) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view name = line.substr(0, space);
  const std::string value(trimEnd(line.substr(space + 1)));
  if (name == "include") {
    return read(value, path, depth + 1);
  }
  if (name == "includedir") {
    return readDirectory(value, path, depth + 1);
  }
  return std::nullopt;
}

std::optional<Error> Gatherer::readDirectory(const std::string& folder, const std::string& path,
                                             int depth) {
  const std::string name = named(path, "") + " includes the directory \"" + folder + "\", which";
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd.isOpen() || ::fstat(fd.get(), &info) != 0) {
    return Error{name + " cannot be read: " + std::strerror(errno)};
  }
  if ((info.st_mode & S_IWOTH) != 0) {
    return Error{name + " every user can change (mode " + modeText(info.st_mode) +
                 "): anyone could add a file that sends the login elsewhere"};
  }
  // The listing reads a copy of the descriptor that was checked, and
  // closes it.
  Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  Dir dir(copy.isOpen() ? ::fdopendir(copy.get()) : nullptr);
  if (!dir) {
    const int error = errno;
    copy.close();
    return Error{name + " cannot be read: " + std::strerror(error)};
  }
  // The listing owns the copy now.
  copy.release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view entryName = entry->d_name;
    if (entryName.ends_with(".cnf")) {
      names.emplace_back(entryName);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& file : names) {
    std::string filePath = folder;
    filePath += '/';
    filePath += file;
    if (auto err = read(filePath, path, depth)) {
      return err;
    }
  }
  return std::nullopt;
}

OptionFileText Gatherer::finish() {
  OptionFileText gathered;
  auto emit = [&gathered](const Section& section) {
    gathered.text += "[" + section.group + "]\n" + section.lines;
  };
  for (const Section& section : sections_) {
    if (isLibraryGroup(section.group)) {
      emit(section);
    }
  }
  if (!isLibraryGroup(group_)) {
    for (const Section& section : sections_) {
      if (section.group == group_) {
        emit(section);
      }
    }
  }
  gathered.files = std::move(files_);
  for (const std::string& warning : warnings_) {
    if (!gathered.warning.empty()) {
      gathered.warning += "; ";
    }
    gathered.warning += warning;
  }
  return gathered;
}

}  // namespace

Result<OptionFileText> gatherOptionFile(const std::string& path, const std::string& group) {
  Gatherer gatherer(group);
  if (auto err = gatherer.read(path, "", 0)) {
    return {{}, err};
  }
  return {gatherer.finish(), std::nullopt};
}

}  // namespace kavrel
