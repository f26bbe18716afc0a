// The client layer against the private test server: login, binding, the
// shapes of results, and errors that carry the server's message.
#include "server/db.h"

#include <gtest/gtest.h>

#include "support/test_db.h"

namespace kavrel {
namespace {

TEST(DbTest, LoginWithPasswordHoldingSeparators) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  const std::string password = "p@ss:w/rd@:";
  const std::string login = "odd_" + t.name();
  t.exec("CREATE USER '" + login + "'@'127.0.0.1' IDENTIFIED BY '" + password + "'");
  t.exec("GRANT SELECT ON " + t.name() + ".* TO '" + login + "'@'127.0.0.1'");
  auto [address, addrErr] = parseDbAddress(t.url());
  ASSERT_FALSE(addrErr) << addrErr->message;

  auto [conn, err] = Connection::open(address, login, password);
  ASSERT_FALSE(err) << err->message;
  auto [n, qErr] = conn.queryFirstInt("SELECT COUNT(*) FROM orvo_tag");
  EXPECT_FALSE(qErr);
  EXPECT_EQ(n, std::optional<std::int64_t>(0));

  auto [refused, refusedErr] = Connection::open(address, login, "wrong");
  ASSERT_TRUE(refusedErr);
  EXPECT_NE(refusedErr->message.find("Access denied for user '" + login + "'"), std::string::npos)
      << refusedErr->message;
  t.exec("DROP USER '" + login + "'@'127.0.0.1'");
}

TEST(DbTest, ClosedPortIsAnError) {
  DbAddress address;
  address.host = "127.0.0.1";
  address.port = 1;  // nothing listens on port 1 here
  auto [conn, err] = Connection::open(address, "x", "y");
  ASSERT_TRUE(err);
  EXPECT_NE(err->message.find("Can't connect"), std::string::npos) << err->message;
  EXPECT_FALSE(conn.isOpen());
}

TEST(DbTest, UnixSocketAddress) {
  const auto& server = test::testServer();
  ASSERT_TRUE(server.found) << server.why;
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  auto [address, addrErr] = parseDbAddress("unix(" + server.socket + ")/" + t.name());
  ASSERT_FALSE(addrErr);
  auto [conn, err] = Connection::open(address, server.user, server.password);
  ASSERT_FALSE(err) << err->message;
}

TEST(DbTest, BoundTextReachesTheServerUnchanged) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  const std::string nasty = "a'b`c\";--\\ %_ Ü😀";
  auto [outcome, err] =
      t.db().execute("INSERT INTO orvo_tag (tag_name) VALUES (?)", {std::string_view(nasty)});
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(outcome.affectedRows, 1);
  EXPECT_GT(outcome.insertId, 0);

  auto [text, textErr] =
      t.db().queryText("SELECT tag_name FROM orvo_tag WHERE tag_id = ?", {outcome.insertId});
  ASSERT_FALSE(textErr);
  EXPECT_EQ(text, std::optional<std::string>(nasty));
}

TEST(DbTest, ResultShapes) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  Connection& db = t.db();

  auto [none, noneErr] = db.queryFirstInt("SELECT tag_id FROM orvo_tag WHERE tag_name = ?",
                                          {std::string_view("missing")});
  EXPECT_FALSE(noneErr);
  EXPECT_FALSE(none.has_value());

  auto [ints, intsErr] = db.queryInts("SELECT 3 UNION ALL SELECT 1 UNION ALL SELECT 2");
  EXPECT_FALSE(intsErr);
  EXPECT_EQ(ints, (std::vector<std::int64_t>{3, 1, 2}));

  auto [null, nullErr] = db.queryText("SELECT NULL AS result");
  EXPECT_FALSE(nullErr);
  EXPECT_FALSE(null.has_value());

  auto [empty, emptyErr] = db.queryText("SELECT '' AS result");
  EXPECT_FALSE(emptyErr);
  EXPECT_EQ(empty, std::optional<std::string>(""));

  std::string big(100000, 'x');
  auto [long_, longErr] = db.queryText("SELECT ?", {std::string_view(big)});
  EXPECT_FALSE(longErr);
  EXPECT_EQ(long_, std::optional<std::string>(big));

  auto [noRow, noRowErr] = db.queryText("SELECT tag_name FROM orvo_tag");
  ASSERT_TRUE(noRowErr);
  EXPECT_EQ(noRowErr->message, "the query returned no row");
}

TEST(DbTest, ServerErrorsCarryTheirMessage) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  auto [outcome, err] = t.db().execute("INSERT INTO no_such_table VALUES (?)", {std::int64_t{1}});
  ASSERT_TRUE(err);
  EXPECT_NE(err->message.find("no_such_table' doesn't exist"), std::string::npos) << err->message;

  auto [ints, intsErr] = t.db().queryInts("SELECT NULL");
  ASSERT_TRUE(intsErr);
  EXPECT_EQ(intsErr->message, "the query returned NULL where an integer was expected");
}

// Callers decide on retries by an error's kind, never by its number: each
// kind comes from what the server really answers.
TEST(DbTest, ServerErrorsSayTheirKind) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  const auto& s = test::testServer();
  t.exec("CREATE TABLE kinds (id INT PRIMARY KEY) ENGINE=InnoDB");
  t.exec("INSERT INTO kinds VALUES (1)");

  auto [dup, dupErr] = t.db().execute("INSERT INTO kinds VALUES (?)", {std::int64_t{1}});
  ASSERT_TRUE(dupErr);
  EXPECT_EQ(dupErr->kind(), ErrorKind::kDuplicate) << dupErr->message;

  auto [ignored, ignoredErr] =
      t.db().execute("INSERT IGNORE INTO kinds VALUES (?)", {std::int64_t{1}});
  ASSERT_FALSE(ignoredErr) << ignoredErr->message;
  auto [warnings, warningsErr] = t.db().warnings(ignored.warnings);
  ASSERT_FALSE(warningsErr) << warningsErr->message;
  ASSERT_EQ(warnings.list.size(), 1u);
  EXPECT_EQ(warnings.list[0].kind(), ErrorKind::kDuplicate);

  auto [missing, missingErr] = t.db().execute("INSERT INTO no_such_table VALUES (1)");
  ASSERT_TRUE(missingErr);
  EXPECT_EQ(missingErr->kind(), ErrorKind::kNoSuchTable);
  auto [unclassified, unclassifiedErr] = t.db().execute("SELEC 1");
  ASSERT_TRUE(unclassifiedErr);
  EXPECT_EQ(unclassifiedErr->kind(), ErrorKind::kOther);
  EXPECT_EQ(Error{"not from the database"}.kind(), ErrorKind::kOther);

  // A value longer than its column under a strict sql_mode.
  t.exec("CREATE TABLE narrow (v VARCHAR(2)) ENGINE=InnoDB");
  ASSERT_FALSE(t.db().run("SET SESSION sql_mode = 'STRICT_ALL_TABLES'"));
  auto [tooLong, tooLongErr] =
      t.db().execute("INSERT INTO narrow VALUES (?)", {std::string_view("abc")});
  ASSERT_TRUE(tooLongErr);
  EXPECT_EQ(tooLongErr->kind(), ErrorKind::kDataTooLong) << tooLongErr->message;

  // A row lock another session holds past the lock wait.
  auto [address, addrErr] = parseDbAddress(t.url());
  ASSERT_FALSE(addrErr) << addrErr->message;
  auto [other, otherErr] = Connection::open(address, s.user, s.password);
  ASSERT_FALSE(otherErr) << otherErr->message;
  ASSERT_FALSE(t.db().run("START TRANSACTION"));
  auto [held, heldErr] = t.db().execute("DELETE FROM kinds WHERE id = 1");
  ASSERT_FALSE(heldErr) << heldErr->message;
  ASSERT_FALSE(other.run("SET SESSION innodb_lock_wait_timeout = 1"));
  auto [waited, waitErr] = other.execute("UPDATE kinds SET id = 3 WHERE id = 1");
  ASSERT_TRUE(waitErr);
  EXPECT_EQ(waitErr->kind(), ErrorKind::kLockWaitTimeout) << waitErr->message;
  ASSERT_FALSE(t.db().run("ROLLBACK"));

  // A connection the server ended.
  auto [id, idErr] = other.queryFirstInt("SELECT CONNECTION_ID()");
  ASSERT_FALSE(idErr) << idErr->message;
  std::string kill = "KILL CONNECTION ";
  kill += std::to_string(id.value_or(0));
  t.exec(kill);
  auto [lost, lostErr] = other.queryFirstInt("SELECT 1");
  ASSERT_TRUE(lostErr);
  EXPECT_EQ(lostErr->kind(), ErrorKind::kLostConnection) << lostErr->message;
}

TEST(DbTest, ReadersTakeOneColumnOnly) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  auto [ints, intsErr] = t.db().queryInts("SELECT 1, 2");
  ASSERT_TRUE(intsErr);
  EXPECT_EQ(intsErr->message, "the query returned 2 columns where one was expected");
  auto [text, textErr] = t.db().queryText("SELECT 'a', 'b', 'c'");
  ASSERT_TRUE(textErr);
  EXPECT_EQ(textErr->message, "the query returned 3 columns where one was expected");
}

// Prepared statements are kept and reused by their text: a partly read
// result, a failed execution and more statements than are kept must each
// leave the connection working and the answers right.
TEST(DbTest, ReusedStatementsStayCorrect) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  Connection& db = t.db();
  const std::string_view insert = "INSERT INTO orvo_tag (tag_id, tag_name) VALUES (?, ?)";
  for (std::int64_t id = 1; id <= 3; ++id) {
    auto [outcome, err] = db.execute(insert, {id, std::string_view("t")});
    ASSERT_FALSE(err) << err->message;
  }
  // Only the first of three rows is read; the next statement must not trip
  // over the rest.
  auto [first, firstErr] = db.queryFirstInt("SELECT tag_id FROM orvo_tag ORDER BY tag_id");
  ASSERT_FALSE(firstErr);
  EXPECT_EQ(first, std::optional<std::int64_t>(1));

  auto [dup, dupErr] = db.execute(insert, {std::int64_t{2}, std::string_view("again")});
  ASSERT_TRUE(dupErr);
  EXPECT_NE(dupErr->message.find("Duplicate entry '2'"), std::string::npos) << dupErr->message;
  auto [after, afterErr] = db.execute(insert, {std::int64_t{4}, std::string_view("after")});
  ASSERT_FALSE(afterErr) << afterErr->message;
  EXPECT_EQ(after.insertId, 4);

  // Far more distinct statements than are kept open, then the first again.
  for (int i = 0; i < 100; ++i) {
    auto [value, err] = db.queryFirstInt("SELECT " + std::to_string(i) + " + ?", {std::int64_t{1}});
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(value, std::optional<std::int64_t>(i + 1));
  }
  auto [all, allErr] = db.queryInts("SELECT tag_id FROM orvo_tag ORDER BY tag_id");
  ASSERT_FALSE(allErr);
  EXPECT_EQ(all, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(DbTest, UserVariablesLiveOnTheConnection) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  auto [set, setErr] = t.db().execute("SET @`v` = ST_GEOMFROMTEXT(?)",
                                      {std::string_view("POLYGON((0 0,1 0,1 1,0 0))")});
  ASSERT_FALSE(setErr) << setErr->message;
  auto [text, err] = t.db().queryText("SELECT ST_ASTEXT(@`v`) AS result");
  ASSERT_FALSE(err);
  EXPECT_EQ(text, std::optional<std::string>("POLYGON((0 0,1 0,1 1,0 0))"));
  auto [other, otherErr] = t.admin().queryText("SELECT ST_ASTEXT(@`v`) AS result");
  ASSERT_FALSE(otherErr);
  EXPECT_FALSE(other.has_value());
}

}  // namespace
}  // namespace kavrel
