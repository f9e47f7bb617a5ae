/*
 * Tests the `meta` functions on a fresh home store: round trips through meta_get and meta_set, the
 * refusal of `apikey:` keys, the caller-connection functions inside a transaction that is rolled
 * back, a read that stops at a non-text value, and failures on a database that lacks the tables.
 */
#include "store/meta.h"

#include <gtest/gtest.h>

#include "store/database.h"
#include "store/sql.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

class MetaTest : public kelvo::testing::TempHomeTest {};

TEST_F(MetaTest, GetSetAndReplace) {
  EXPECT_EQ(meta_get(*kelvo::testing::home_store(), "terms_accepted"), std::nullopt);
  // The returned Status is ignored; each write is judged only by reading it back.
  meta_set(*kelvo::testing::home_store(), "terms_accepted", "true");
  EXPECT_EQ(meta_get(*kelvo::testing::home_store(), "terms_accepted"), "true");
  meta_set(*kelvo::testing::home_store(), "terms_accepted", " no ");
  EXPECT_EQ(meta_get(*kelvo::testing::home_store(), "terms_accepted"), " no ");  // stored and returned unchanged
  meta_set(*kelvo::testing::home_store(), "model:OpenAI", "");
  EXPECT_EQ(meta_get(*kelvo::testing::home_store(), "model:OpenAI"), "");  // an empty value is still a value
  // The schema's own row is there from the first open.
  EXPECT_EQ(meta_get(*kelvo::testing::home_store(), "last_blog_export_id"), "0");
}

TEST_F(MetaTest, RefusesToStoreApiKeys) {
  meta_set(*kelvo::testing::home_store(), "apikey:OpenAI", "sk-secret");
  EXPECT_EQ(meta_get(*kelvo::testing::home_store(), "apikey:OpenAI"), std::nullopt);
  Database db = open_store(*kelvo::testing::home_store());
  // The count is taken by value over all keys, so the secret is shown to be absent under any key,
  // not only under the refused one.
  EXPECT_EQ(query_int64(db, "SELECT COUNT(*) FROM meta WHERE val = 'sk-secret'"), 0);
}

TEST_F(MetaTest, RestoreOperationsOnACallerConnection) {
  meta_set(*kelvo::testing::home_store(), "terms_accepted", "true");
  meta_set(*kelvo::testing::home_store(), "active_provider_idx", "3");
  Database db = open_store(*kelvo::testing::home_store());
  // Rows are inserted directly; count_all_inferences must count each one.
  ASSERT_TRUE(exec(db, "INSERT INTO inferences (timestamp, similarity, question, content) VALUES (1, 100, 'q', 'c'), (2, 100, 'q2', 'c2')"));
  EXPECT_EQ(count_all_inferences(db), 2);

  auto rows = read_all_meta(db);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // Three rows: the two set above plus the last_blog_export_id row that the schema provides.
  EXPECT_EQ(rows->size(), 3u);  // with the schema's last_blog_export_id

  ASSERT_TRUE(exec(db, "BEGIN"));
  auto deleted = delete_all_meta(db);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, 3);
  ASSERT_TRUE(exec(db, "ROLLBACK"));  // inside the caller's transaction: undone with it
  EXPECT_EQ(query_int64(db, "SELECT COUNT(*) FROM meta"), 3);
}

TEST_F(MetaTest, RowReaderStopsAtARowThatIsNotText) {
  Database db = open_store(*kelvo::testing::home_store());
  // X'00ff' is a blob, not text, so read_meta_row fails and the whole read must fail, with a
  // message naming the key "blob".
  ASSERT_TRUE(exec(db, "INSERT INTO meta (key, val) VALUES ('blob', X'00ff')"));
  auto rows = read_all_meta(db);
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().find("blob"), std::string::npos) << rows.error();
}

TEST_F(MetaTest, CountFailsWithoutTheTable) {
  // This file is opened without the store's tables, so both calls must return an error rather than
  // a zero count.
  Database db = open_database_at(home() + "/empty.db");
  EXPECT_FALSE(count_all_inferences(db).has_value());
  EXPECT_FALSE(delete_all_meta(db).has_value());
}

}  // namespace
}  // namespace kelvo::store
