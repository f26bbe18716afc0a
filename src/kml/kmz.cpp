#include "kml/kmz.h"

// KMZ maps: a ZIP archive whose main entry is a KML document. The archive
// is read into memory and its entry decompressed straight into the XML
// parser's buffer; nothing is written to disk.

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace kavrel {
namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

std::string zipMessage(zip_t* archive) { return zip_strerror(archive); }

std::string zipMessage(zip_file_t* entry) { return zip_file_strerror(entry); }

bool endsWithKml(std::string_view name) {
  if (name.size() < 4) {
    return false;
  }
  std::string_view tail = name.substr(name.size() - 4);
  return std::equal(tail.begin(), tail.end(), ".kml", [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

bool atRoot(std::string_view name) { return name.find('/') == std::string_view::npos; }

// Opens the archive held in `bytes`, checking its directory against its
// end record (a truncated or patched archive fails here).
Result<Archive> openArchive(std::string_view bytes, const std::string& prefix) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return {nullptr, makeError(prefix + "cannot read the KMZ archive: " + message)};
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return {nullptr, makeError(prefix + "cannot read the KMZ archive: " + message)};
  }
  zip_error_fini(&error);
  return {Archive(archive), std::nullopt};
}

Result<std::vector<std::string>> entryNames(zip_t* archive, const std::string& prefix) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name == nullptr) {
      return {{}, makeError(prefix + "cannot read the KMZ archive: " + zipMessage(archive))};
    }
    names.emplace_back(name);
  }
  return {std::move(names), std::nullopt};
}

// Decompresses entry `index`, whose size libzip read from the archive, into
// the decoder's buffer; never more than `maxBytes`.
Result<std::size_t> inflateInto(zip_t* archive, zip_uint64_t index, KmlDecoder& decoder,
                                std::size_t maxBytes, const std::string& prefix) {
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(archive, index, 0, &info) != 0) {
    return {0, makeError(prefix + zipMessage(archive))};
  }
  if ((info.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && info.encryption_method != ZIP_EM_NONE) {
    return {0, makeError(prefix + "the entry is encrypted, which is not supported")};
  }
  if ((info.valid & ZIP_STAT_SIZE) == 0 || info.size > maxBytes) {
    return {0, makeError(prefix + "the entry is too large (" + std::to_string(info.size) +
                         " bytes uncompressed; at most " + std::to_string(maxBytes) +
                         " bytes are read)")};
  }
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) {
    return {0, makeError(prefix + zipMessage(archive))};
  }
  const auto size = static_cast<std::size_t>(info.size);
  auto [room, roomErr] = decoder.buffer(size);
  if (roomErr) {
    return {0, makeError(prefix + roomErr->message)};
  }
  std::size_t got = 0;
  while (got < size) {
    zip_int64_t n = zip_fread(entry.get(), room + got, size - got);
    if (n < 0) {
      return {0, makeError(prefix + zipMessage(entry.get()))};
    }
    if (n == 0) {
      return {0, makeError(prefix + "the entry holds fewer bytes than its header says")};
    }
    got += static_cast<std::size_t>(n);
  }
  // One more byte would mean the header understated the size: a bomb in
  // disguise, refused without reading on.
  char extra = 0;
  zip_int64_t more = zip_fread(entry.get(), &extra, 1);
  if (more < 0) {
    return {0, makeError(prefix + zipMessage(entry.get()))};
  }
  if (more > 0) {
    return {0, makeError(prefix + "the entry holds more bytes than its header says")};
  }
  return {got, std::nullopt};
}

std::string quoted(std::string_view entry) { return "entry \"" + std::string(entry) + "\": "; }

}  // namespace

bool looksLikeZip(std::string_view head) {
  return head.starts_with(std::string_view("PK\x03\x04", 4)) ||
         head.starts_with(std::string_view("PK\x05\x06", 4));
}

long mainKmzEntry(const std::vector<std::string>& names) {
  long firstAtRoot = -1;
  long firstAnywhere = -1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (!endsWithKml(name)) {
      continue;
    }
    if (name == "doc.kml") {
      return static_cast<long>(i);
    }
    if (firstAtRoot < 0 && atRoot(name)) {
      firstAtRoot = static_cast<long>(i);
    }
    if (firstAnywhere < 0) {
      firstAnywhere = static_cast<long>(i);
    }
  }
  return firstAtRoot >= 0 ? firstAtRoot : firstAnywhere;
}

Result<MapDocument> decodeKmz(std::string_view archive, std::string_view name, std::size_t maxBytes,
                              DecodeOptions options) {
  const std::string prefix = std::string(name) + ": ";
  auto [opened, openErr] = openArchive(archive, prefix);
  if (openErr) {
    return {{}, openErr};
  }
  auto [names, namesErr] = entryNames(opened.get(), prefix);
  if (namesErr) {
    return {{}, namesErr};
  }
  long index = mainKmzEntry(names);
  if (index < 0) {
    return {{},
            makeError(prefix + "the KMZ archive holds no .kml entry (" +
                      std::to_string(names.size()) + " entries)")};
  }
  const std::string& entryName = names[static_cast<std::size_t>(index)];
  const std::string entryPrefix = prefix + quoted(entryName);
  KmlDecoder decoder(options);
  auto [length, readErr] =
      inflateInto(opened.get(), static_cast<zip_uint64_t>(index), decoder, maxBytes, entryPrefix);
  if (readErr) {
    return {{}, readErr};
  }
  auto [kml, decodeErr] = decoder.decode(length);
  if (decodeErr) {
    return {{}, makeError(entryPrefix + decodeErr->message)};
  }
  return {MapDocument{std::move(kml), entryName}, std::nullopt};
}

Result<MapDocument> decodeMapFile(int fd, std::string_view name, std::size_t maxBytes,
                                  DecodeOptions options) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return {{}, makeError("cannot read the file: " + std::string(std::strerror(errno)))};
  }
  if (S_ISREG(info.st_mode)) {
    char head[4] = {};
    off_t position = ::lseek(fd, 0, SEEK_CUR);
    ssize_t n = ::pread(fd, head, sizeof head, position < 0 ? 0 : position);
    if (n < 0 || !looksLikeZip(std::string_view(head, static_cast<std::size_t>(n)))) {
      auto [kml, err] = decodeKmlFile(fd, maxBytes, options);
      return {MapDocument{std::move(kml), {}}, err};
    }
  }
  // A KMZ archive, or a source of unknown size that must be read before its
  // first bytes tell which it is.
  auto [content, readErr] = readToEnd(fd, maxBytes);
  if (readErr) {
    return {{}, readErr};
  }
  if (looksLikeZip(content)) {
    return decodeKmz(content, name, maxBytes, options);
  }
  auto [kml, err] = decodeKml(std::move(content), options);
  return {MapDocument{std::move(kml), {}}, err};
}

}  // namespace kavrel
