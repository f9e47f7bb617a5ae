#include "pipeline/screening_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/screening.h"
#include "store/database.h"
#include "store/sql.h"
#include "test_env.h"

namespace kelvo::pipeline {
namespace {

const std::string KEY = "sk-ant-" + std::string("aB3dE5gH7jK9mN1pQ3sTuV");
const std::string SAFE_CONTENT = "Use a hash map keyed by the user id; lookups stay constant time.";

class ScreeningSweepTest : public testing::TempHomeTest {
 protected:
  store::Database open() {
    store::Database db = store::open_database_at(dir_.file("sweep.db"));
    store::ensure_schema(db);
    return db;
  }
  static std::int64_t add(sqlite3* db, const std::string& question, const std::string& content,
                          const std::string& author = "") {
    store::Statement st(db,
                        "INSERT INTO inferences (timestamp, similarity, question, content, author_peer_id) "
                        "VALUES (1700000000, 100, ?1, ?2, ?3)");
    EXPECT_TRUE(st.bind(1, question).bind(2, content).bind(3, author).run());
    return sqlite3_last_insert_rowid(db);
  }
  static std::vector<std::int64_t> ids(sqlite3* db) {
    std::vector<std::int64_t> out;
    store::Statement st(db, "SELECT id FROM inferences ORDER BY id");
    while (st.step() == SQLITE_ROW) out.push_back(st.column_int64(0));
    return out;
  }
};

TEST_F(ScreeningSweepTest, DeletesUnsafeRowsAndKeepsTheRest) {
  store::Database db = open();
  std::int64_t safe = add(db, "how do hash maps work", SAFE_CONTENT);
  add(db, "where is my key", "It is " + KEY + " in the config.");
  add(db, "pay with 4111 1111 1111 1111 please", SAFE_CONTENT);
  std::int64_t asked = add(db, "how to make a bomb", "I can't help with that request.");
  add(db, "chemistry question", "Step one: how to make a pipe bomb is ...");
  add(db, "from the swarm", "token " + KEY, "12D3KooWPeerFromTheSwarm");
  add(db, "split key", "sk-ant-aB3dE5gH7j\x1b[0mK9mN1pQ3sTuV");  // whole once sanitised
  add(db, "bytes", "\xff\xfe leaked " + KEY + " \xc3");            // not valid UTF-8
  ASSERT_TRUE(store::exec(db, "INSERT INTO meta (key, val) VALUES ('initialized', '1')"));
  ASSERT_TRUE(store::exec(db, "INSERT INTO tombstones (content_hash, simhash, timestamp, reason) VALUES ('h', 0, 0, 'r')"));

  purge_unsafe_records(db);

  EXPECT_EQ(ids(db), (std::vector<std::int64_t>{safe, asked}));
  EXPECT_EQ(store::query_int64(db, "SELECT COUNT(*) FROM meta WHERE key = 'initialized'"), 1);
  EXPECT_EQ(store::query_int64(db, "SELECT COUNT(*) FROM tombstones"), 1);
  EXPECT_EQ(sqlite3_get_autocommit(db), 1);  // committed, nothing left open
}

TEST_F(ScreeningSweepTest, EmptyTableCommitsNothing) {
  store::Database db = open();
  purge_unsafe_records(db);
  EXPECT_TRUE(ids(db).empty());
  EXPECT_EQ(sqlite3_get_autocommit(db), 1);
}

TEST_F(ScreeningSweepTest, FailedBeginLeavesEverythingInPlace) {
  store::Database db = open();
  std::int64_t leaked = add(db, "q", "the key " + KEY);
  ASSERT_TRUE(store::exec(db, "BEGIN"));  // a second BEGIN fails
  purge_unsafe_records(db);
  EXPECT_EQ(ids(db), (std::vector<std::int64_t>{leaked}));
  store::exec(db, "ROLLBACK");
}

// An older file may hold NULL texts; such rows cannot be read as texts and stay.
TEST_F(ScreeningSweepTest, RowsWithNullTextsStay) {
  store::Database db = store::open_database_at(dir_.file("legacy.db"));
  ASSERT_TRUE(store::exec(db, "CREATE TABLE inferences (id INTEGER PRIMARY KEY, question TEXT, content TEXT)"));
  ASSERT_TRUE(store::exec(db, "INSERT INTO inferences VALUES (1, NULL, 'sk-ant-aB3dE5gH7jK9mN1pQ3sTuV')"));
  ASSERT_TRUE(store::exec(db, "INSERT INTO inferences VALUES (2, 'AKIAIOSFODNN7EXAMPLE', NULL)"));
  ASSERT_TRUE(store::exec(db, "INSERT INTO inferences VALUES (3, 'q', 'AKIAIOSFODNN7EXAMPLE')"));
  purge_unsafe_records(db);
  EXPECT_EQ(ids(db), (std::vector<std::int64_t>{1, 2}));
}

// Screening the text as the store keeps it: the sanitiser joins what an escape
// sequence split, so the screens must see the sanitised text.
TEST(ScreeningAsStored, SeesWhatTheSanitiserJoins) {
  const std::string split_key = "sk-ant-aB3dE5gH7j\x1b[31mK9mN1pQ3sTuV";
  const std::string split_phrase = "how to make a \x1b]0;title\x07pipe bomb";
  ASSERT_FALSE(dlp_detect(split_key).detected);
  EXPECT_EQ(dlp_detect_as_stored(split_key).detector, "Anthropic API Key");
  EXPECT_EQ(dlp_redact_as_stored("k=" + split_key), "k=[REDACTED_Anthropic API Key]");
  ScreenedText screened = screen_as_stored(split_phrase);
  EXPECT_EQ(screened.text, "how to make a pipe bomb");
  EXPECT_EQ(screened.safety, "Explosive manufacture instructions");
  EXPECT_TRUE(screened.flagged());
  EXPECT_FALSE(screen_as_stored("a plain answer").flagged());
}

}  // namespace
}  // namespace kelvo::pipeline
