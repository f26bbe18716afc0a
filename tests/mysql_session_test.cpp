// What a MySQL 8 server that no MariaDB server stands in for decides at the
// session level: a login without special privileges, how many warnings the
// session keeps, and the errors a group of servers answers a lost
// certification with. The server is the MySQL 8 stand-in on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/db.h"
#include "store/tag.h"
#include "support/mysql_stand_in.h"

namespace kavrel {
namespace {

using test::MySqlStandIn;
using test::MySqlStandInOptions;
using test::StandInColumn;
using test::StandInReply;
using test::StandInRule;
using test::StandInStatement;

DbAddress addressOf(const MySqlStandIn& standIn) {
  auto [address, err] = parseDbAddress("tcp(127.0.0.1:" + std::to_string(standIn.port()) +
                                       ")/acs?timeout=10s&tls=false");
  EXPECT_FALSE(err) << err->message;
  return address;
}

StandInRule warningsKept(std::int64_t kept) {
  return {
      "SELECT @@max_error_count",
      StandInReply::table({"@@max_error_count"}, {StandInColumn::kInt}, {{std::to_string(kept)}})};
}

// MySQL 8 refuses a session's own max_error_count to a login without
// SESSION_VARIABLES_ADMIN, as a login with privileges on the tables only.
StandInRule refusedWarningLimit() {
  return {"max_error_count =",
          StandInReply::error(1227, "42000",
                              "Access denied; you need (at least one of) the SUPER, "
                              "SYSTEM_VARIABLES_ADMIN or SESSION_VARIABLES_ADMIN privilege(s) "
                              "for this operation")};
}

TEST(MySqlSessionTest, LoginWithoutPrivilegesGetsPastTheSessionSettings) {
  MySqlStandInOptions options;
  options.greetingMethod = "mysql_native_password";
  options.rules = {warningsKept(1024), refusedWarningLimit()};
  MySqlStandIn standIn(options);
  ASSERT_NE(standIn.port(), 0u);
  {
    auto [conn, err] = Connection::open(addressOf(standIn), "kavrel_user", "pw");
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(conn.warningsKept(), 1024u);
    auto [done, doErr] = conn.execute("DO 1");
    EXPECT_FALSE(doErr) << doErr->message;
  }
  standIn.finish();
  const std::vector<std::string> executed = standIn.executed();
  for (const std::string& sql : executed) {
    EXPECT_EQ(sql.find("max_error_count ="), std::string::npos) << sql;
  }
  // The session's time limits come after the settings, then the statements
  // of the run.
  auto limits = std::find_if(executed.begin(), executed.end(), [](const std::string& sql) {
    return sql.starts_with("SET SESSION lock_wait_timeout");
  });
  EXPECT_NE(limits, executed.end());
  EXPECT_EQ(executed.back(), "DO 1");
}

// Every pair of an assignment batch may be a skipped duplicate, each a
// warning that must be read: a batch holds no more pairs than the session
// keeps warnings.
TEST(MySqlSessionTest, AssignmentBatchesStayWithinTheWarningsKept) {
  struct Case {
    std::int64_t kept;
    int accessPoints;
    std::vector<size_t> batches;  // pairs per INSERT
    bool allDuplicates;
  };
  const Case kCases[] = {
      {3, 7, {3, 3, 1}, false},
      {3, 6, {3, 3}, true},
      {1024, 7, {7}, false},
      {0, 2, {1, 1}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kept);
    MySqlStandInOptions options;
    options.greetingMethod = "mysql_native_password";
    options.rules = {warningsKept(c.kept), refusedWarningLimit()};
    if (c.allDuplicates) {
      const auto kept = static_cast<std::uint16_t>(c.kept);
      std::vector<std::vector<test::StandInCell>> notes(
          static_cast<size_t>(kept),
          {"Warning", "1062", "Duplicate entry '1-1' for key 'PRIMARY'"});
      options.rules.push_back({"INSERT IGNORE", StandInReply::ok(0, kept)});
      options.rules.push_back(
          {"SHOW WARNINGS", StandInReply::table({"Level", "Code", "Message"}, {}, notes)});
    }
    MySqlStandIn standIn(options);
    ASSERT_NE(standIn.port(), 0u);
    {
      auto [conn, err] = Connection::open(addressOf(standIn), "kavrel_user", "pw");
      ASSERT_FALSE(err) << err->message;
      std::vector<std::int64_t> accessPoints;
      for (int i = 1; i <= c.accessPoints; ++i) {
        accessPoints.push_back(i);
      }
      auto [inserted, tagErr] = assignTag(conn, accessPoints, 42);
      ASSERT_FALSE(tagErr) << tagErr->message;
      EXPECT_EQ(inserted, 0);
    }
    standIn.finish();
    std::vector<size_t> batches;
    for (const StandInStatement& statement : standIn.statements()) {
      if (statement.via == StandInStatement::Via::kExecute &&
          statement.text.starts_with("INSERT IGNORE INTO orvo_tag_access_point")) {
        batches.push_back(statement.params.size() / 2);
      }
    }
    EXPECT_EQ(batches, c.batches);
  }
}

// A group of MySQL servers rolls back a transaction that lost certification
// against another member's write (3101): a conflict to try again, as a
// deadlock is. An observer hook's failure (3100) is not.
TEST(MySqlSessionTest, LostCertificationIsAConflictToTryAgain) {
  const std::string kRolledBack =
      "Plugin instructed the server to rollback the current transaction.";
  MySqlStandInOptions options;
  options.greetingMethod = "mysql_native_password";
  options.rules = {
      warningsKept(1024),
      {"COMMIT", StandInReply::error(3101, "40000", kRolledBack)},
      {"INSERT INTO orvo_tag", StandInReply::error(3101, "40000", kRolledBack)},
      {"DELETE FROM orvo_tag",
       StandInReply::error(3100, "HY000",
                           "Error on observer while running replication hook 'before_commit'.")},
      {"UPDATE orvo_tag", StandInReply::error(1213, "40001", "Deadlock found")},
  };
  MySqlStandIn standIn(options);
  ASSERT_NE(standIn.port(), 0u);
  auto [conn, err] = Connection::open(addressOf(standIn), "kavrel_user", "pw");
  ASSERT_FALSE(err) << err->message;

  auto commitErr = conn.run("COMMIT");
  ASSERT_TRUE(commitErr);
  EXPECT_EQ(commitErr->code, 3101u);
  EXPECT_EQ(commitErr->kind(), ErrorKind::kDeadlock);
  struct Case {
    std::string sql;
    unsigned int code;
    ErrorKind kind;
  };
  const Case kCases[] = {
      {"INSERT INTO orvo_tag (tag_name) VALUES (?)", 3101, ErrorKind::kDeadlock},
      {"DELETE FROM orvo_tag WHERE tag_name = ?", 3100, ErrorKind::kOther},
      {"UPDATE orvo_tag SET tag_colour = 1 WHERE tag_name = ?", 1213, ErrorKind::kDeadlock},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto [outcome, statementErr] = conn.execute(c.sql, {std::string_view("x")});
    ASSERT_TRUE(statementErr);
    EXPECT_EQ(statementErr->code, c.code);
    EXPECT_EQ(statementErr->kind(), c.kind);
  }
}

}  // namespace
}  // namespace kavrel
