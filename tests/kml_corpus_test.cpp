// The KML decoder on real KML files written by other people and tools (the
// shared corpus beside the project, with their sources in its SOURCES.md):
// each file decodes, or fails with the message given, and the decoded tree
// holds the counts that the corpus' own table gives, judged independently
// from the decoding rules.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "kml/decode.h"

namespace kavrel {
namespace {

const std::string kCorpus = KAVREL_SOURCE_DIR "/../shared/corpus/kml";

struct FileCase {
  const char* file;
  const char* error;  // the decoding error, or nullptr when the file decodes
  int folders = 0;    // Kml.Folders
  int documents = 0;  // Kml.Documents
  int kept = 0;       // placemarks anywhere in the tree
  int belowFolders = 0;   // placemarks below Kml.Folders
  int withHoles = 0;      // placemarks whose Polygon has inner rings
  int mostHoles = 0;      // the most inner rings of one such Polygon
  int onlyInMultiGeometry = 0;  // empty Polygon, non-empty MultiGeometry
};

const FileCase kFiles[] = {
    {"android-maps-utils__amu_basic_placemark.kml", nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"cesium__duplicateNamespace.kml", "duplicate attribute at line 2, column 98"},
    {"cesium__namespaced.kml", nullptr, 0, 1, 2, 0, 0, 0, 0},
    {"cesium__undeclaredNamespaces.kml", nullptr, 0, 1, 1, 0, 0, 0, 0},
    {"datameet__Ahmedabad_AMC_Facilities.kml", nullptr, 0, 1, 216, 0, 0, 0, 0},
    {"datameet__Bhopal_Ward_Map_of_Bhopal.kml", nullptr, 0, 1, 86, 0, 3, 3, 0},
    {"datameet__Bhubaneswar_BDA_Boundary.kml", nullptr, 0, 1, 1, 0, 1, 8, 0},
    {"datameet__Faridabad_Faridabad_Wards.kml", nullptr, 0, 1, 80, 0, 0, 0, 40},
    {"datameet__Hyderabad_ghmc-zones.kml", nullptr, 0, 1, 5, 0, 0, 0, 3},
    {"datameet__Mumbai_BMC_Wards.kml", nullptr, 0, 1, 24, 0, 0, 0, 24},
    {"datameet__NMMC_NMMCElection_final_ward_18032015.kml", nullptr, 0, 1, 333, 0, 2, 1, 0},
    {"fastkml__ogc_conformance_Document-clean.kml", nullptr, 0, 1, 11, 0, 1, 1, 0},
    {"fastkml__ogc_conformance_LinearRingWith1DTuple.kml", nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"gdal__duplicate_folder_name.kml", nullptr, 0, 1, 2, 0, 0, 0, 0},
    {"gdal__folder_with_subfolder_placemark.kml", nullptr, 1, 0, 1, 1, 0, 0, 0},
    {"gdal__kml_with_space_content_in_coordinates.kml", nullptr, 1, 0, 1, 1, 0, 0, 0},
    {"gdal__non_conformant_multi.kml", nullptr, 0, 1, 3, 0, 0, 0, 0},
    {"gdal__placemark_with_kml_prefix.kml", nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"gdal__tab_separated_coord_triplet.kml", nullptr, 0, 1, 1, 0, 0, 0, 0},
    {"gdal__truncated.kml", "unexpected end of file with 9 elements still open at line 35, column 0"},
    {"gdal__weird_empty_folders.kml", nullptr, 0, 1, 1, 0, 0, 0, 0},
    {"georust-kml__tests_fixtures_countries.kml", nullptr, 0, 1, 180, 0, 0, 0, 180},
    {"georust-kml__tests_fixtures_polygon.kml", nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"gpsbabel__reference_track_segmented_tracks.kml", nullptr, 0, 1, 48, 0, 0, 0, 0},
    {"kml-samples__KML_Samples.kml", nullptr, 0, 1, 20, 0, 1, 1, 0},
    {"kml-samples__gw10_catalina_catalina-lookats.kml", "syntax error at line 1, column 0"},
    {"kml-samples__kml_Placemark_LinearRing_linear-ring.kml", nullptr, 1, 0, 2, 2, 0, 0, 0},
    {"kml-samples__kml_Polygon_polyInnerBoundaries.kml", nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"kml-samples__kml_Polygon_tennis-poly.kml", nullptr, 0, 1, 2, 0, 1, 2, 1},
    {"kml-samples__kml_Schema_schemadata-trailhead.kml", nullptr, 0, 1, 2, 0, 0, 0, 0},
    {"kml-samples__kml_misc_thematic1_states.kml", nullptr, 0, 1, 8, 0, 1, 1, 2},
    {"kml-samples__kml_xmlns_no-namespace.kml", nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"kml-samples__morekml_Polygons_Polygons.Extruded.kml", nullptr, 1, 0, 1, 1, 1, 1, 0},
    {"kml-samples__morekml_Touring_Touring.Complete_Demo.kml", nullptr, 0, 1, 3, 0, 0, 0, 0},
    {"kml2geojson__tests_data_warnings.kml", nullptr, 1, 0, 16, 16, 0, 0, 16},
    {"libkml__examples_kml_folder.kml", nullptr, 1, 1, 4, 2, 0, 0, 0},
    {"libkml__examples_kml_lines.kml", nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"libkml__examples_kml_polygons2d.kml", nullptr, 0, 1, 50, 0, 0, 0, 31},
    {"libkml__testdata_kml_101_nested_folders.kml", nullptr, 1, 0, 0, 0, 0, 0, 0},
    {"libkml__testdata_kml_all-arrays.kml", nullptr, 1, 0, 10, 10, 0, 0, 0},
    {"libkml__testdata_kml_all-unknown-input.kml", nullptr, 0, 1, 25, 0, 0, 0, 0},
    {"libkml__testdata_kml_badcoords.kml", nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"libkml__testdata_kml_billion.kml", "entity reference &laugh30; is not allowed at line 42, column 9"},
    {"libkml__testdata_kml_outline_space.kml", nullptr, 0, 1, 1, 0, 0, 0, 1},
    {"libkml__testdata_style_inline-style.kml", nullptr, 2, 0, 0, 0, 0, 0, 0},
    {"openlayers__examples_data_kml_2012-02-10.kml", nullptr, 0, 1, 1119, 0, 0, 0, 0},
    {"openlayers__examples_data_kml_states.kml", nullptr, 0, 1, 50, 0, 0, 0, 31},
    {"openlayers__examples_data_kml_timezones.kml", nullptr, 0, 1, 38, 0, 0, 0, 24},
    {"openlayers__test_spec_format_kml_networklinks.kml", nullptr, 1, 1, 0, 0, 0, 0, 0},
    {"qgis__multilayer.kml", nullptr, 0, 1, 2, 0, 0, 0, 0},
    {"togeojson__bad.kml", nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"togeojson__gxmultitrack.kml", nullptr, 0, 1, 3, 0, 0, 0, 0},
    {"togeojson__linear_ring.kml", nullptr, 0, 1, 1, 0, 0, 0, 0},
    {"togeojson__multigeometry_sibling.kml", nullptr, 0, 1, 1, 0, 0, 0, 0},
    {"togeojson__networklink.kml", nullptr, 0, 1, 0, 0, 0, 0, 0},
    {"togeojson__selfclosing.kml", nullptr, 0, 1, 1, 0, 0, 0, 0},
    {"tokml__test_data_multipolygon.kml", nullptr, 0, 1, 1, 0, 0, 0, 1},
    {"worldkml__doc.kml", nullptr, 0, 1, 250, 0, 0, 0, 0},
};

struct Counts {
  int kept = 0;
  int belowFolders = 0;
  int withHoles = 0;
  int mostHoles = 0;
  int onlyInMultiGeometry = 0;
};

bool isEmpty(const kml::Polygon& polygon) {
  return polygon.OuterBounary.LinearRing.Coordinates.empty() &&
         polygon.InnerBounary.LinearRing.empty();
}

void count(const kml::GroupStructure& group, bool belowFolders,
           Counts& counts) {
  for (const kml::Placemark& placemark : group.Placemarks) {
    ++counts.kept;
    if (belowFolders) ++counts.belowFolders;
    auto holes = static_cast<int>(placemark.Polygon.InnerBounary.LinearRing.size());
    if (holes > 0) ++counts.withHoles;
    counts.mostHoles = std::max(counts.mostHoles, holes);
    if (isEmpty(placemark.Polygon) && !isEmpty(placemark.MultiGeometry.Polygon))
      ++counts.onlyInMultiGeometry;
  }
  for (const kml::GroupStructure& child : group.Folders)
    count(child, belowFolders, counts);
  for (const kml::GroupStructure& child : group.Documents)
    count(child, belowFolders, counts);
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<kml::Kml> decodeCorpusFile(const std::string& name) {
  int fd = ::open((kCorpus + "/" + name).c_str(), O_RDONLY);
  if (fd < 0) return {{}, makeError("cannot open " + name)};
  Result<kml::Kml> result = decodeKmlFile(fd);
  ::close(fd);
  return result;
}

class KmlCorpus : public testing::Test {
 protected:
  void SetUp() override {
    if (!isDirectory(kCorpus))
      GTEST_SKIP() << "the KML corpus is not at " << kCorpus
                   << " (the shared corpus folder must stand beside the "
                      "project folder)";
  }
};

TEST_F(KmlCorpus, EachFileDecodesAsItsTableSays) {
  for (const FileCase& expected : kFiles) {
    SCOPED_TRACE(expected.file);
    auto [kml, err] = decodeCorpusFile(expected.file);
    if (expected.error != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message, expected.error);
      continue;
    }
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(static_cast<int>(kml.Folders.size()), expected.folders);
    EXPECT_EQ(static_cast<int>(kml.Documents.size()), expected.documents);
    Counts counts;
    for (const kml::GroupStructure& group : kml.Folders)
      count(group, true, counts);
    for (const kml::GroupStructure& group : kml.Documents)
      count(group, false, counts);
    EXPECT_EQ(counts.kept, expected.kept);
    EXPECT_EQ(counts.belowFolders, expected.belowFolders);
    EXPECT_EQ(counts.withHoles, expected.withHoles);
    EXPECT_EQ(counts.mostHoles, expected.mostHoles);
    EXPECT_EQ(counts.onlyInMultiGeometry, expected.onlyInMultiGeometry);
  }
}

TEST_F(KmlCorpus, EveryFileIsInTheTable) {
  int files = 0;
  for (const FileCase& expected : kFiles) {
    struct stat info {};
    EXPECT_EQ(::stat((kCorpus + "/" + expected.file).c_str(), &info), 0)
        << expected.file;
    ++files;
  }
  EXPECT_EQ(files, 58);
}

// The one placemark below Kml.Folders in the corpus that has a polygon of
// its own: its rings keep their line breaks and indentation.
TEST_F(KmlCorpus, PolygonRingsKeepTheirText) {
  auto [kml, err] = decodeCorpusFile(
      "kml-samples__morekml_Polygons_Polygons.Extruded.kml");
  ASSERT_FALSE(err) << err->message;
  ASSERT_EQ(kml.Folders.size(), 1u);
  ASSERT_EQ(kml.Folders[0].Placemarks.size(), 1u);
  const kml::Placemark& placemark = kml.Folders[0].Placemarks[0];
  EXPECT_EQ(placemark.Name, "The Pentagon");
  EXPECT_EQ(placemark.Polygon.OuterBounary.LinearRing.Coordinates,
            "\n"
            "              -77.05788457660967,38.87253259892824,100\n"
            "              -77.05465973756702,38.87291016281703,100\n"
            "              -77.05315536854791,38.87053267794386,100\n"
            "              -77.05552622493516,38.868757801256,100\n"
            "              -77.05844056290393,38.86996206506943,100\n"
            "              -77.05788457660967,38.87253259892824,100\n"
            "            ");
  ASSERT_EQ(placemark.Polygon.InnerBounary.LinearRing.size(), 1u);
  EXPECT_EQ(placemark.Polygon.InnerBounary.LinearRing[0].Coordinates.substr(
                0, 56),
            "\n              -77.05668055019126,38.87154239798456,100\n");
}

// CR LF files: names keep their spaces, coordinates get LF line ends.
TEST_F(KmlCorpus, CrLfFile) {
  auto [kml, err] = decodeCorpusFile("togeojson__linear_ring.kml");
  ASSERT_FALSE(err) << err->message;
  ASSERT_EQ(kml.Documents.size(), 1u);
  const kml::GroupStructure& document = kml.Documents[0];
  EXPECT_EQ(document.Name, "CONUS GOES 2km Fire Detections (PROVISIONAL) ");
  ASSERT_EQ(document.Folders.size(), 1u);
  EXPECT_EQ(document.Folders[0].Name, " Area of Interest Boundary ");
  ASSERT_EQ(document.Folders[0].Placemarks.size(), 1u);
  EXPECT_EQ(document.Folders[0].Placemarks[0].Name, " AOI ");
}

TEST_F(KmlCorpus, NameOfWhiteSpaceAndCdata) {
  auto [kml, err] = decodeCorpusFile("togeojson__networklink.kml");
  ASSERT_FALSE(err) << err->message;
  ASSERT_EQ(kml.Documents.size(), 1u);
  EXPECT_EQ(kml.Documents[0].Name, "\n      Test NetworkLink\n    ");
}

TEST_F(KmlCorpus, NestedFolders) {
  auto [kml, err] =
      decodeCorpusFile("libkml__testdata_kml_101_nested_folders.kml");
  ASSERT_FALSE(err) << err->message;
  int depth = 0;
  for (const auto* list = &kml.Folders; !list->empty();
       list = &list->front().Folders)
    ++depth;
  EXPECT_EQ(depth, 101);
}

}  // namespace
}  // namespace kavrel
