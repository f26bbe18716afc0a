// A MySQL Group Replication member as the run sees it at its start and when
// a placemark fails, against the MySQL 8 stand-in: no MySQL server can run
// here, and MariaDB has no Group Replication.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "server/db.h"
#include "support/mysql_stand_in.h"

namespace kavrel {
namespace {

using test::MySqlStandIn;
using test::MySqlStandInOptions;
using test::StandInCell;
using test::StandInColumn;
using test::StandInReply;
using test::StandInRule;

constexpr const char* kMemberQuery = "SELECT MEMBER_STATE, MEMBER_ROLE FROM";
constexpr const char* kPrimaryQuery = "SELECT MEMBER_HOST, MEMBER_PORT FROM";
constexpr const char* kGroupName = "@@global.group_replication_group_name";
constexpr const char* kGroupNameValue = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

StandInRule member(const std::string& state, const std::string& role) {
  return {kMemberQuery, StandInReply::table({"MEMBER_STATE", "MEMBER_ROLE"}, {}, {{state, role}})};
}

StandInRule noMember() {
  return {kMemberQuery, StandInReply::table({"MEMBER_STATE", "MEMBER_ROLE"}, {}, {})};
}

StandInRule memberTableDenied() {
  return {kMemberQuery,
          StandInReply::error(1142, "42000",
                              "SELECT command denied to user 'kavrel'@'10.0.0.9' for table "
                              "'replication_group_members'")};
}

StandInRule groupName(std::optional<std::string> name) {
  return {kGroupName, StandInReply::table({kGroupName}, {}, {{std::move(name)}})};
}

StandInRule noGroupPlugin() {
  return {kGroupName, StandInReply::error(
                          1193, "HY000", "Unknown system variable 'group_replication_group_name'")};
}

// The written tables' engines and keys: each row is (table, engine, has a key).
StandInRule writtenTables(std::vector<std::vector<StandInCell>> rows) {
  return {"information_schema.STATISTICS",
          StandInReply::table({"TABLE_NAME", "ENGINE", "KEYED"},
                              {StandInColumn::kString, StandInColumn::kString, StandInColumn::kInt},
                              std::move(rows))};
}

StandInRule fitTables() {
  return writtenTables({{"orvo_tag", "InnoDB", "1"}, {"orvo_tag_access_point", "InnoDB", "1"}});
}

StandInRule threeOnline() {
  return {"COUNT(*) FROM performance_schema.replication_group_members",
          StandInReply::table({"COUNT(*)"}, {StandInColumn::kInt}, {{"3"}})};
}

DbAddress addressOf(const MySqlStandIn& standIn) {
  auto [address, err] = parseDbAddress("tcp(127.0.0.1:" + std::to_string(standIn.port()) +
                                       ")/acs?timeout=10s&tls=false");
  EXPECT_FALSE(err) << err->message;
  return address;
}

MySqlStandInOptions optionsWith(std::vector<StandInRule> rules) {
  MySqlStandInOptions options;
  options.greetingMethod = "mysql_native_password";
  options.rules = std::move(rules);
  options.rules.push_back(
      {"CURRENT_USER()", StandInReply::table({"CURRENT_USER()"}, {}, {{"kavrel@10.0.0.%"}})});
  return options;
}

// No statement meant for Galera may reach a MySQL server.
void expectNoGaleraStatement(const MySqlStandIn& standIn) {
  for (const std::string& sql : standIn.executed()) {
    EXPECT_EQ(sql.find("wsrep"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("GLOBAL_STATUS"), std::string::npos) << sql;
  }
}

// Only no row and OFFLINE are a single server; a member table the login
// cannot read is one only when the group's name says there is no group.
TEST(GroupReplicationTest, DetectionAndRefusalsBeforeTheFirstTag) {
  struct Case {
    const char* name;
    std::vector<StandInRule> rules;
    ClusterKind kind;
    std::int64_t size;
    std::vector<std::string> errorParts;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"not a member", {noMember()}, ClusterKind::kNone, 1, {}},
      {"plugin loaded, not started", {member("OFFLINE", "")}, ClusterKind::kNone, 1, {}},
      {"primary of a group",
       {member("ONLINE", "PRIMARY"), fitTables(), threeOnline()},
       ClusterKind::kGroupReplication,
       3,
       {}},
      {"member table denied, no plugin",
       {memberTableDenied(), noGroupPlugin()},
       ClusterKind::kNone,
       1,
       {}},
      {"member table denied, plugin without a group",
       {memberTableDenied(), groupName(std::nullopt)},
       ClusterKind::kNone,
       1,
       {}},
      {"member table denied, plugin in a group",
       {memberTableDenied(), groupName(kGroupNameValue)},
       ClusterKind::kNone,
       1,
       {"runs Group Replication (group aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee)",
        "SELECT command denied", "nothing was changed",
        "GRANT SELECT ON performance_schema.replication_group_members TO "
        "'kavrel'@'10.0.0.%';"}},
      {"recovering member",
       {member("RECOVERING", "SECONDARY")},
       ClusterKind::kNone,
       1,
       {"in state RECOVERING, not ONLINE"}},
      {"secondary of a single-primary group",
       {member("ONLINE", "SECONDARY"),
        {kPrimaryQuery, StandInReply::table({"MEMBER_HOST", "MEMBER_PORT"},
                                            {StandInColumn::kString, StandInColumn::kInt},
                                            {{"db-2.example", "3307"}})}},
       ClusterKind::kNone,
       1,
       {"SECONDARY member of a single-primary Group Replication group", "nothing was changed",
        "Run against the primary, db-2.example:3307."}},
      {"secondary while no primary is online",
       {member("ONLINE", "SECONDARY"),
        {kPrimaryQuery, StandInReply::table({"MEMBER_HOST", "MEMBER_PORT"},
                                            {StandInColumn::kString, StandInColumn::kInt}, {})}},
       ClusterKind::kNone,
       1,
       {"Run against its primary (none is online now)."}},
      {"written tables the group refuses",
       {member("ONLINE", "PRIMARY"),
        writtenTables({{"orvo_tag", "MyISAM", "1"}, {"orvo_tag_access_point", "InnoDB", "0"}}),
        threeOnline()},
       ClusterKind::kNone,
       1,
       {"not InnoDB or have no primary key: orvo_tag (MyISAM), orvo_tag_access_point (no "
        "primary key); nothing was changed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MySqlStandIn standIn(optionsWith(c.rules));
    ASSERT_NE(standIn.port(), 0u);
    {
      auto [db, openErr] = Connection::open(addressOf(standIn), "kavrel", "pw");
      ASSERT_FALSE(openErr) << openErr->message;
      auto [info, err] = detectCluster(db);
      if (c.errorParts.empty()) {
        ASSERT_FALSE(err) << err->message;
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.size, c.size);
      } else {
        ASSERT_TRUE(err);
        for (const std::string& part : c.errorParts) {
          EXPECT_NE(err->message.find(part), std::string::npos) << err->message;
        }
      }
    }
    standIn.finish();
    expectNoGaleraStatement(standIn);
  }
}

// Reads on a member wait for what the group committed before them, with
// the group's own setting and not Galera's.
TEST(GroupReplicationTest, ReadsWaitForTheGroupsEarlierCommits) {
  MySqlStandIn standIn(optionsWith({}));
  ASSERT_NE(standIn.port(), 0u);
  {
    auto [db, openErr] = Connection::open(addressOf(standIn), "kavrel", "pw");
    ASSERT_FALSE(openErr) << openErr->message;
    EXPECT_FALSE(readCommittedClusterState(db, {ClusterKind::kGroupReplication, 3}));
  }
  standIn.finish();
  const std::vector<std::string> executed = standIn.executed();
  ASSERT_FALSE(executed.empty());
  EXPECT_EQ(executed.back(), "SET SESSION group_replication_consistency = 'BEFORE'");
  expectNoGaleraStatement(standIn);
}

// A placemark the group did not commit is explained in the group's terms:
// the member's own state, or the group's refusal with its size limit.
TEST(GroupReplicationTest, FailedPlacemarkIsExplainedWithoutGaleraReads) {
  const Error refused{"Plugin instructed the server to rollback the current transaction.", 3101};
  const StandInRule sizeLimit = {
      "@@group_replication_transaction_size_limit",
      StandInReply::table({"limit"}, {StandInColumn::kInt}, {{"150000000"}})};
  struct Case {
    const char* name;
    std::vector<StandInRule> rules;
    bool committing;
    std::vector<std::string> parts;  // empty: nothing to add
  };
  const std::vector<Case> cases = {
      {"refused at COMMIT",
       {member("ONLINE", "PRIMARY"), sizeLimit},
       true,
       {"placemark Block 7 was not written: the group refused its changes at COMMIT "
        "(Plugin instructed the server to rollback the current transaction.)",
        "group_replication_transaction_size_limit = 150000000 bytes"}},
      {"member expelled",
       {member("ERROR", "SECONDARY"), sizeLimit},
       true,
       {"no longer an online member of its Group Replication group (state ERROR;",
        "placemark Block 7 was not written. Run the file again against an online member."}},
      {"member left the group", {noMember(), sizeLimit}, false, {"(state none;"}},
      {"a statement's own error on an online member",
       {member("ONLINE", "PRIMARY"), sizeLimit},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MySqlStandIn standIn(optionsWith(c.rules));
    ASSERT_NE(standIn.port(), 0u);
    {
      auto [db, openErr] = Connection::open(addressOf(standIn), "kavrel", "pw");
      ASSERT_FALSE(openErr) << openErr->message;
      const Error err = c.committing ? refused : Error{"Duplicate entry", 1062};
      std::optional<Error> explained =
          explainClusterFailure(db, err, "Block 7", c.committing, ClusterKind::kGroupReplication);
      if (c.parts.empty()) {
        EXPECT_FALSE(explained) << explained->message;
      } else {
        ASSERT_TRUE(explained);
        EXPECT_EQ(explained->code, err.code);
        for (const std::string& part : c.parts) {
          EXPECT_NE(explained->message.find(part), std::string::npos) << explained->message;
        }
      }
    }
    standIn.finish();
    expectNoGaleraStatement(standIn);
  }
}

}  // namespace
}  // namespace kavrel
