// The store's operations for the terminal UI: what they change, and their errors as
// values on a store that cannot be written.
#include "store/ui_ops.h"

#include <gtest/gtest.h>

#include <functional>

#include "store/database.h"
#include "store/meta.h"
#include "store/memory_page.h"
#include "store/records.h"
#include "store/sql.h"
#include "store/test_rows.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

// Each test gets a fresh temporary home, and home_store() resolves to its database.
class UiOpsTest : public testing::TempHomeTest {
 protected:
  // Opens its own connection on every call. A failed query yields -1, so it can never pass for a
  // real count of zero.
  static std::int64_t count(const char* sql) {
    auto db = open_store(*kelvo::testing::home_store());
    return query_int64(db, sql).value_or(-1);
  }
};

TEST_F(UiOpsTest, DeleteTombstonesAndBansInOneGo) {
  test::insert_row({.question = "how do pipes work", .content = "Pipes carry bytes between processes."});
  test::insert_row({.question = "a peer's answer one", .author = "12D3KooWPeer"});
  test::insert_row({.question = "a peer's answer two", .author = "12D3KooWPeer"});
  std::string hash;
  {
    auto db = open_store(*kelvo::testing::home_store());
    Statement st(db, "SELECT content_hash FROM inferences WHERE question = 'a peer''s answer one'");
    ASSERT_EQ(st.step(), SQLITE_ROW);
    hash = st.column_text(0);
  }
  // The hash removes the first row, and the ban removes the peer's second row.
  const auto deleted = delete_answer(*kelvo::testing::home_store(), {.content_hash = hash, .question = "a peer's answer one", .simhash = 0, .ban_author = "12D3KooWPeer"});
  ASSERT_TRUE(deleted) << deleted.error();
  // The two rows by hash and by ban. The pipes row has no author and a different hash, so it
  // survives and the table keeps one row.
  EXPECT_EQ(*deleted, 2u);
  EXPECT_TRUE(is_tombstoned(*kelvo::testing::home_store(), hash));
  EXPECT_TRUE(is_peer_banned(*kelvo::testing::home_store(), "12D3KooWPeer"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), 1);
  EXPECT_EQ(count_banned_peers(*kelvo::testing::home_store()).value_or(0), 1u);
  ASSERT_TRUE(lift_ban(*kelvo::testing::home_store(), "12D3KooWPeer"));
  EXPECT_FALSE(is_peer_banned(*kelvo::testing::home_store(), "12D3KooWPeer"));
  // clear_profile is true, so the profile is emptied along with every answer.
  ASSERT_TRUE(purge_answers(*kelvo::testing::home_store(), true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), 0);
  EXPECT_EQ(meta_get(*kelvo::testing::home_store(), "initialized"), "1");
}

// On a store opened read-only every write reports SQLite's error and changes nothing;
// the reads still answer.
TEST_F(UiOpsTest, WritesOnAReadOnlyStoreReportTheirError) {
  test::insert_row({.question = "how do pipes work", .author = "12D3KooWPeer"});
  {
    auto db = open_store(*kelvo::testing::home_store());
    exec(db, "INSERT INTO banned_peers (peer_id, reason, banned_at) VALUES ('12D3KooWOther', 'spam', 5)");
    // The TRUNCATE checkpoint moves these rows out of the WAL into the database file before it is
    // reopened read-only.
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string path = resolve_database_path();
  testing::ScopedEnv env;
  // The store is pointed at the same file as a SQLite URI with mode=ro, so each write below opens
  // it read-only.
  env.set("KELVO_DB", "file:" + path + "?mode=ro");
  // Adapts delete_answer's count result to a Status so all five writes fit one table.
  auto status = [](const util::Result<std::uint64_t>& r) -> util::Status {
    if (!r) return util::fail(r.error());
    return {};
  };
  const struct {
    const char* name;
    std::function<util::Status()> write;
  } writes[] = {
      {"delete", [&] { return status(delete_answer(*kelvo::testing::home_store(), {.content_hash = std::string(64, 'a'), .question = "how do pipes work"})); }},
      {"ban", [&] { return status(delete_answer(*kelvo::testing::home_store(), {.question = "none", .ban_author = "12D3KooWPeer"})); }},
      {"lift ban", [] { return lift_ban(*kelvo::testing::home_store(), "12D3KooWOther"); }},
      {"purge", [] { return purge_answers(*kelvo::testing::home_store(), true); }},
      {"setting", [] { return meta_set(*kelvo::testing::home_store(), "date_format", "1"); }},
  };
  for (const auto& w : writes) {
    const auto out = w.write();
    ASSERT_FALSE(out) << w.name;
    // SQLite's read-only error message contains "readonly". Each write must surface that message,
    // not a generic failure.
    EXPECT_NE(out.error().find("readonly"), std::string::npos) << w.name << ": " << out.error();
  }
  // Reads still work on the read-only store and show the answer row and the ban untouched.
  EXPECT_EQ(count_memory_rows(*kelvo::testing::home_store()).value_or(0), 1u);
  EXPECT_EQ(count_banned_peers(*kelvo::testing::home_store()).value_or(0), 1u);
  // Restores the writable path so count() can confirm nothing changed. In particular, no tombstone
  // was left behind by the failed delete.
  env.set("KELVO_DB", path);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tombstones"), 0);
}

}  // namespace
}  // namespace kelvo::store
