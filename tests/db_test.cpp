// The client layer against the private test server: login, binding, the
// shapes of results, and errors that carry the server's message.
#include "db.h"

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
  EXPECT_EQ(conn.get(), nullptr);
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
  auto [outcome, err] = t.db().execute(
      "INSERT INTO orvo_tag (tag_name) VALUES (?)", {std::string_view(nasty)});
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(outcome.affectedRows, 1);
  EXPECT_GT(outcome.insertId, 0);

  auto [text, textErr] = t.db().queryText("SELECT tag_name FROM orvo_tag WHERE tag_id = ?",
                                          {outcome.insertId});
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
