// The built program against a MySQL 8 stand-in that answers as a Group
// Replication member the run must refuse: it ends with status 1 before it
// looks up or creates any tag, and never falls back to GET_LOCK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/apply_fixture.h"
#include "support/mysql_stand_in.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace kavrel {
namespace {

using test::MySqlStandIn;
using test::MySqlStandInOptions;
using test::StandInColumn;
using test::StandInReply;
using test::StandInRule;

TEST(GroupReplicationRunTest, RefusedMemberEndsTheRunBeforeAnyTag) {
  const StandInRule noEngines = {
      "information_schema.ENGINES",
      StandInReply::table({"TABLE_NAME", "ENGINE", "TRANSACTIONS"}, {}, {})};
  const StandInRule denied = {
      "SELECT MEMBER_STATE, MEMBER_ROLE FROM",
      StandInReply::error(1142, "42000",
                          "SELECT command denied to user 'kavrel'@'localhost' for table "
                          "'replication_group_members'")};
  struct Case {
    const char* name;
    std::vector<StandInRule> rules;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"secondary",
       {{"SELECT MEMBER_STATE, MEMBER_ROLE FROM",
         StandInReply::table({"MEMBER_STATE", "MEMBER_ROLE"}, {}, {{"ONLINE", "SECONDARY"}})},
        {"SELECT MEMBER_HOST, MEMBER_PORT FROM",
         StandInReply::table({"MEMBER_HOST", "MEMBER_PORT"},
                             {StandInColumn::kString, StandInColumn::kInt},
                             {{"db-1.example", "3306"}})}},
       "Run against the primary, db-1.example:3306."},
      {"member table denied in a group",
       {denied,
        {"group_replication_group_name",
         StandInReply::table({"name"}, {}, {{"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}})},
        {"CURRENT_USER()", StandInReply::table({"user"}, {}, {{"kavrel@localhost"}})}},
       "GRANT SELECT ON performance_schema.replication_group_members TO 'kavrel'@'localhost';"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MySqlStandInOptions options;
    options.greetingMethod = "mysql_native_password";
    options.rules = c.rules;
    options.rules.push_back(noEngines);
    MySqlStandIn standIn(options);
    ASSERT_NE(standIn.port(), 0u);
    test::TempDir dir;
    test::writeFile(dir.file("doc.kml"),
                    test::kmlDoc(test::folder(
                        "R RNO", test::folder("A ANO", test::placemark("Block 7", 0, 0, 1, 1)))));
    const test::ToolRun run = test::runTool(
        {"-source-db-url",
         "tcp(127.0.0.1:" + std::to_string(standIn.port()) + ")/acs?tls=false&timeout=10s",
         "-source-db-username", "kavrel", "-source-db-password", "pw", "-kml-file", "doc.kml"},
        dir.path(), {{"TMPDIR", dir.path()}});
    standIn.finish();
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.message), std::string::npos) << run.out << run.err;
    for (const std::string& sql : standIn.executed()) {
      EXPECT_EQ(sql.find("orvo_tag "), std::string::npos) << sql;
      EXPECT_EQ(sql.find("INSERT"), std::string::npos) << sql;
      EXPECT_EQ(sql.find("GET_LOCK"), std::string::npos) << sql;
    }
  }
}

}  // namespace
}  // namespace kavrel
