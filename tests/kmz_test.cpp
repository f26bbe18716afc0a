// KMZ maps: archives made here from the repository's KML files decode to
// the same tree as the files themselves, whichever way the entry is stored
// and wherever it stands; archives that are broken, encrypted, without a
// KML entry or larger than the limit fail with a message naming the archive
// and the entry.

#include "kml/kmz.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "kml/decode.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace kavrel {
namespace {

using test::makeZip;
using test::ZipEntry;

void dump(const kml::Polygon& polygon, std::string& out) {
  out += "outer[" + std::string(polygon.OuterBoundary.LinearRing.Coordinates) + "]";
  for (const kml::LinearRing& ring : polygon.InnerBoundary.LinearRing) {
    out += "inner[" + std::string(ring.Coordinates) + "]";
  }
}

void dump(const kml::GroupStructure& group, std::string& out) {
  out += "group[" + group.Name + "](";
  for (const auto& child : group.Folders) {
    dump(child, out);
  }
  out += "|";
  for (const auto& child : group.Documents) {
    dump(child, out);
  }
  for (const kml::Placemark& placemark : group.Placemarks) {
    out += "placemark[" + placemark.Name + "]";
    dump(placemark.Polygon, out);
    for (const kml::Polygon& polygon : placemark.MultiGeometry.Polygons) {
      dump(polygon, out);
    }
  }
  out += ")";
}

// The tree as text, for comparing two trees.
std::string dump(const kml::Kml& kml) {
  std::string out;
  for (const auto& group : kml.Folders) {
    dump(group, out);
  }
  out += "||";
  for (const auto& group : kml.Documents) {
    dump(group, out);
  }
  return out;
}

std::string corpusFile(const char* name) {
  return test::readFile(std::string(KAVREL_TEST_DATA) + "/kml/" + name);
}

const char* const kCorpusFiles[] = {
    "libkml__testdata_kml_101_nested_folders.kml",
    "georust-kml__tests_fixtures_countries.kml",
    "gdal__folder_with_subfolder_placemark.kml",
    "libkml__examples_kml_polygons2d.kml",
};

constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n not really an image";

TEST(Kmz, MainEntryEqualsTheKmlFileStoredOrDeflatedWhereverItStands) {
  for (const char* file : kCorpusFiles) {
    const std::string kml = corpusFile(file);
    ASSERT_FALSE(kml.empty()) << file;
    auto [expected, err] = decodeKml(kml, {.multiGeometryPolygons = true});
    ASSERT_FALSE(err) << err->message;
    struct Layout {
      const char* what;
      std::vector<ZipEntry> entries;
      const char* entry;
    };
    const Layout layouts[] = {
        {"deflated doc.kml alone", {{"doc.kml", kml}}, "doc.kml"},
        {"stored doc.kml alone", {{"doc.kml", kml, false}}, "doc.kml"},
        {"doc.kml after images and another KML",
         {{"files/", ""},
          {"files/icon.png", std::string(kPng), false},
          {"other.kml", "<kml/>"},
          {"doc.kml", kml}},
         "doc.kml"},
        {"no doc.kml: the first KML at the root",
         {{"nested/deeper.kml", "<kml/>"}, {"Map.KML", kml}, {"second.kml", "<kml/>"}},
         "Map.KML"},
        {"only in a folder", {{"maps/", ""}, {"maps/city.kml", kml}}, "maps/city.kml"},
    };
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(std::string(file) + ": " + layout.what);
      auto [got, kmzErr] = decodeKmz(makeZip(layout.entries), "map.kmz", kMaxKmlFileBytes,
                                     {.multiGeometryPolygons = true});
      ASSERT_FALSE(kmzErr) << kmzErr->message;
      EXPECT_EQ(got.kmzEntry, layout.entry);
      EXPECT_EQ(dump(got.kml), dump(expected));
    }
  }
}

TEST(Kmz, BrokenArchivesNameTheArchiveAndTheEntry) {
  const std::string kml = corpusFile(kCorpusFiles[1]);
  const std::string good = makeZip({{"doc.kml", kml}});
  std::string lying = makeZip({{"doc.kml", std::string(4096, ' ') + kml}});
  struct Case {
    const char* what;
    std::string archive;
    std::string message;  // the start of the error
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "map.kmz: cannot read the KMZ archive: "},
      {"only the first bytes", good.substr(0, 4), "map.kmz: cannot read the KMZ archive: "},
      {"no KML entry", makeZip({{"icon.png", std::string(kPng)}, {"notes.txt", "x"}}),
       "map.kmz: the KMZ archive holds no .kml entry (2 entries)"},
      {"empty archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'),
       "map.kmz: the KMZ archive holds no .kml entry (0 entries)"},
      {"encrypted", makeZip({{"doc.kml", kml, true, "secret"}}),
       "map.kmz: entry \"doc.kml\": the entry is encrypted"},
      {"not KML", makeZip({{"doc.kml", "<kml><Folder></kml>"}}),
       "map.kmz: entry \"doc.kml\": mismatched tag at line 1"},
      {"not UTF-8", makeZip({{"doc.kml", "<kml>\xff</kml>"}}), "map.kmz: entry \"doc.kml\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [got, err] = decodeKmz(c.archive, "map.kmz");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message.starts_with(c.message)) << err->message;
    EXPECT_TRUE(got.kml.Folders.empty() && got.kml.Documents.empty());
  }
}

// A damaged byte inside the compressed data: the entry's checksum says so.
TEST(Kmz, DamagedEntryFailsItsChecksum) {
  const std::string kml = "<kml><Folder><name>" + std::string(200, 'a') + "</name></Folder></kml>";
  std::string archive = makeZip({{"doc.kml", kml, false}});
  std::size_t at = archive.find(std::string(50, 'a'));
  ASSERT_NE(at, std::string::npos);
  archive[at + 10] = 'b';
  auto [got, err] = decodeKmz(archive, "map.kmz");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message.starts_with("map.kmz: entry \"doc.kml\": ")) << err->message;
  EXPECT_NE(err->message.find("CRC"), std::string::npos) << err->message;
}

// An entry that inflates past the limit is refused before it is read; one
// whose headers understate its size is cut off after the limit.
TEST(Kmz, BombsEndAtTheLimit) {
  const std::size_t limit = 1 << 20;
  const std::string big = "<kml>" + std::string(8 << 20, ' ') + "</kml>";
  const std::string bomb = makeZip({{"doc.kml", big}});
  ASSERT_LT(bomb.size(), limit / 8);
  auto [none, err] = decodeKmz(bomb, "bomb.kmz", limit);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "bomb.kmz: entry \"doc.kml\": the entry is too large (8388619 bytes uncompressed; at "
            "most 1048576 bytes are read)");

  // The sizes in both headers patched down to 100 bytes: the reading stops
  // right after them.
  std::string disguised = bomb;
  const std::string real = {'\x0b', '\x00', '\x80', '\x00'};  // 8388619, little-endian
  const std::string fake = {'\x64', '\x00', '\x00', '\x00'};
  for (std::size_t at = disguised.find(real); at != std::string::npos;
       at = disguised.find(real, at + 1)) {
    disguised.replace(at, 4, fake);
  }
  auto [cut, cutErr] = decodeKmz(disguised, "bomb.kmz", limit);
  ASSERT_TRUE(cutErr);
  EXPECT_TRUE(cutErr->message.starts_with("bomb.kmz: entry \"doc.kml\": ")) << cutErr->message;
}

// The file's first bytes decide, not its name; a KML file reads as before.
TEST(Kmz, MapFileIsRecognisedByItsContent) {
  test::TempDir dir;
  const std::string kml = corpusFile(kCorpusFiles[0]);
  auto [expected, err] = decodeKml(kml);
  ASSERT_FALSE(err);
  struct Case {
    std::string name;
    std::string content;
    std::string entry;
  };
  const Case cases[] = {
      {"map.kml", makeZip({{"doc.kml", kml}}), "doc.kml"},
      {"map.kmz", kml, ""},
      {"map", makeZip({{"a/b.kml", kml}}), "a/b.kml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(dir.file(c.name), c.content);
    int fd = ::open(dir.file(c.name).c_str(), O_RDONLY);
    auto [got, mapErr] = decodeMapFile(fd, c.name);
    ::close(fd);
    ASSERT_FALSE(mapErr) << mapErr->message;
    EXPECT_EQ(got.kmzEntry, c.entry);
    EXPECT_EQ(dump(got.kml), dump(expected));
  }
  // Through a pipe, whose size is unknown until it ends.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string archive = makeZip({{"doc.kml", kml}});
  ASSERT_LT(archive.size(), 65536u);
  ASSERT_EQ(::write(fds[1], archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
  ::close(fds[1]);
  auto [piped, pipeErr] = decodeMapFile(fds[0], "-");
  ::close(fds[0]);
  ASSERT_FALSE(pipeErr) << pipeErr->message;
  EXPECT_EQ(dump(piped.kml), dump(expected));
}

TEST(Kmz, MainEntryChoice) {
  struct Case {
    std::vector<std::string> names;
    long index;
  };
  const Case cases[] = {
      {{}, -1},
      {{"images/", "images/a.png"}, -1},
      {{"a.kml", "doc.kml"}, 1},
      {{"x/doc.kml", "b.KmL", "doc.kml"}, 2},
      {{"x/doc.kml", "b.KmL"}, 1},
      {{"x/doc.kml", "y/a.kml"}, 0},
      {{"kml/", "a.kmlx", ".kml"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    EXPECT_EQ(mainKmzEntry(c.names), c.index);
  }
}

}  // namespace
}  // namespace kavrel
