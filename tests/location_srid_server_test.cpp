// The SRID of the access points' locations against the server the tests
// reach: the private MariaDB server, or a MySQL server named by the same
// KAVREL_TEST_DB_* variables. On MariaDB the locations are read as they
// are whatever their SRID; on MySQL geographic locations are read through
// ST_SRID and other SRIDs end the run before any tag is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "apply/ledger.h"
#include "geo/edge_grid.h"
#include "geo/geometry.h"
#include "geo/inside.h"
#include "report/report_collect.h"
#include "store/location_srid.h"
#include "support/apply_fixture.h"
#include "support/server_wkb.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

bool serverSaysMariaDb(Connection& db) {
  auto [version, err] = db.queryText("SELECT VERSION()");
  EXPECT_FALSE(err) << err->message;
  return version.value_or("").find("MariaDB") != std::string::npos;
}

// Adds an access point at longitude x, latitude y whose location carries
// `srid`, stored as map data in that SRID is: X the longitude.
std::int64_t addPointWithSrid(test::TestDb& t, double x, double y, std::uint32_t srid) {
  const std::string wkt = "POINT(" + std::to_string(x) + " " + std::to_string(y) + ")";
  // MariaDB's ST_SRID only reads; MySQL's ST_GeomFromText would take the
  // text of a geographic SRID as latitude first.
  const std::string value =
      t.admin().isMariaDb() ? "ST_GeomFromText(?, ?)" : "ST_SRID(ST_GeomFromText(?), ?)";
  auto [outcome, err] = t.admin().execute(
      "INSERT INTO orvo_access_point (access_point_location) VALUES (" + value + ")",
      {std::string_view(wkt), std::int64_t{srid}});
  EXPECT_FALSE(err) << err->message;
  return outcome.insertId;
}

// Access points with SRID 4326 in and around the square [14.1, 14.3] x
// [50.1, 50.3]; returns the ids of those inside.
std::vector<std::int64_t> addGeographicGrid(test::TestDb& t) {
  std::vector<std::int64_t> inside;
  for (int i = 0; i <= 8; ++i) {
    for (int j = 0; j <= 8; ++j) {
      const double x = 14.0 + 0.05 * i + 0.01;
      const double y = 50.0 + 0.05 * j + 0.01;
      const std::int64_t id = addPointWithSrid(t, x, y, 4326);
      if (x > 14.1 && x < 14.3 && y > 50.1 && y < 50.3) {
        inside.push_back(id);
      }
    }
  }
  return inside;
}

// KAVREL_TEST_DB_FLAVOUR ("mysql" or "mariadb"), when set, is the flavour
// the tests must reach: a run meant for MySQL fails on any other server.
TEST(LocationSridServer, FlavourAgreesWithTheServersVersion) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.db().isMariaDb(), serverSaysMariaDb(t.db()));
  EXPECT_EQ(Connection().flavour(), ServerFlavour::kMariaDb);
  const char* expected = std::getenv("KAVREL_TEST_DB_FLAVOUR");
  if (expected != nullptr && *expected != '\0') {
    const std::string want(expected);
    ASSERT_TRUE(want == "mysql" || want == "mariadb") << "KAVREL_TEST_DB_FLAVOUR=" << want;
    EXPECT_EQ(t.db().flavour(), want == "mysql" ? ServerFlavour::kMySql : ServerFlavour::kMariaDb);
  }
}

// The distinct SRIDs of the values, read the same way on both servers; a
// second SRID is what a MySQL run refuses before it makes any tag.
TEST(LocationSridServer, ReadsTheSridsOfTheValues) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  auto [none, noneErr] = locationValueSrids(t.db());
  ASSERT_FALSE(noneErr) << noneErr->message;
  EXPECT_TRUE(none.empty());

  addGeographicGrid(t);
  auto [one, oneErr] = locationValueSrids(t.db());
  ASSERT_FALSE(oneErr) << oneErr->message;
  EXPECT_EQ(one, std::vector<std::uint32_t>{4326});
  auto [sql, err] =
      locationSqlFrom(ServerFlavour::kMySql, {std::nullopt, one, {SrsKind::kGeographic}});
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(sql.srid(), 4326u);

  addPointWithSrid(t, 14.2, 50.2, 0);
  auto [two, twoErr] = locationValueSrids(t.db());
  ASSERT_FALSE(twoErr) << twoErr->message;
  EXPECT_EQ(two, (std::vector<std::uint32_t>{0, 4326}));
  auto [refused, refusedErr] = locationSqlFrom(
      ServerFlavour::kMySql, {std::nullopt, two, {SrsKind::kCartesian, SrsKind::kGeographic}});
  ASSERT_TRUE(refusedErr);
  EXPECT_NE(refusedErr->message.find("(0, 4326)"), std::string::npos) << refusedErr->message;
}

// A location column that admits NULL and any geometry (the tool's schema
// says POINT NOT NULL; a site's may not): NULLs have no SRID to read and lie
// nowhere, and a location that is not a point is decided by the server's
// ST_Contains on both servers (MySQL's ST_X refuses one, MariaDB's gives
// NULL), the same as for a boundary the client does not index.
TEST(LocationSridServer, NullAndNonPointLocations) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  t.exec("ALTER TABLE orvo_access_point DROP INDEX orvo_access_point_location");
  t.exec("ALTER TABLE orvo_access_point MODIFY access_point_location GEOMETRY NULL");
  for (int i = 0; i <= 4; ++i) {
    t.addAccessPoint(0.5 + i, 0.5 + i);
  }
  const char* shapes[] = {
      "LINESTRING(1 1, 2 2)",                        // inside
      "LINESTRING(1 1, 9 9)",                        // crosses the edge
      "POLYGON((1 1, 2 1, 2 2, 1 2, 1 1))",          // inside
      "MULTIPOINT((1 1), (2 2))",                    // inside
      "GEOMETRYCOLLECTION(POINT(1 1), POINT(8 8))",  // partly outside
  };
  for (const char* wkt : shapes) {
    t.exec(std::string("INSERT INTO orvo_access_point (access_point_location) VALUES "
                       "(ST_GeomFromText('") +
           wkt + "'))");
  }
  t.exec("INSERT INTO orvo_access_point (access_point_location) VALUES (NULL)");

  auto [srids, sridsErr] = locationValueSrids(t.db());
  ASSERT_FALSE(sridsErr) << sridsErr->message;
  EXPECT_EQ(srids, std::vector<std::uint32_t>{0});
  std::string notice;
  auto [location, err] = locationSqlFor(t.db(), notice);
  ASSERT_FALSE(err) << err->message;

  auto [o, e] =
      t.db().execute("SET @`square_main` = ST_GeomFromText('POLYGON((0 0, 3 0, 3 3, 0 3, 0 0))')");
  ASSERT_FALSE(e) << e->message;
  auto [want, wantErr] = t.db().queryInts(
      "SELECT access_point_id FROM orvo_access_point WHERE ST_Contains(@`square_main`, "
      "access_point_location) ORDER BY access_point_id");
  ASSERT_FALSE(wantErr) << wantErr->message;
  EXPECT_GE(want.size(), 5u);  // three points and some of the shapes

  for (std::size_t budget : {EdgeGrid::kDefaultBudgetBytes, std::size_t{1}}) {
    SCOPED_TRACE(budget == 1 ? "decided by the server" : "indexed by the client");
    auto [set, insideErr] = accessPointsInside(
        t.db(), "square_main", {.location = location, .edgeGridBudgetBytes = budget});
    ASSERT_FALSE(insideErr) << insideErr->message;
    EXPECT_EQ(set.ids, want);
  }
}

// The statements this server gets find exactly the points inside a flat
// polygon among locations with SRID 4326. On MySQL the plain statements
// fail there, and a declared SRID lets the candidates use the spatial index.
TEST(LocationSridServer, FindsGeographicLocationsInsideAFlatPolygon) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  const std::vector<std::int64_t> want = addGeographicGrid(t);
  auto [o, e] = t.db().execute(
      "SET @`square_main` = ST_GeomFromText('POLYGON((14.1 50.1, 14.3 50.1, 14.3 50.3, "
      "14.1 50.3, 14.1 50.1))')");
  ASSERT_FALSE(e) << e->message;

  std::string notice;
  auto [location, err] = locationSqlFor(t.db(), notice);
  ASSERT_FALSE(err) << err->message;
  auto [set, insideErr] = accessPointsInside(t.db(), "square_main", {.location = location});
  ASSERT_FALSE(insideErr) << insideErr->message;
  EXPECT_EQ(set.ids, want);
  EXPECT_FALSE(set.serverDecided);
  // A boundary the client does not index (no memory for it) is decided by
  // the server over the whole table, with the same result.
  auto [byServer, byServerErr] =
      accessPointsInside(t.db(), "square_main", {.location = location, .edgeGridBudgetBytes = 1});
  ASSERT_FALSE(byServerErr) << byServerErr->message;
  EXPECT_TRUE(byServer.serverDecided);
  EXPECT_EQ(byServer.ids, want);
  // East of 90 degrees, a longitude read as a latitude would be out of range.
  const std::int64_t east = addPointWithSrid(t, 120.5, 30.5, 4326);
  auto [o2, e2] = t.db().execute(
      "SET @`east_main` = ST_GeomFromText('POLYGON((120 30, 121 30, 121 31, 120 31, 120 30))')");
  ASSERT_FALSE(e2) << e2->message;
  auto [eastSet, eastErr] = accessPointsInside(t.db(), "east_main", {.location = location});
  ASSERT_FALSE(eastErr) << eastErr->message;
  EXPECT_EQ(eastSet.ids, std::vector<std::int64_t>{east});

  if (t.db().isMariaDb()) {
    EXPECT_EQ(location.srid(), 0u);
    EXPECT_EQ(notice, "");
    return;
  }
  EXPECT_EQ(location.srid(), 4326u);
  EXPECT_NE(notice.find("has no SRID attribute"), std::string::npos) << notice;
  auto [plain, plainErr] = accessPointsInside(t.db(), "square_main");
  ASSERT_TRUE(plainErr);
  EXPECT_EQ(plainErr->code, 3033u) << plainErr->message;

  // Declared, the column's SRID comes from the information schema and the
  // candidate query uses the spatial index.
  t.exec("ALTER TABLE orvo_access_point DROP INDEX orvo_access_point_location");
  t.exec("ALTER TABLE orvo_access_point MODIFY access_point_location POINT NOT NULL SRID 4326");
  t.exec(
      "ALTER TABLE orvo_access_point ADD SPATIAL INDEX orvo_access_point_location "
      "(access_point_location)");
  auto [declared, declaredErr] = locationSqlFor(t.db(), notice);
  ASSERT_FALSE(declaredErr) << declaredErr->message;
  EXPECT_EQ(declared.srid(), 4326u);
  EXPECT_EQ(notice, "");
  auto [plan, planErr] = t.db().queryText(
      "EXPLAIN FORMAT=JSON SELECT ap.access_point_id FROM orvo_access_point AS ap WHERE " +
          declared.boxIntersects("@`square_main`"),
      {std::int64_t{4326}});
  ASSERT_FALSE(planErr) << planErr->message;
  EXPECT_NE(plan.value_or("").find("\"key\": \"orvo_access_point_location\""), std::string::npos)
      << plan.value_or("NULL");
  // So does the server's whole-table containment of a boundary the client
  // does not index: without the box test it reads every row.
  auto [wholePlan, wholePlanErr] = t.db().queryText(
      "EXPLAIN FORMAT=JSON SELECT ap.access_point_id FROM orvo_access_point AS ap WHERE " +
          declared.inside("@`square_main`"),
      {std::int64_t{4326}});
  ASSERT_FALSE(wholePlanErr) << wholePlanErr->message;
  EXPECT_NE(wholePlan.value_or("").find("\"key\": \"orvo_access_point_location\""),
            std::string::npos)
      << wholePlan.value_or("NULL");
  auto [againByServer, againByServerErr] =
      accessPointsInside(t.db(), "square_main", {.location = declared, .edgeGridBudgetBytes = 1});
  ASSERT_FALSE(againByServerErr) << againByServerErr->message;
  EXPECT_EQ(againByServer.ids, want);
  auto [again, againErr] = accessPointsInside(t.db(), "square_main", {.location = declared});
  ASSERT_FALSE(againErr) << againErr->message;
  EXPECT_EQ(again.ids, want);
}

// A projected SRID on MySQL is refused with the column and the SRID named.
TEST(LocationSridServer, RefusesAProjectedSridOnMySql) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  if (t.db().isMariaDb()) {
    // MariaDB defines no reference systems beyond SRID 0; the catalogue
    // this reads is MySQL's.
    return;
  }
  addPointWithSrid(t, 1.6e6, 6.4e6, 3857);
  std::string notice;
  auto [location, err] = locationSqlFor(t.db(), notice);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message.find("SRID 3857, a projected reference system"), std::string::npos)
      << err->message;
}

// The report reads the access points around the placemarks with the same
// statements: geographic locations come back with their longitude as X.
TEST(LocationSridServer, ReportReadsGeographicLocations) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  const std::vector<std::int64_t> want = addGeographicGrid(t);
  std::string notice;
  auto [location, err] = locationSqlFor(t.db(), notice);
  ASSERT_FALSE(err) << err->message;
  ReportCollector collector;
  const std::string boundary =
      test::serverWkb(t.db(), "POLYGON((14.1 50.1,14.3 50.1,14.3 50.3,14.1 50.3,14.1 50.1))");
  const std::map<std::int64_t, std::int64_t> removedPerTag;
  collector.placemarkApplied({.name = "Block 7",
                              .region = "",
                              .area = "",
                              .tags = {},
                              .inside = {},
                              .boundaryWkb = boundary,
                              .counts = {},
                              .removedPerTag = removedPerTag});
  Ledger ledger;
  auto [data, finishErr] = collector.finish(t.db(), ledger, "map.kml", false, location);
  ASSERT_FALSE(finishErr) << finishErr->message;
  std::vector<std::int64_t> got;
  for (const ReportAccessPoint& point : data.accessPoints) {
    got.push_back(point.id);
    EXPECT_GT(point.x, 14.1);
    EXPECT_LT(point.x, 14.3);
    EXPECT_GT(point.y, 50.1);
    EXPECT_LT(point.y, 50.3);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

class LocationSridRun : public test::ApplyFixture {};

// A whole run over access points with SRID 4326: on MariaDB and on MySQL
// it tags exactly the points inside. Locations with two SRIDs: MariaDB
// compares them all; MySQL ends the run before it makes any tag.
TEST_F(LocationSridRun, GeographicAndMixedLocations) {
  const std::vector<std::int64_t> want = addGeographicGrid(t);
  const std::string kml = test::kmlDoc(test::folder(
      "North RNO", test::folder("Centre ANO", test::placemark("Block 7", 14.1, 50.1, 14.3, 50.3))));
  test::ToolRun run = apply(kml);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(t.accessPointsTagged("Block 7"), want);
  if (t.db().isMariaDb()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find("has no SRID attribute"), std::string::npos) << run.err;
  }

  t.exec("DELETE FROM orvo_tag_access_point");
  t.exec("DELETE FROM orvo_tag");
  // A map in metres: MySQL would refuse its first placemark's box in SRID
  // 4326, after the region and area tags exist; it is refused before them.
  const std::string metres = test::kmlDoc(test::folder(
      "North RNO",
      test::folder("Centre ANO", test::placemark("Block 7", 1569000, 6470000, 1590000, 6490000))));
  run = apply(metres);
  if (t.db().isMariaDb()) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  } else {
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("placemark \"Block 7\" has the point (1569000"), std::string::npos)
        << run.out;
    EXPECT_EQ(t.count("orvo_tag"), 0);
  }
  t.exec("DELETE FROM orvo_tag_access_point");
  t.exec("DELETE FROM orvo_tag");
  const std::int64_t flat = addPointWithSrid(t, 14.2, 50.2, 0);
  run = apply(kml);
  if (t.db().isMariaDb()) {
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::int64_t> all = want;
    all.insert(std::upper_bound(all.begin(), all.end(), flat), flat);
    EXPECT_EQ(t.accessPointsTagged("Block 7"), all);
    return;
  }
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("carry different SRIDs (0, 4326)"), std::string::npos) << run.out;
  EXPECT_EQ(t.count("orvo_tag"), 0);
  EXPECT_EQ(t.count("orvo_tag_access_point"), 0);
}

}  // namespace
}  // namespace kavrel
