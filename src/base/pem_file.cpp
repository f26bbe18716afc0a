#include "base/pem_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/fd_io.h"

namespace kavrel {
namespace {

// The most of a PEM file that is searched for its block; a CA bundle is a
// few hundred kilobytes.
constexpr size_t kMaxPemFileBytes = size_t{16} * 1024 * 1024;

// The headers that mark each kind of PEM file (an empty one counts for
// nothing), and what a file without any of them lacks.
struct PemKind {
  std::string_view lacking;
  std::array<std::string_view, 2> headers;
};

const PemKind kCaPem{"holds no PEM certificate", {"-----BEGIN CERTIFICATE-----", ""}};
const PemKind kPublicKeyPem{"holds no PEM public key",
                            {"-----BEGIN PUBLIC KEY-----", "-----BEGIN RSA PUBLIC KEY-----"}};

// Reads up to kMaxPemFileBytes of the regular file `path` into `content`;
// else the reason, beginning with `named`.
std::optional<std::string> readPemFile(std::string_view path, const std::string& named,
                                       std::string& content) {
  std::string file(path);
  // Non-blocking, so that a FIFO in the path cannot stall the open.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.isOpen()) {
    return named + " cannot be read: " + std::strerror(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return named + " is not a regular file";
  }
  // A larger file is searched in its first kMaxPemFileBytes.
  if (const ReadEnd end = readUpTo(fd.get(), content, kMaxPemFileBytes); end.error != 0) {
    return named + " cannot be read: " + std::strerror(end.error);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkPemFile(std::string_view path, PemContent content,
                                        const std::string& named) {
  const PemKind& kind = content == PemContent::kCertificate ? kCaPem : kPublicKeyPem;
  std::string text;
  if (auto why = readPemFile(path, named, text)) {
    return why;
  }
  for (std::string_view header : kind.headers) {
    if (!header.empty() && text.find(header) != std::string::npos) {
      return std::nullopt;
    }
  }
  std::string why = named;
  why += ' ';
  why += kind.lacking;
  return why;
}

std::optional<std::string> checkCaFile(std::string_view what, std::string_view path) {
  std::string named(what);
  named += " \"";
  named += path;
  named += '"';
  return checkPemFile(path, PemContent::kCertificate, named);
}

}  // namespace kavrel
