// The MySQL 8 stand-in server itself: the program's client library logs
// into it under each login script and runs plain and prepared statements
// against its rules, and the stand-in keeps what the client sent.
#include "support/mysql_stand_in.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "server/db.h"
#include "support/temp_dir.h"

namespace kavrel {
namespace {

using test::MySqlStandIn;
using test::MySqlStandInOptions;
using test::StandInColumn;
using test::StandInLogin;
using test::StandInReply;
using test::StandInStatement;

DbAddress addressOf(const MySqlStandIn& standIn, const std::string& params = "tls=false") {
  auto [address, err] = parseDbAddress("tcp(127.0.0.1:" + std::to_string(standIn.port()) +
                                       ")/acs?timeout=10s&" + params);
  EXPECT_FALSE(err) << err->message;
  return address;
}

TEST(MySqlStandInTest, AnswersPlainAndPreparedStatementsFromItsRules) {
  MySqlStandInOptions options;
  options.greetingMethod = "mysql_native_password";
  options.rules = {
      {"SELECT id FROM tags",
       StandInReply::table({"id"}, {StandInColumn::kInt}, {{"7"}, {"-3"}, {"9000000000"}})},
      {"SELECT name FROM tags", StandInReply::table({"name"}, {}, {{"Région 1"}})},
      {"SELECT note FROM tags", StandInReply::table({"note"}, {}, {{std::nullopt}})},
      {"SELECT area, name FROM tags",
       StandInReply::table({"area", "name"}, {StandInColumn::kDouble, StandInColumn::kString},
                           {{"2.5", std::nullopt}, {std::nullopt, "b"}})},
      {"INSERT INTO tags", StandInReply::ok(2, 1)},
      // Once only: the second DELETE gets the default answer.
      {"DELETE FROM tags", StandInReply::error(1213, "40001", "Deadlock found"), 1},
  };
  MySqlStandIn standIn(options);
  ASSERT_NE(standIn.port(), 0u);
  {
    auto [conn, err] = Connection::open(addressOf(standIn), "kavrel_user", "pw");
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(conn.flavour(), ServerFlavour::kMySql);

    auto [ids, idsErr] = conn.queryInts("SELECT id FROM tags WHERE name = ?", {"x"});
    ASSERT_FALSE(idsErr) << idsErr->message;
    EXPECT_EQ(ids, (std::vector<std::int64_t>{7, -3, 9000000000}));

    auto [name, nameErr] = conn.queryText("SELECT name FROM tags WHERE id = ?", {std::int64_t{7}});
    ASSERT_FALSE(nameErr) << nameErr->message;
    EXPECT_EQ(name, std::optional<std::string>("Région 1"));
    auto [note, noteErr] = conn.queryText("SELECT note FROM tags");
    ASSERT_FALSE(noteErr) << noteErr->message;
    EXPECT_EQ(note, std::nullopt);

    const std::array columns{ColumnType::kDouble, ColumnType::kBytes};
    std::vector<std::string> seen;
    auto rowsErr = conn.queryRows("SELECT area, name FROM tags", {}, columns, [&](const Row& row) {
      seen.push_back((row.isNull(0) ? "NULL" : std::to_string(row.real(0))) + "/" +
                     (row.isNull(1) ? "NULL" : std::string(row.bytes(1))));
      return std::optional<Error>();
    });
    ASSERT_FALSE(rowsErr) << rowsErr->message;
    EXPECT_EQ(seen, (std::vector<std::string>{"2.500000/NULL", "NULL/b"}));

    auto [inserted, insertErr] =
        conn.execute("INSERT INTO tags (name, kind) VALUES (?, ?)", {"a'?b", std::int64_t{4}});
    ASSERT_FALSE(insertErr) << insertErr->message;
    EXPECT_EQ(inserted.affectedRows, 2);
    EXPECT_EQ(inserted.warnings, 1u);

    auto [first, deadlock] = conn.execute("DELETE FROM tags WHERE id = ?", {std::int64_t{1}});
    ASSERT_TRUE(deadlock);
    EXPECT_EQ(deadlock->code, 1213u);
    EXPECT_EQ(deadlock->kind(), ErrorKind::kDeadlock);
    auto [second, againErr] = conn.execute("DELETE FROM tags WHERE id = ?", {std::int64_t{1}});
    EXPECT_FALSE(againErr) << againErr->message;

    EXPECT_FALSE(conn.run("START TRANSACTION"));
    EXPECT_TRUE(conn.inTransaction());
    EXPECT_FALSE(conn.run("COMMIT"));
    EXPECT_FALSE(conn.inTransaction());
  }
  standIn.finish();

  ASSERT_EQ(standIn.logins().size(), 1u);
  EXPECT_EQ(standIn.logins()[0].user, "kavrel_user");
  EXPECT_EQ(standIn.logins()[0].schema, "acs");
  bool sawInsert = false;
  for (const StandInStatement& statement : standIn.statements()) {
    if (statement.via == StandInStatement::Via::kExecute &&
        statement.text.starts_with("INSERT INTO tags")) {
      sawInsert = true;
      EXPECT_EQ(statement.params, (std::vector<test::StandInCell>{"a'?b", "4"}));
    }
  }
  EXPECT_TRUE(sawInsert);
  const std::vector<std::string> executed = standIn.executed();
  ASSERT_GE(executed.size(), 2u);
  EXPECT_EQ(executed[executed.size() - 2], "START TRANSACTION");
  EXPECT_EQ(executed.back(), "COMMIT");
}

TEST(MySqlStandInTest, LoginScripts) {
  test::TempDir dir;
  // The client reads a pinned key only for full authentication, which the
  // fast path skips: the file need only look like a public key.
  const std::string pem = dir.file("key.pem");
  test::writeFile(pem, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  struct Case {
    std::string greetingMethod;
    StandInLogin login;
    std::string params;
    unsigned int error;  // 0: the login succeeds
    size_t laterAnswers;
  };
  const Case kCases[] = {
      {"mysql_native_password", StandInLogin::kAccept, "tls=false", 0, 0},
      {"mysql_native_password", StandInLogin::kSwitchToNative, "tls=false", 0, 1},
      {"caching_sha2_password", StandInLogin::kCachingSha2Fast, "server-public-key=" + pem, 0, 0},
      {"mysql_native_password", StandInLogin::kRefuse, "tls=false", 1045, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.greetingMethod + " " + std::to_string(static_cast<int>(c.login)));
    MySqlStandInOptions options;
    options.version = "8.4.3";
    options.greetingMethod = c.greetingMethod;
    options.login = c.login;
    MySqlStandIn standIn(options);
    ASSERT_NE(standIn.port(), 0u);
    {
      auto [conn, err] = Connection::open(addressOf(standIn, c.params), "kavrel_user", "pw");
      if (c.error == 0) {
        ASSERT_FALSE(err) << err->message;
        auto [done, doErr] = conn.execute("DO 1");
        EXPECT_FALSE(doErr) << doErr->message;
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err->code, c.error) << err->message;
      }
    }
    standIn.finish();
    ASSERT_EQ(standIn.logins().size(), 1u);
    EXPECT_EQ(standIn.logins()[0].method, c.greetingMethod);
    EXPECT_EQ(standIn.logins()[0].laterAnswers.size(), c.laterAnswers);
  }
}

TEST(MySqlStandInTest, TakesSeveralConnections) {
  MySqlStandInOptions options;
  options.greetingMethod = "mysql_native_password";
  options.rules = {{"SELECT 5", StandInReply::table({"five"}, {StandInColumn::kInt}, {{"5"}})}};
  MySqlStandIn standIn(options);
  {
    auto [one, oneErr] = Connection::open(addressOf(standIn), "a", "pw");
    ASSERT_FALSE(oneErr) << oneErr->message;
    auto [two, twoErr] = Connection::open(addressOf(standIn), "b", "pw");
    ASSERT_FALSE(twoErr) << twoErr->message;
    EXPECT_EQ(two.queryFirstInt("SELECT 5").value, std::optional<std::int64_t>(5));
    EXPECT_EQ(one.queryFirstInt("SELECT 5").value, std::optional<std::int64_t>(5));
  }
  standIn.finish();
  ASSERT_EQ(standIn.logins().size(), 2u);
  int onSecond = 0;
  for (const StandInStatement& statement : standIn.statements()) {
    onSecond += statement.connection == 1 && statement.text == "SELECT 5" ? 1 : 0;
  }
  EXPECT_EQ(onSecond, 2);  // prepared and executed
}

}  // namespace
}  // namespace kavrel
