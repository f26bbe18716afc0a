#pragma once

#include <string>
#include <vector>

namespace kavrel::test {

/// One entry of an archive made by makeZip(). A name ending in "/" makes a
/// folder entry (its content is ignored).
struct ZipEntry {
  std::string name;
  std::string content;
  bool deflate = true;             ///< else stored as it is
  const char* password = nullptr;  ///< AES-256 encryption with it when set
};

/// A ZIP archive of `entries`, in that order, made in memory by libzip.
std::string makeZip(const std::vector<ZipEntry>& entries);

}  // namespace kavrel::test
