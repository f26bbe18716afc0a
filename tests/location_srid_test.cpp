// The statements that read the access points' locations on each server, and
// the decision that refuses locations a flat polygon cannot be compared with.
#include "location_srid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel {
namespace {

TEST(LocationSql, StatementTextsPerFlavour) {
  struct Case {
    const char* what;
    ServerFlavour flavour;
    std::uint32_t srid;
    const char* box;
    const char* contains;
    const char* x;
    const char* y;
  };
  const char* plainBox = "MBRIntersects(@`b`, ap.access_point_location)";
  const char* plainContains = "ST_Contains(@`b`, ap.access_point_location)";
  const char* plainX = "ST_X(ap.access_point_location)";
  const char* plainY = "ST_Y(ap.access_point_location)";
  const Case cases[] = {
      {"MariaDB", ServerFlavour::kMariaDb, 0, plainBox, plainContains, plainX, plainY},
      // MariaDB's ST_SRID takes one argument: the SRID never shows there.
      {"MariaDB, geographic values", ServerFlavour::kMariaDb, 4326, plainBox, plainContains, plainX,
       plainY},
      {"MySQL, SRID 0", ServerFlavour::kMySql, 0, plainBox, plainContains, plainX, plainY},
      {"MySQL, SRID 4326", ServerFlavour::kMySql, 4326,
       "MBRIntersects(ST_SRID(@`b`, ?), ap.access_point_location)",
       "ST_Contains(@`b`, ST_SRID(ap.access_point_location, 0))",
       "ST_X(ST_SRID(ap.access_point_location, 0))", "ST_Y(ST_SRID(ap.access_point_location, 0))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocationSql sql(c.flavour, c.srid);
    EXPECT_EQ(sql.boxIntersects("@`b`"), c.box);
    EXPECT_EQ(sql.contains("@`b`"), c.contains);
    EXPECT_EQ(sql.x(), c.x);
    EXPECT_EQ(sql.y(), c.y);
    EXPECT_EQ(sql.needsSrid(), std::string(c.box).find('?') != std::string::npos);
    EXPECT_EQ(sql.srid(), sql.needsSrid() ? c.srid : 0u);
  }
  EXPECT_EQ(LocationSql().boxIntersects("@`b`"), plainBox);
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

}  // namespace
}  // namespace kavrel
