#include "app/map_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "kml/decode.h"

namespace kavrel {

Result<Fd> openMapFile(const std::string& path, StatusLine& status) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
    status.show("kavrel: waiting for input from the named pipe " + shownName(path));
  }
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.isOpen()) {
    return {Fd{}, Error{"open " + path + ": " + std::strerror(errno)}};
  }
  return {std::move(file), std::nullopt};
}

Result<MapDocument> decodeMap(Fd& file, const std::string& path, bool multiGeometry,
                              StatusLine& status) {
  auto decoded =
      decodeMapFile(file.get(), path, kMaxKmlFileBytes, {.multiGeometryPolygons = multiGeometry});
  status.finish();
  return decoded;
}

}  // namespace kavrel
