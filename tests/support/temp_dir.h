#pragma once

#include <string>

namespace kavrel::test {

/// A fresh directory under TMPDIR (or /tmp), removed with everything in it
/// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// The path of `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// The whole content of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

/// Writes `content` to `path`, replacing what was there.
void writeFile(const std::string& path, const std::string& content);

}  // namespace kavrel::test
