// The KML decoder on real KML files written by other people and tools: each
// file decodes, or fails with the message given, and the decoded tree holds
// the counts that the corpus' own table gives, judged independently from the
// decoding rules. The files whose licences allow a copy are kept in the
// repository (tests/data/kml, sources and notices in its SOURCES.md) and are
// always checked; the others are read from the shared corpus folder beside
// the project (or the folder KAVREL_SHARED_CORPUS names), and the tests that
// need them say they are skipped when it is absent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kml/decode.h"
#include "support/apply_fixture.h"
#include "support/temp_dir.h"

namespace kavrel {
namespace {

const std::string kRepositoryCorpus = KAVREL_TEST_DATA "/kml";

using test::sharedCorpus;

// Where a file is kept: in the repository, or (its licence allowing no copy)
// only in the shared corpus.
enum class Where { repository, sharedOnly };
constexpr Where kRepository = Where::repository;
constexpr Where kSharedOnly = Where::sharedOnly;

struct FileCase {
  const char* file;
  Where where;
  const char* error;             // the decoding error, or nullptr when the file decodes
  int folders = 0;               // Kml.Folders
  int documents = 0;             // Kml.Documents
  int kept = 0;                  // placemarks anywhere in the tree
  int belowFolders = 0;          // placemarks below Kml.Folders
  int withHoles = 0;             // placemarks whose Polygon has inner rings
  int mostHoles = 0;             // the most inner rings of one such Polygon
  int onlyInMultiGeometry = 0;   // empty Polygon, non-empty MultiGeometry
  const char* keptAs = nullptr;  // the repository copy's name, when not `file`
};

/// The name of a file's copy in the repository.
const char* repositoryName(const FileCase& file) {
  return file.keptAs != nullptr ? file.keptAs : file.file;
}

const FileCase kFiles[] = {
    {"android-maps-utils__amu_basic_placemark.kml", kRepository, nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"cesium__duplicateNamespace.kml", kRepository, "duplicate attribute at line 2, column 98"},
    {"cesium__namespaced.kml", kRepository, nullptr, 0, 1, 2, 0, 0, 0, 0},
    {"cesium__undeclaredNamespaces.kml", kRepository, nullptr, 0, 1, 1, 0, 0, 0, 0},
    {"datameet__Ahmedabad_AMC_Facilities.kml", kSharedOnly, nullptr, 0, 1, 216, 0, 0, 0, 0},
    {"datameet__Bhopal_Ward_Map_of_Bhopal.kml", kSharedOnly, nullptr, 0, 1, 86, 0, 3, 3, 0},
    {"datameet__Bhubaneswar_BDA_Boundary.kml", kSharedOnly, nullptr, 0, 1, 1, 0, 1, 8, 0},
    {"datameet__Faridabad_Faridabad_Wards.kml", kSharedOnly, nullptr, 0, 1, 80, 0, 0, 0, 40},
    {"datameet__Hyderabad_ghmc-zones.kml", kSharedOnly, nullptr, 0, 1, 5, 0, 0, 0, 3},
    {"datameet__Mumbai_BMC_Wards.kml", kSharedOnly, nullptr, 0, 1, 24, 0, 0, 0, 24},
    {"datameet__NMMC_NMMCElection_final_ward_18032015.kml", kSharedOnly, nullptr, 0, 1, 333, 0, 2,
     1, 0},
    {"fastkml__ogc_conformance_Document-clean.kml", kRepository, nullptr, 0, 1, 11, 0, 1, 1, 0},
    {"fastkml__ogc_conformance_LinearRingWith1DTuple.kml", kRepository, nullptr, 0, 0, 0, 0, 0, 0,
     0},
    {"gdal__duplicate_folder_name.kml", kRepository, nullptr, 0, 1, 2, 0, 0, 0, 0},
    {"gdal__folder_with_subfolder_placemark.kml", kRepository, nullptr, 1, 0, 1, 1, 0, 0, 0},
    {"gdal__kml_with_space_content_in_coordinates.kml", kRepository, nullptr, 1, 0, 1, 1, 0, 0, 0},
    {"gdal__non_conformant_multi.kml", kRepository, nullptr, 0, 1, 3, 0, 0, 0, 0},
    {"gdal__placemark_with_kml_prefix.kml", kRepository, nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"gdal__tab_separated_coord_triplet.kml", kRepository, nullptr, 0, 1, 1, 0, 0, 0, 0},
    {"gdal__truncated.kml", kRepository,
     "unexpected end of file with 9 elements still open at line 35, column 0"},
    {"gdal__weird_empty_folders.kml", kRepository, nullptr, 0, 1, 1, 0, 0, 0, 0},
    {"georust-kml__tests_fixtures_countries.kml", kRepository, nullptr, 0, 1, 180, 0, 0, 0, 180},
    {"georust-kml__tests_fixtures_polygon.kml", kRepository, nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"gpsbabel__reference_track_segmented_tracks.kml", kSharedOnly, nullptr, 0, 1, 48, 0, 0, 0, 0},
    {"kml-samples__KML_Samples.kml", kSharedOnly, nullptr, 0, 1, 20, 0, 1, 1, 0},
    {"kml-samples__gw10_catalina_catalina-lookats.kml", kSharedOnly,
     "syntax error at line 1, column 0"},
    {"kml-samples__kml_Placemark_LinearRing_linear-ring.kml", kSharedOnly, nullptr, 1, 0, 2, 2, 0,
     0, 0},
    {"kml-samples__kml_Polygon_polyInnerBoundaries.kml", kSharedOnly, nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"kml-samples__kml_Polygon_tennis-poly.kml", kSharedOnly, nullptr, 0, 1, 2, 0, 1, 2, 1},
    {"kml-samples__kml_Schema_schemadata-trailhead.kml", kSharedOnly, nullptr, 0, 1, 2, 0, 0, 0, 0},
    {"kml-samples__kml_misc_thematic1_states.kml", kSharedOnly, nullptr, 0, 1, 8, 0, 1, 1, 2},
    {"kml-samples__kml_xmlns_no-namespace.kml", kSharedOnly, nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"kml-samples__morekml_Polygons_Polygons.Extruded.kml", kSharedOnly, nullptr, 1, 0, 1, 1, 1, 1,
     0},
    {"kml-samples__morekml_Touring_Touring.Complete_Demo.kml", kSharedOnly, nullptr, 0, 1, 3, 0, 0,
     0, 0},
    {"kml2geojson__tests_data_warnings.kml", kRepository, nullptr, 1, 0, 16, 16, 0, 0, 16},
    {"libkml__examples_kml_folder.kml", kRepository, nullptr, 1, 1, 4, 2, 0, 0, 0},
    {"libkml__examples_kml_lines.kml", kRepository, nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"libkml__examples_kml_polygons2d.kml", kRepository, nullptr, 0, 1, 50, 0, 0, 0, 31},
    {"libkml__testdata_kml_101_nested_folders.kml", kRepository, nullptr, 1, 0, 0, 0, 0, 0, 0},
    {"libkml__testdata_kml_all-arrays.kml", kRepository, nullptr, 1, 0, 10, 10, 0, 0, 0},
    {"libkml__testdata_kml_all-unknown-input.kml", kRepository, nullptr, 0, 1, 25, 0, 0, 0, 0},
    {"libkml__testdata_kml_badcoords.kml", kRepository, nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"libkml__testdata_kml_billion.kml", kRepository,
     "entity reference &laugh30; is not allowed at line 42, column 9"},
    {"libkml__testdata_kml_outline_space.kml", kRepository, nullptr, 0, 1, 1, 0, 0, 0, 1},
    {"libkml__testdata_style_inline-style.kml", kRepository, nullptr, 2, 0, 0, 0, 0, 0, 0},
    {"openlayers__examples_data_kml_2012-02-10.kml", kSharedOnly, nullptr, 0, 1, 1119, 0, 0, 0, 0},
    {"openlayers__examples_data_kml_states.kml", kRepository, nullptr, 0, 1, 50, 0, 0, 0, 31},
    {"openlayers__examples_data_kml_timezones.kml", kRepository, nullptr, 0, 1, 38, 0, 0, 0, 24},
    // Kept under a shorter name: the corpus name repeats upstream's folder path.
    {"openlayers__test_spec_format_kml_networklinks.kml", kRepository, nullptr, 1, 1, 0, 0, 0, 0, 0,
     "openlayers__test_format_kml_networklinks.kml"},
    {"qgis__multilayer.kml", kSharedOnly, nullptr, 0, 1, 2, 0, 0, 0, 0},
    {"togeojson__bad.kml", kRepository, nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"togeojson__gxmultitrack.kml", kRepository, nullptr, 0, 1, 3, 0, 0, 0, 0},
    {"togeojson__linear_ring.kml", kRepository, nullptr, 0, 1, 1, 0, 0, 0, 0},
    {"togeojson__multigeometry_sibling.kml", kRepository, nullptr, 0, 1, 1, 0, 0, 0, 0},
    {"togeojson__networklink.kml", kRepository, nullptr, 0, 1, 0, 0, 0, 0, 0},
    {"togeojson__selfclosing.kml", kRepository, nullptr, 0, 1, 1, 0, 0, 0, 0},
    {"tokml__test_data_multipolygon.kml", kRepository, nullptr, 0, 1, 1, 0, 0, 0, 1},
    {"worldkml__doc.kml", kSharedOnly, nullptr, 0, 1, 250, 0, 0, 0, 0},
};

struct Counts {
  int kept = 0;
  int belowFolders = 0;
  int withHoles = 0;
  int mostHoles = 0;
  int onlyInMultiGeometry = 0;
};

bool isEmpty(const kml::Polygon& polygon) {
  return polygon.OuterBoundary.LinearRing.Coordinates.empty() &&
         polygon.InnerBoundary.LinearRing.empty();
}

void count(const kml::GroupStructure& group, bool belowFolders, Counts& counts) {
  for (const kml::Placemark& placemark : group.Placemarks) {
    ++counts.kept;
    if (belowFolders) {
      ++counts.belowFolders;
    }
    auto holes = static_cast<int>(placemark.Polygon.InnerBoundary.LinearRing.size());
    if (holes > 0) {
      ++counts.withHoles;
    }
    counts.mostHoles = std::max(counts.mostHoles, holes);
    if (isEmpty(placemark.Polygon) && !isEmpty(placemark.MultiGeometry.Polygon)) {
      ++counts.onlyInMultiGeometry;
    }
  }
  for (const kml::GroupStructure& child : group.Folders) {
    count(child, belowFolders, counts);
  }
  for (const kml::GroupStructure& child : group.Documents) {
    count(child, belowFolders, counts);
  }
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

/// Empty when the shared KML corpus is present; else why the checks that
/// need it cannot run.
std::string sharedCorpusMissing() {
  if (isDirectory(sharedCorpus())) {
    return "";
  }
  return "the shared KML corpus is not at " + sharedCorpus() +
         " (put the shared corpus folder beside the project, or set "
         "KAVREL_SHARED_CORPUS to the folder that holds kml/)";
}

Result<kml::Kml> decodeFileIn(const std::string& folder, const std::string& name) {
  int fd = ::open((folder + "/" + name).c_str(), O_RDONLY);
  if (fd < 0) {
    return {{}, makeError("cannot open " + folder + "/" + name)};
  }
  Result<kml::Kml> result = decodeKmlFile(fd);
  ::close(fd);
  return result;
}

void expectAsTheTableSays(const FileCase& expected, const std::string& folder, const char* name) {
  SCOPED_TRACE(name);
  auto [kml, err] = decodeFileIn(folder, name);
  if (expected.error != nullptr) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, expected.error);
    return;
  }
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(static_cast<int>(kml.Folders.size()), expected.folders);
  EXPECT_EQ(static_cast<int>(kml.Documents.size()), expected.documents);
  Counts counts;
  for (const kml::GroupStructure& group : kml.Folders) {
    count(group, true, counts);
  }
  for (const kml::GroupStructure& group : kml.Documents) {
    count(group, false, counts);
  }
  EXPECT_EQ(counts.kept, expected.kept);
  EXPECT_EQ(counts.belowFolders, expected.belowFolders);
  EXPECT_EQ(counts.withHoles, expected.withHoles);
  EXPECT_EQ(counts.mostHoles, expected.mostHoles);
  EXPECT_EQ(counts.onlyInMultiGeometry, expected.onlyInMultiGeometry);
}

/// The names of the .kml files in `folder`.
std::set<std::string> kmlFilesIn(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".kml") {
      names.insert(entry.path().filename().string());
    }
  }
  return names;
}

std::set<std::string> tableFiles(bool repositoryOnly) {
  std::set<std::string> names;
  for (const FileCase& file : kFiles) {
    if (!repositoryOnly) {
      names.insert(file.file);
    } else if (file.where == kRepository) {
      names.insert(repositoryName(file));
    }
  }
  return names;
}

/// The names in `names` that are not in `others`.
std::vector<std::string> notIn(const std::set<std::string>& names,
                               const std::set<std::string>& others) {
  std::vector<std::string> missing;
  std::set_difference(names.begin(), names.end(), others.begin(), others.end(),
                      std::back_inserter(missing));
  return missing;
}

TEST(KmlCorpus, EachRepositoryFileDecodesAsItsTableSays) {
  for (const FileCase& expected : kFiles) {
    if (expected.where == kRepository) {
      expectAsTheTableSays(expected, kRepositoryCorpus, repositoryName(expected));
    }
  }
}

TEST(KmlCorpus, EachSharedOnlyFileDecodesAsItsTableSays) {
  if (std::string why = sharedCorpusMissing(); !why.empty()) {
    GTEST_SKIP() << "the corpus files kept outside the repository for their licences "
                    "(listed in tests/data/kml/SOURCES.md) are not checked: "
                 << why;
  }
  for (const FileCase& expected : kFiles) {
    if (expected.where == kSharedOnly) {
      expectAsTheTableSays(expected, sharedCorpus(), expected.file);
    }
  }
}

// The repository holds exactly the files the table marks as kept there, and
// the table covers the whole corpus, the files kept outside included.
TEST(KmlCorpus, RepositoryHoldsTheFilesTheTableSays) {
  const std::set<std::string> here = kmlFilesIn(kRepositoryCorpus);
  EXPECT_EQ(notIn(here, tableFiles(true)), std::vector<std::string>{})
      << "in the repository but not marked as kept there";
  EXPECT_EQ(notIn(tableFiles(true), here), std::vector<std::string>{})
      << "marked as kept in the repository but not there";
  EXPECT_EQ(tableFiles(false).size(), 58u);
}

// With the shared corpus present: every corpus file is in the table, and each
// copy in the repository is still byte for byte the corpus file.
TEST(KmlCorpus, EveryFileIsInTheTableAndCopiesAreExact) {
  if (std::string why = sharedCorpusMissing(); !why.empty()) {
    GTEST_SKIP() << "the copies in the repository are not compared with the corpus: " << why;
  }
  const std::set<std::string> corpus = kmlFilesIn(sharedCorpus());
  EXPECT_EQ(notIn(corpus, tableFiles(false)), std::vector<std::string>{})
      << "in the corpus but not in the table";
  EXPECT_EQ(notIn(tableFiles(false), corpus), std::vector<std::string>{})
      << "in the table but not in the corpus";
  for (const FileCase& file : kFiles) {
    if (file.where != kRepository) {
      continue;
    }
    SCOPED_TRACE(file.file);
    const std::string copy = test::readFile(kRepositoryCorpus + "/" + repositoryName(file));
    EXPECT_FALSE(copy.empty());
    EXPECT_TRUE(copy == test::readFile(sharedCorpus() + "/" + file.file))
        << "the copy in the repository differs from the corpus file";
  }
}

// The one placemark below Kml.Folders in the corpus that has a polygon of
// its own: its rings keep their line breaks and indentation.
TEST(KmlCorpus, PolygonRingsKeepTheirText) {
  const std::string file = "kml-samples__morekml_Polygons_Polygons.Extruded.kml";
  if (std::string why = sharedCorpusMissing(); !why.empty()) {
    GTEST_SKIP() << file
                 << " is kept outside the repository for its licence and is not checked: " << why;
  }
  auto [kml, err] = decodeFileIn(sharedCorpus(), file);
  ASSERT_FALSE(err) << err->message;
  ASSERT_EQ(kml.Folders.size(), 1u);
  ASSERT_EQ(kml.Folders[0].Placemarks.size(), 1u);
  const kml::Placemark& placemark = kml.Folders[0].Placemarks[0];
  EXPECT_EQ(placemark.Name, "The Pentagon");
  EXPECT_EQ(placemark.Polygon.OuterBoundary.LinearRing.Coordinates,
            "\n"
            "              -77.05788457660967,38.87253259892824,100\n"
            "              -77.05465973756702,38.87291016281703,100\n"
            "              -77.05315536854791,38.87053267794386,100\n"
            "              -77.05552622493516,38.868757801256,100\n"
            "              -77.05844056290393,38.86996206506943,100\n"
            "              -77.05788457660967,38.87253259892824,100\n"
            "            ");
  ASSERT_EQ(placemark.Polygon.InnerBoundary.LinearRing.size(), 1u);
  EXPECT_EQ(placemark.Polygon.InnerBoundary.LinearRing[0].Coordinates.substr(0, 56),
            "\n              -77.05668055019126,38.87154239798456,100\n");
}

// CR LF files: names keep their spaces, coordinates get LF line ends.
TEST(KmlCorpus, CrLfFile) {
  auto [kml, err] = decodeFileIn(kRepositoryCorpus, "togeojson__linear_ring.kml");
  ASSERT_FALSE(err) << err->message;
  ASSERT_EQ(kml.Documents.size(), 1u);
  const kml::GroupStructure& document = kml.Documents[0];
  EXPECT_EQ(document.Name, "CONUS GOES 2km Fire Detections (PROVISIONAL) ");
  ASSERT_EQ(document.Folders.size(), 1u);
  EXPECT_EQ(document.Folders[0].Name, " Area of Interest Boundary ");
  ASSERT_EQ(document.Folders[0].Placemarks.size(), 1u);
  EXPECT_EQ(document.Folders[0].Placemarks[0].Name, " AOI ");
}

TEST(KmlCorpus, NameOfWhiteSpaceAndCdata) {
  auto [kml, err] = decodeFileIn(kRepositoryCorpus, "togeojson__networklink.kml");
  ASSERT_FALSE(err) << err->message;
  ASSERT_EQ(kml.Documents.size(), 1u);
  EXPECT_EQ(kml.Documents[0].Name, "\n      Test NetworkLink\n    ");
}

TEST(KmlCorpus, NestedFolders) {
  auto [kml, err] = decodeFileIn(kRepositoryCorpus, "libkml__testdata_kml_101_nested_folders.kml");
  ASSERT_FALSE(err) << err->message;
  int depth = 0;
  for (const auto* list = &kml.Folders; !list->empty(); list = &list->front().Folders) {
    ++depth;
  }
  EXPECT_EQ(depth, 101);
}

}  // namespace
}  // namespace kavrel
