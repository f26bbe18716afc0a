// Fuzz target for the KML decoder: any bytes must give a tree or an error,
// never a crash, hang, leak or sanitizer finding, and the result must keep
// the decoder's promises. The bytes are decoded twice, from memory and from
// a file (after a byte that the file's position skips), and both ways must
// agree: the same tree, or the same error.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kml/decode.h"

namespace {

namespace kml = kavrel::kml;

void check(bool promise, const char* what) {
  if (promise) return;
  std::fprintf(stderr, "kml_decode_fuzz: promise broken: %s\n", what);
  std::abort();
}

// The deepest group nesting below `groups`, counting `groups` as level 1.
int depthOf(const std::vector<kml::GroupStructure>& groups) {
  int deepest = 0;
  for (const kml::GroupStructure& group : groups) {
    int below = depthOf(group.Folders);
    if (int documents = depthOf(group.Documents); documents > below) below = documents;
    if (below + 1 > deepest) deepest = below + 1;
  }
  return deepest;
}

template <class T, class Same>
bool sameLists(const std::vector<T>& a, const std::vector<T>& b, Same same) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

bool sameRing(const kml::LinearRing& a, const kml::LinearRing& b) {
  return a.Coordinates == b.Coordinates;
}

bool samePolygon(const kml::Polygon& a, const kml::Polygon& b) {
  return sameRing(a.OuterBoundary.LinearRing, b.OuterBoundary.LinearRing) &&
         sameLists(a.InnerBoundary.LinearRing, b.InnerBoundary.LinearRing, sameRing);
}

bool samePlacemark(const kml::Placemark& a, const kml::Placemark& b) {
  return a.Name == b.Name && samePolygon(a.Polygon, b.Polygon) &&
         samePolygon(a.MultiGeometry.Polygon, b.MultiGeometry.Polygon) &&
         sameLists(a.MultiGeometry.Polygons, b.MultiGeometry.Polygons, samePolygon);
}

bool sameGroup(const kml::GroupStructure& a, const kml::GroupStructure& b) {
  return a.Name == b.Name && sameLists(a.Folders, b.Folders, sameGroup) &&
         sameLists(a.Documents, b.Documents, sameGroup) &&
         sameLists(a.Placemarks, b.Placemarks, samePlacemark);
}

bool sameTree(const kml::Kml& a, const kml::Kml& b) {
  return sameLists(a.Documents, b.Documents, sameGroup) &&
         sameLists(a.Folders, b.Folders, sameGroup);
}

// Writes all of `bytes` to `fd`.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A file in memory holding one byte and then `input`, read from just after
// that byte; -1 when it cannot be made.
int fileHolding(std::string_view input) {
  int fd = ::memfd_create("kml_decode_fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!writeAll(fd, "X") || !writeAll(fd, input) || ::lseek(fd, 1, SEEK_SET) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Decodes `input` from a file and checks that the outcome is `expected`'s.
void checkFromFile(std::string_view input, const kavrel::Result<kml::Kml>& expected) {
  int fd = fileHolding(input);
  check(fd >= 0, "a file in memory can be made");
  auto [kml, err] = kavrel::decodeKmlFile(fd);
  check(err.has_value() == expected.err.has_value(),
        "decoding from a file accepts what decoding from memory accepts");
  if (err) {
    check(err->message == expected.err->message,
          "decoding from a file fails as decoding from memory does");
  } else {
    check(sameTree(kml, expected.value),
          "decoding from a file gives the tree decoding from memory gives");
  }
  if (!input.empty()) {
    // One byte short of the file's size left after its position.
    check(::lseek(fd, 1, SEEK_SET) == 1, "the file can be read again");
    auto [none, tooLarge] = kavrel::decodeKmlFile(fd, input.size() - 1);
    check(tooLarge && tooLarge->message == "the file is too large (" +
                                               std::to_string(input.size()) + " bytes; at most " +
                                               std::to_string(input.size() - 1) +
                                               " bytes can be decoded)",
          "a file over the limit is an error before it is decoded");
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const kavrel::Result<kml::Kml> decoded = kavrel::decodeKml(input);
  checkFromFile(input, decoded);
  if (decoded.err) {
    // An error comes with a message and an empty record.
    check(!decoded.err->message.empty(), "an error has a message");
    check(decoded.value.Folders.empty() && decoded.value.Documents.empty(),
          "an error comes with an empty record");
    return 0;
  }
  // Groups nest below the root element only as deep as the bound allows.
  check(depthOf(decoded.value.Folders) < kavrel::kMaxNestingDepth &&
            depthOf(decoded.value.Documents) < kavrel::kMaxNestingDepth,
        "groups nest within the bound");
  return 0;
}
