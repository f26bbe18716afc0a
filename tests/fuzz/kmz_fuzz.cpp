// Fuzz target: any bytes given as a KMZ archive either decode or fail with
// a message naming the archive; never a crash, a hang or more memory than
// the limit allows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kml/kmz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [map, err] = kavrel::decodeKmz(input, "fuzz.kmz", 1 << 20);
  if (err && !err->message.starts_with("fuzz.kmz: ")) {
    std::fprintf(stderr, "an error that does not name the archive: %s\n", err->message.c_str());
    std::abort();
  }
  if (!err && map.kmzEntry.empty()) {
    std::fprintf(stderr, "a decoded archive without the entry's name\n");
    std::abort();
  }
  return 0;
}
