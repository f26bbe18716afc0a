// Fuzz target for the KML decoder: any bytes must give a tree or an error,
// never a crash, hang, leak or sanitizer finding, and the result must keep
// the decoder's promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kml/decode.h"

namespace {

// The deepest group nesting below `groups`, counting `groups` as level 1.
int depthOf(const std::vector<kavrel::kml::GroupStructure>& groups) {
  int deepest = 0;
  for (const kavrel::kml::GroupStructure& group : groups) {
    int below = depthOf(group.Folders);
    if (int documents = depthOf(group.Documents); documents > below)
      below = documents;
    if (below + 1 > deepest) deepest = below + 1;
  }
  return deepest;
}

void check(bool promise) {
  if (!promise) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [kml, err] = kavrel::decodeKml(input);
  if (err) {
    // An error comes with a message and an empty record.
    check(!err->message.empty());
    check(kml.Folders.empty() && kml.Documents.empty());
    return 0;
  }
  // Groups nest below the root element only as deep as the bound allows.
  check(depthOf(kml.Folders) < kavrel::kMaxNestingDepth);
  check(depthOf(kml.Documents) < kavrel::kMaxNestingDepth);
  return 0;
}
