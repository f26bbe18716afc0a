// The statements that read the access points' locations on each server, and
// the decision that refuses locations a flat polygon cannot be compared with.
#include "store/location_srid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply/map_in_degrees.h"
#include "geo/inside.h"
#include "support/apply_fixture.h"
#include "support/mysql_stand_in.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace kavrel {
namespace {

TEST(LocationSql, StatementTextsPerFlavour) {
  struct Case {
    const char* what;
    ServerFlavour flavour;
    std::uint32_t srid;
    const char* box;
    const char* contains;
    const char* inside;
    const char* x;
  };
  const char* plainBox = "MBRIntersects(@`b`, ap.access_point_location)";
  const char* plainContains = "ST_Contains(@`b`, ap.access_point_location)";
  // A location that is not a point reads as NULL on both servers.
  const char* plainX =
      "IF(ST_GeometryType(ap.access_point_location) = 'POINT', ST_X(ap.access_point_location), "
      "NULL)";
  const char* geoBox = "MBRIntersects(ST_SRID(ST_Envelope(@`b`), ?), ap.access_point_location)";
  const char* geoContains = "ST_Contains(@`b`, ST_SRID(ap.access_point_location, 0))";
  const Case cases[] = {
      {"MariaDB", ServerFlavour::kMariaDb, 0, plainBox, plainContains, plainContains, plainX},
      // MariaDB's ST_SRID takes one argument: the SRID never shows there.
      {"MariaDB, geographic values", ServerFlavour::kMariaDb, 4326, plainBox, plainContains,
       plainContains, plainX},
      {"MySQL, SRID 0", ServerFlavour::kMySql, 0, plainBox, plainContains, plainContains, plainX},
      // The whole-table test keeps a box test on the bare column, which the
      // spatial index serves; the exact test alone would read every row.
      {"MySQL, SRID 4326", ServerFlavour::kMySql, 4326, geoBox, geoContains,
       "MBRIntersects(ST_SRID(ST_Envelope(@`b`), ?), ap.access_point_location) AND "
       "ST_Contains(@`b`, ST_SRID(ap.access_point_location, 0))",
       "IF(ST_GeometryType(ap.access_point_location) = 'POINT', "
       "ST_X(ST_SRID(ap.access_point_location, 0)), NULL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocationSql sql(c.flavour, c.srid);
    EXPECT_EQ(sql.boxIntersects("@`b`"), c.box);
    EXPECT_EQ(sql.contains("@`b`"), c.contains);
    EXPECT_EQ(sql.inside("@`b`"), c.inside);
    EXPECT_EQ(sql.x(), c.x);
    std::string y = c.x;
    for (std::size_t at = y.find("ST_X("); at != std::string::npos; at = y.find("ST_X(", at)) {
      y[at + 3] = 'Y';
    }
    EXPECT_EQ(sql.y(), y);
    EXPECT_EQ(sql.needsSrid(), std::string(c.box).find('?') != std::string::npos);
    EXPECT_EQ(sql.srid(), sql.needsSrid() ? c.srid : 0u);
  }
  EXPECT_EQ(LocationSql().boxIntersects("@`b`"), plainBox);
}

// Definitions as MySQL's catalogue holds them: only degrees from Greenwich
// are read as a map's longitude and latitude.
TEST(LocationSql, KindOfAReferenceSystemFromItsDefinition) {
  const std::string wgs84 =
      R"wkt(GEOGCS["WGS 84",DATUM["World Geodetic System 1984",SPHEROID["WGS 84",6378137,)wkt"
      R"wkt(298.257223563,AUTHORITY["EPSG","7030"]],AUTHORITY["EPSG","6326"]],)wkt"
      R"wkt(PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],UNIT["degree",0.017453292519943278,)wkt"
      R"wkt(AUTHORITY["EPSG","9122"]],AXIS["Lat",NORTH],AXIS["Lon",EAST],AUTHORITY["EPSG","4326"]])wkt";
  const std::string paris =
      R"wkt(GEOGCS["NTF (Paris)",DATUM["Nouvelle Triangulation Francaise (Paris)",)wkt"
      R"wkt(SPHEROID["Clarke 1880 (IGN)",6378249.2,293.4660212936269]],)wkt"
      R"wkt(PRIMEM["Paris",2.5969213,AUTHORITY["EPSG","8903"]],)wkt"
      R"wkt(UNIT["grad",0.015707963267948967],AXIS["Lat",NORTH],AXIS["Lon",EAST]])wkt";
  const std::string grads =
      R"wkt(GEOGCS["G",DATUM["D",SPHEROID["S",6378137,298.257223563]],PRIMEM["Greenwich",0],)wkt"
      R"wkt(UNIT["grad",0.015707963267948967],AXIS["Lat",NORTH],AXIS["Lon",EAST]])wkt";
  const std::string offGreenwich =
      R"wkt(GEOGCS["G",DATUM["D",SPHEROID["S",6378137,298.257223563]],PRIMEM["Ferro",-17.6666667],)wkt"
      R"wkt(UNIT["degree",0.0174532925199433],AXIS["Lat",NORTH],AXIS["Lon",EAST]])wkt";
  struct Case {
    const char* what;
    std::string definition;
    SrsKind kind;
  };
  const Case cases[] = {
      {"WGS 84", wgs84, SrsKind::kGeographic},
      {"rounded degree, blanks around",
       "  GEOGCS[\"G\", PRIMEM[\"Greenwich\", 0], UNIT[\"degree\", 0.0174532925199433]]\n",
       SrsKind::kGeographic},
      {"a name holding a bracket and a comma",
       R"wkt(GEOGCS["a [b], c",PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]])wkt",
       SrsKind::kGeographic},
      {"grads from Paris", paris, SrsKind::kOtherGeographic},
      {"grads from Greenwich", grads, SrsKind::kOtherGeographic},
      {"degrees from Ferro", offGreenwich, SrsKind::kOtherGeographic},
      {"no unit", R"wkt(GEOGCS["G",PRIMEM["Greenwich",0]])wkt", SrsKind::kOtherGeographic},
      {"a unit inside the datum only",
       R"wkt(GEOGCS["G",DATUM["D",UNIT["degree",0.0174532925199433]],PRIMEM["Greenwich",0]])wkt",
       SrsKind::kOtherGeographic},
      {"projected", R"wkt(PROJCS["WGS 84 / Pseudo-Mercator",GEOGCS["WGS 84"],UNIT["metre",1]])wkt",
       SrsKind::kProjected},
      {"empty", "", SrsKind::kUnknown},
      {"other", R"wkt(GEOCCS["WGS 84"])wkt", SrsKind::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(srsKindOf(c.definition), c.kind);
  }
}

TEST(LocationSql, DecidesFromTheLocationsSrids) {
  using K = SrsKind;
  struct Case {
    const char* what;
    ServerFlavour flavour;
    LocationSrids found;
    std::uint32_t srid;      // the statements' SRID when accepted
    const char* refusal;     // a part of the error when refused
    const char* noticeSrid;  // the SRID the notice proposes; nullptr: no notice
  };
  const Case cases[] = {
      {"MariaDB reads every value as it is",
       ServerFlavour::kMariaDb,
       {std::nullopt, {0, 4326}, {K::kCartesian, K::kGeographic}},
       0,
       nullptr,
       nullptr},
      {"no values yet", ServerFlavour::kMySql, {std::nullopt, {}, {}}, 0, nullptr, "SRID 0"},
      {"flat values",
       ServerFlavour::kMySql,
       {std::nullopt, {0}, {K::kCartesian}},
       0,
       nullptr,
       "SRID 0"},
      {"declared flat", ServerFlavour::kMySql, {0, {0}, {K::kCartesian}}, 0, nullptr, nullptr},
      {"geographic values",
       ServerFlavour::kMySql,
       {std::nullopt, {4326}, {K::kGeographic}},
       4326,
       nullptr,
       "SRID 4326"},
      {"declared geographic",
       ServerFlavour::kMySql,
       {4326, {4326}, {K::kGeographic}},
       4326,
       nullptr,
       nullptr},
      {"mixed",
       ServerFlavour::kMySql,
       {std::nullopt, {0, 4326}, {K::kCartesian, K::kGeographic}},
       0,
       "carry different SRIDs (0, 4326)",
       "SRID 0"},
      {"geographic, not in degrees from Greenwich",
       ServerFlavour::kMySql,
       {4807, {4807}, {K::kOtherGeographic}},
       0,
       "SRID 4807, a geographic reference system whose longitudes are not degrees from Greenwich",
       nullptr},
      {"projected",
       ServerFlavour::kMySql,
       {3857, {3857}, {K::kProjected}},
       0,
       "SRID 3857, a projected reference system",
       nullptr},
      {"undefined",
       ServerFlavour::kMySql,
       {std::nullopt, {99999}, {K::kUnknown}},
       0,
       "SRID 99999, which the server does not define",
       "SRID 99999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [sql, err] = locationSqlFrom(c.flavour, c.found);
    if (c.refusal) {
      ASSERT_TRUE(err);
      EXPECT_NE(err->message.find(c.refusal), std::string::npos) << err->message;
      EXPECT_NE(err->message.find("orvo_access_point.access_point_location"), std::string::npos)
          << err->message;
    } else {
      ASSERT_FALSE(err) << err->message;
      EXPECT_EQ(sql.srid(), c.srid);
    }
    const std::string notice = missingSridNotice(c.flavour, c.found);
    if (c.noticeSrid) {
      EXPECT_NE(notice.find("has no SRID attribute"), std::string::npos) << notice;
      EXPECT_NE(notice.find(c.noticeSrid), std::string::npos) << notice;
      EXPECT_EQ(notice.back(), '\n');
    } else {
      EXPECT_EQ(notice, "");
    }
  }
}

// A map with one region, one area and one placemark whose polygon has the
// outer ring `outer` and, when given, the inner ring `inner`.
kml::Kml oneRegionMap(const std::string& outer, const std::string& inner = "") {
  kml::Placemark placemark;
  placemark.Name = "Block 7";
  placemark.Polygon.OuterBoundary.LinearRing.Coordinates = outer;
  if (!inner.empty()) {
    placemark.Polygon.InnerBoundary.LinearRing.push_back({inner});
  }
  kml::GroupStructure area;
  area.Name = "Centre ANO";
  area.Placemarks.push_back(placemark);
  kml::GroupStructure region;
  region.Name = "North RNO";
  region.Folders.push_back(area);
  kml::Kml map;
  map.Folders.push_back(region);
  return map;
}

// Before any tag, a map in other units than degrees is refused for
// geographic locations: the first point out of range is named.
TEST(LocationSql, MapCoordinatesAgainstTheDegreeRanges) {
  const std::string square = "14.1,50.1 14.3,50.1 14.3,50.3 14.1,50.3 14.1,50.1";
  const std::string metres =
      "1569000,6470000,0 1590000,6470000,0 1590000,6490000,0 1569000,6470000,0";
  struct Case {
    const char* what;
    kml::Kml map;
    const char* refusedPoint;  // nullptr: accepted
  };
  kml::Kml multi = oneRegionMap(square);
  multi.Folders[0].Folders[0].Placemarks[0].MultiGeometry.Polygons.resize(1);
  multi.Folders[0]
      .Folders[0]
      .Placemarks[0]
      .MultiGeometry.Polygons[0]
      .OuterBoundary.LinearRing.Coordinates = metres;
  kml::Kml unwalked = oneRegionMap(metres);
  unwalked.Folders[0].Name = "North";  // no region: the walk builds nothing
  const Case cases[] = {
      {"degrees", oneRegionMap(square), nullptr},
      {"metres", oneRegionMap(metres), "(1569000 6470000)"},
      {"the ranges' ends", oneRegionMap("180,90 -179.999,90 -179.999,-90 180,-90 180,90\n\t"),
       nullptr},
      {"longitude -180 (MySQL takes (-180, 180])", oneRegionMap("14,50 -180,50 14,51 14,50"),
       "(-180 50)"},
      {"latitude past the pole", oneRegionMap("14,50 15,50 15,90.5 14,50"), "(15 90.5)"},
      {"an inner ring", oneRegionMap(square, "14.2,50.2 14.2,95 14.25,50.2 14.2,50.2"),
       "(14.2 95)"},
      {"fields that are not numbers are the server's",
       oneRegionMap("14,50 x,500 ,, 500 15,50 14,50"), nullptr},
      {"a MultiGeometry's polygons count only with -multigeometry", multi, nullptr},
      {"a placemark the walk does not reach", unwalked, nullptr},
  };
  const LocationSql geographic(ServerFlavour::kMySql, 4326);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Error> err = checkMapInDegrees(c.map.Folders, false, geographic);
    if (c.refusedPoint == nullptr) {
      EXPECT_FALSE(err) << err->message;
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(
          err->message.find(std::string("placemark \"Block 7\" has the point ") + c.refusedPoint),
          std::string::npos)
          << err->message;
      EXPECT_NE(err->message.find("have SRID 4326"), std::string::npos) << err->message;
    }
    // Flat locations take any coordinates.
    EXPECT_FALSE(checkMapInDegrees(c.map.Folders, true, LocationSql()));
  }
  std::optional<Error> err = checkMapInDegrees(multi.Folders, true, geographic);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message.find("(1569000 6470000)"), std::string::npos) << err->message;
}

// Against a MySQL 8 stand-in: the column without an SRID attribute, its
// values' SRID and the catalogue's definition of it decide the statements;
// a boundary the client cannot read is then decided by the server with the
// box test on the bare column and the SRID bound in its place.
TEST(LocationSqlOnMySql, CatalogueDecidesAndTheServersContainmentBindsTheSrid) {
  using test::StandInColumn;
  using test::StandInReply;
  const std::string wgs84 =
      R"wkt(GEOGCS["WGS 84",DATUM["World Geodetic System 1984",SPHEROID["WGS 84",6378137,)wkt"
      R"wkt(298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.017453292519943278],)wkt"
      R"wkt(AXIS["Lat",NORTH],AXIS["Lon",EAST],AUTHORITY["EPSG","4326"]])wkt";
  const std::string grads =
      R"wkt(GEOGCS["NTF (Paris)",DATUM["NTF",SPHEROID["Clarke 1880 (IGN)",6378249.2,)wkt"
      R"wkt(293.4660212936269]],PRIMEM["Paris",2.33722917],UNIT["grad",0.015707963267948967]])wkt";
  struct Case {
    const char* what;
    std::string srid;
    std::optional<std::string> definition;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"WGS 84", "4326", wgs84, nullptr},
      {"grads from Paris", "4807", grads, "SRID 4807, a geographic reference system whose"},
      {"not in the catalogue", "99999", std::nullopt, "which the server does not define"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::MySqlStandInOptions options;
    options.greetingMethod = "mysql_native_password";
    options.rules = {
        {"ST_GEOMETRY_COLUMNS",
         StandInReply::table({"SRS_ID"}, {StandInColumn::kInt}, {{std::nullopt}})},
        {"SELECT DISTINCT ST_SRID",
         StandInReply::table({"srid"}, {StandInColumn::kInt}, {{c.srid}})},
        {"ST_SPATIAL_REFERENCE_SYSTEMS", StandInReply::table({"DEFINITION"}, {}, {{c.definition}})},
        // Not well-known binary: the client cannot read the boundary.
        {"SELECT ST_AsBinary(", StandInReply::table({"wkb"}, {}, {{"unreadable"}})},
        {"SELECT ap.access_point_id FROM",
         StandInReply::table({"id"}, {StandInColumn::kInt}, {{"5"}, {"3"}})},
    };
    test::MySqlStandIn standIn(options);
    ASSERT_NE(standIn.port(), 0u);
    auto [address, addressErr] = parseDbAddress("tcp(127.0.0.1:" + std::to_string(standIn.port()) +
                                                ")/acs?timeout=10s&tls=false");
    ASSERT_FALSE(addressErr) << addressErr->message;
    auto [db, openErr] = Connection::open(address, "kavrel", "pw");
    ASSERT_FALSE(openErr) << openErr->message;
    std::string notice;
    auto [location, err] = locationSqlFor(db, notice);
    EXPECT_NE(notice.find("has no SRID attribute"), std::string::npos) << notice;
    if (c.refusal != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_NE(err->message.find(c.refusal), std::string::npos) << err->message;
      continue;
    }
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(location.srid(), 4326u);
    auto [set, insideErr] = accessPointsInside(db, "square_main", {.location = location});
    ASSERT_FALSE(insideErr) << insideErr->message;
    EXPECT_TRUE(set.serverDecided);
    EXPECT_EQ(set.ids, (std::vector<std::int64_t>{3, 5}));
    db = Connection();
    standIn.finish();
    std::vector<test::StandInStatement> whole;
    for (const test::StandInStatement& statement : standIn.statements()) {
      if (statement.via == test::StandInStatement::Via::kExecute &&
          statement.text.find("SELECT ap.access_point_id FROM") != std::string::npos) {
        whole.push_back(statement);
      }
    }
    // The spatial index picks the candidates by the box on the bare column,
    // with the SRID bound; the server then decides them by their ids.
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_NE(whole[0].text.find("WHERE MBRIntersects(ST_SRID(ST_Envelope(@`square_main`), ?), "
                                 "ap.access_point_location)"),
              std::string::npos)
        << whole[0].text;
    EXPECT_EQ(whole[0].params, std::vector<test::StandInCell>{std::string("4326")});
    EXPECT_NE(
        whole[1].text.find("ST_Contains(@`square_main`, ST_SRID(ap.access_point_location, 0))"),
        std::string::npos)
        << whole[1].text;
  }
}

// A whole run against a MySQL 8 stand-in whose locations are declared SRID
// 4326: a map in metres ends the run with status 1 before any tag exists,
// and the server is sent no write.
TEST(LocationSqlOnMySql, MapInMetresRefusedBeforeAnyTag) {
  using test::StandInColumn;
  using test::StandInReply;
  const std::string wgs84 =
      R"wkt(GEOGCS["WGS 84",DATUM["World Geodetic System 1984",SPHEROID["WGS 84",6378137,)wkt"
      R"wkt(298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.017453292519943278],)wkt"
      R"wkt(AXIS["Lat",NORTH],AXIS["Lon",EAST],AUTHORITY["EPSG","4326"]])wkt";
  test::MySqlStandInOptions options;
  options.greetingMethod = "mysql_native_password";
  // What a run reads before it looks at the locations: an InnoDB schema,
  // its run lock, no cluster.
  options.rules = {
      {"FROM information_schema.TABLES t",
       StandInReply::table({"t", "e", "x"}, {},
                           {{"orvo_access_point", "InnoDB", "YES"},
                            {"orvo_tag", "InnoDB", "YES"},
                            {"orvo_tag_access_point", "InnoDB", "YES"}})},
      {"SELECT DATABASE()", StandInReply::table({"d"}, {}, {{"acs"}})},
      {"GET_LOCK", StandInReply::table({"l"}, {StandInColumn::kInt}, {{"1"}})},
      {"replication_group_members", StandInReply::table({"s", "r"}, {}, {})},
      {"ST_GEOMETRY_COLUMNS", StandInReply::table({"SRS_ID"}, {StandInColumn::kInt}, {{"4326"}})},
      {"ST_SPATIAL_REFERENCE_SYSTEMS", StandInReply::table({"DEFINITION"}, {}, {{wgs84}})},
  };
  test::MySqlStandIn standIn(options);
  ASSERT_NE(standIn.port(), 0u);
  test::TempDir dir;
  test::writeFile(
      dir.file("map.kml"),
      test::kmlDoc(test::folder(
          "North RNO", test::folder("Centre ANO", test::placemark("Block 7", 1569000, 6470000,
                                                                  1590000, 6490000)))));
  test::ToolRun run = test::runTool(
      {"-source-db-url", "tcp(127.0.0.1:" + std::to_string(standIn.port()) + ")/acs?tls=false",
       "-source-db-username", "kavrel", "-source-db-password", "pw", "-kml-file",
       dir.file("map.kml")},
      dir.path(), {{"TMPDIR", dir.path()}});
  standIn.finish();
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("placemark \"Block 7\" has the point (1569000"), std::string::npos)
      << run.out << run.err;
  for (const std::string& statement : standIn.executed()) {
    EXPECT_EQ(statement.find("INSERT"), std::string::npos) << statement;
    EXPECT_EQ(statement.find("DELETE"), std::string::npos) << statement;
  }
}

}  // namespace
}  // namespace kavrel
