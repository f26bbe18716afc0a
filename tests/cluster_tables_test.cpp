// The tables a run on a cluster depends on, on the private test server: the
// lock table's key, and the written tables a Group Replication group would
// refuse rows of (the reading is plain SQL on information_schema, which
// MariaDB answers as MySQL does).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cluster/cluster_lock.h"
#include "store/table_engines.h"
#include "support/test_db.h"

namespace kavrel {
namespace {

// Under a case- and accent-insensitive default collation (MySQL 8's
// utf8mb4_0900_ai_ci is one), schema names that differ only in case or
// accents must still be different lock keys.
TEST(ClusterTablesTest, LockKeyComparesSchemasByteForByte) {
  test::TestDb t;
  ASSERT_TRUE(t.ok());
  t.exec("ALTER DATABASE " + t.name() + " COLLATE utf8mb4_unicode_ci");
  // The administrator, who may create the lock table.
  auto [lock, err] = ClusterRunLock::take(t.admin(), {.host = "here", .pid = 1});
  ASSERT_FALSE(err) << err->message;
  auto [same, sameErr] = readRunLockHolder(t.db(), t.name());
  ASSERT_FALSE(sameErr) << sameErr->message;
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->token, lock.token());

  // "kt_..." in capitals, and with an accented k (U+0137).
  const std::string others[] = {"KT" + t.name().substr(2), "\xC4\xB7" + t.name().substr(1)};
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    auto [holder, holderErr] = readRunLockHolder(t.db(), other);
    ASSERT_FALSE(holderErr) << holderErr->message;
    EXPECT_FALSE(holder.has_value());
  }
  EXPECT_FALSE(lock.release(t.admin()));
}

TEST(ClusterTablesTest, WrittenTablesAGroupRefusesRowsOf) {
  struct Case {
    const char* name;
    std::vector<std::string> changes;
    std::vector<std::string> unfit;
  };
  const Case cases[] = {
      {"the usual schema", {}, {}},
      {"a unique key of NOT NULL columns counts as a primary key",
       {"ALTER TABLE orvo_tag_access_point DROP PRIMARY KEY, "
        "ADD UNIQUE KEY pair (tag_id, access_point_id)"},
       {}},
      {"a unique key with a nullable column does not",
       {"ALTER TABLE orvo_tag_access_point DROP PRIMARY KEY, MODIFY access_point_id BIGINT NULL, "
        "ADD UNIQUE KEY pair (tag_id, access_point_id)"},
       {"orvo_tag_access_point (no primary key)"}},
      {"no unique key at all",
       {"ALTER TABLE orvo_tag_access_point DROP PRIMARY KEY"},
       {"orvo_tag_access_point (no primary key)"}},
      {"another engine, and a read-only table is not judged",
       {"ALTER TABLE orvo_tag ENGINE=MyISAM", "ALTER TABLE orvo_access_point ENGINE=MyISAM"},
       {"orvo_tag (MyISAM)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestDb t;
    ASSERT_TRUE(t.ok());
    for (const std::string& change : c.changes) {
      t.exec(change);
    }
    auto [unfit, err] = readTablesUnfitForGroup(t.db());
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(unfit, c.unfit);
  }
}

}  // namespace
}  // namespace kavrel
