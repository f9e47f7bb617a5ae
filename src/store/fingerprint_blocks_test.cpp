// The fingerprint blocks against the answers table after every kind of write, by this
// program, by a connection that never ran the schema routine (another process, an
// older build) and after a tool took the triggers away; and the lookup, which reads
// them, against the plain scan.
#include "store/fingerprint_blocks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "ask/answers.h"
#include "l1_lookup/literal.h"
#include "store/backup.h"
#include "store/database.h"
#include "store/lookup.h"
#include "store/profile.h"
#include "store/test_rows.h"
#include "store/ui_ops.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

using test::insert_row;
using test::Row;

// A connection of its own, without the schema routine: what another process sees.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) { sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr); }
  ~Raw() { sqlite3_close_v2(db); }
  void run(const std::string& sql) const { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db); }
};

using Pairs = std::vector<std::pair<std::int64_t, std::uint64_t>>;

// What the blocks must hold: every row, a stored value that is not an integer as 0.
Pairs table_fingerprints(sqlite3* db) {
  Pairs out;
  Statement st(db, "SELECT id, CASE WHEN typeof(simhash) = 'integer' THEN simhash ELSE 0 END FROM inferences ORDER BY id");
  while (st.step() == SQLITE_ROW) out.emplace_back(st.column_int64(0), static_cast<std::uint64_t>(st.column_int64(1)));
  return out;
}

class FingerprintBlocksTest : public kelvo::testing::TempHomeTest {
 protected:
  std::mt19937_64 rng{7};
  std::vector<std::string> questions;

  // Rows enough for three blocks, some with a peer's fingerprint for another text.
  void fill(int rows) {
    Database db = open_store(*kelvo::testing::home_store());
    ASSERT_TRUE(exec(db, "BEGIN"));
    for (int i = 0; i < rows; ++i) {
      Row r;
      r.question = bench::make_question(rng);
      r.content = bench::make_content(rng, 300);
      r.timestamp = 1'700'000'000 + i;
      if (i % 50 == 3) r.simhash = static_cast<std::int64_t>(rng());
      insert_row(db, r);
      if (i % 97 == 0) questions.push_back(r.question);
    }
    ASSERT_TRUE(exec(db, "COMMIT"));
  }

  // The blocks equal the table, hold no empty block, and the lookup agrees with the scan.
  void expect_true(const std::string& name) {
    Database db = open_store(*kelvo::testing::home_store());
    ASSERT_TRUE(fingerprint_blocks_ready(db)) << name;
    const auto blocks = read_fingerprint_blocks(db);
    ASSERT_TRUE(blocks) << name;
    EXPECT_EQ(*blocks, table_fingerprints(db)) << name;
    EXPECT_EQ(test::count(db, "SELECT count(*) FROM fingerprint_blocks WHERE trim(slots) = ''"), 0) << name;
    for (const std::string& q : questions) {
      const auto fast = find_cached_answer(*kelvo::testing::home_store(), q, std::nullopt, 85.0f);
      const auto fair = bench::fair_find_cached_answer(*kelvo::testing::home_store(), q, std::nullopt, 85.0f);
      ASSERT_EQ(fast.has_value(), fair.has_value()) << name << ": " << q;
      if (fast) {
        EXPECT_EQ(*fast, *fair) << name << ": " << q;
      }
    }
  }
};

TEST_F(FingerprintBlocksTest, EveryWritePathKeepsTheBlocksTrue) {
  const std::string path = kelvo::testing::home_store()->path();
  auto raw = [&](const std::string& sql) { Raw(path).run(sql); };
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"rows stored by the store", [&] {
         const std::string q = "How do I rotate the logs of a busy daemon?";
         const auto stored = insert_inference(*kelvo::testing::home_store(), q, bench::make_content(rng, 400), simhash64(q), "OpenAI", "gpt-4o",
                                              std::nullopt, false, false, "");
         ASSERT_TRUE(stored);
         questions.push_back("How do I rotate the logs of a busy daemon?");
       }},
      {"rows deleted here and there", [&] { raw("DELETE FROM inferences WHERE id % 7 = 2"); }},
      {"a whole block's rows deleted", [&] { raw("DELETE FROM inferences WHERE id >> 9 = (SELECT min(id) >> 9 FROM inferences)"); }},
      {"fingerprints rewritten, to a text and a real",
       [&] {
         raw("UPDATE inferences SET simhash = (simhash | 1) - (simhash & 1) WHERE id % 5 = 0");
         raw("UPDATE inferences SET simhash = 'x' WHERE id % 11 = 0");
         raw("UPDATE inferences SET simhash = 2.5 WHERE id % 13 = 0");
       }},
      {"the same value written again", [&] { raw("UPDATE inferences SET simhash = simhash, locality = 3"); }},
      {"rows given other ids, near and far",
       [&] {
         raw("UPDATE inferences SET id = id + 1000000 WHERE id % 9 = 4");
         raw("UPDATE inferences SET id = id + 1 WHERE id = (SELECT max(id) FROM inferences)");
       }},
      {"an id replaced", [&] {
         raw("INSERT OR REPLACE INTO inferences (id, timestamp, similarity, question, content, simhash) "
             "SELECT id, 1, 50, 'Which seeds sprout fastest in cold soil?', 'new', 77 FROM inferences "
             "ORDER BY id LIMIT 1 OFFSET 3");
       }},
      {"negative and very large ids", [&] {
         raw("INSERT INTO inferences (id, timestamp, similarity, question, content, simhash) VALUES "
             "(-1, 1, 50, 'q one', 'a', -5), (-513, 1, 50, 'q two', 'a', 9), (4611686018427387904, 1, 50, 'q three', 'a', 1)");
       }},
      {"an answer deleted from the terminal", [&] {
         AnswerDeletion what;
         what.content_hash = test::text_of(Database(open_store(*kelvo::testing::home_store())), "SELECT content_hash FROM inferences LIMIT 1 OFFSET 9");
         ASSERT_TRUE(delete_answer(*kelvo::testing::home_store(), what));
       }},
      {"another connection stores rows", [&] {
         Raw other(path);
         other.run("BEGIN");
         for (int i = 0; i < 600; ++i)
           other.run("INSERT INTO inferences (timestamp, similarity, question, content, simhash) VALUES (1, 90, "
                     "'How do I tune the page cache of store " + std::to_string(i) + "?', 'a', " + std::to_string(rng()) + ")");
         other.run("COMMIT");
       }},
      {"the triggers taken away by a tool, rows changed, the store opened again",
       [&] {
         Raw other(path);
         for (const char* t : {"insert", "update", "move", "delete"})
           other.run(std::string("DROP TRIGGER fingerprint_blocks_on_") + t);
         other.run("DELETE FROM inferences WHERE id % 3 = 0");
         other.run("INSERT INTO inferences (timestamp, similarity, question, content, simhash) VALUES (1, 90, 'q', 'a', 12345)");
       }},
      {"the blocks table dropped by a tool", [&] { raw("DROP TABLE fingerprint_blocks"); }},
      {"every answer purged", [&] { ASSERT_TRUE(purge_answers(*kelvo::testing::home_store(), false)); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(purge_answers(*kelvo::testing::home_store(), false));
    questions.clear();
    fill(1'100);
    c.write();
    expect_true(c.name);
  }
}

TEST_F(FingerprintBlocksTest, RestoreAndTrimKeepTheBlocksTrue) {
  fill(1'200);
  const std::string snapshots = home() + "/snapshots";
  std::filesystem::create_directories(snapshots);
  CopyProgress p;
  const auto snap = backup_store(*kelvo::testing::home_store(), snapshots, p);
  ASSERT_TRUE(snap) << snap.error();
  // A snapshot from a build without the blocks, and one whose blocks are stale.
  for (const bool drop : {true, false}) {
    {
      Raw old(snap->path);
      for (const char* t : {"insert", "update", "move", "delete"})
        old.run(std::string("DROP TRIGGER IF EXISTS fingerprint_blocks_on_") + t);
      old.run("DELETE FROM inferences WHERE id % 4 = 1");
      if (drop) old.run("DROP TABLE fingerprint_blocks");
    }
    fill(50);
    const auto out = restore_store(*kelvo::testing::home_store(), snap->path, p);
    ASSERT_TRUE(out) << out.error();
    expect_true(drop ? "restored from a build without blocks" : "restored with stale blocks");
  }
  // The quota's trim: answers of 10 kB until the file passes the smallest quota.
  {
    Database db = open_store(*kelvo::testing::home_store());
    ASSERT_TRUE(exec(db, "BEGIN"));
    for (int i = 0; i < 1'300; ++i) {
      Row r;
      r.question = bench::make_question(rng);
      r.content = bench::make_content(rng, 10'000);
      r.timestamp = 1'600'000'000 + i;
      insert_row(db, r);
    }
    ASSERT_TRUE(exec(db, "COMMIT"));
  }
  const auto before = test::count("SELECT count(*) FROM inferences");
  enforce_storage_quota(*kelvo::testing::home_store(), 0, false);
  ASSERT_LT(test::count("SELECT count(*) FROM inferences"), before);
  expect_true("trimmed to the quota");
}

// A file whose triggers an older build wrote (the same slots, longer texts) gets this
// build's at its next full check, and the blocks stay what the answers say.
TEST_F(FingerprintBlocksTest, OlderTriggersAreReplacedAndTheBlocksKept) {
  fill(700);
  const std::string path = kelvo::testing::home_store()->path();
  const std::string slot =
      "(SELECT char(64+(s>>60&15),64+(s>>54&63),64+(s>>48&63),64+(s>>42&63),64+(s>>36&63),64+(s>>30&63),"
      "64+(s>>24&63),64+(s>>18&63),64+(s>>12&63),64+(s>>6&63),64+(s&63))FROM(SELECT new.simhash*(typeof(new.simhash)"
      "='integer')AS s))";
  const std::string fill_old =
      "INSERT INTO fingerprint_blocks VALUES(new.id>>9,printf('%*s%s%*s',(new.id&511)*11,''," + slot +
      ",5621-(new.id&511)*11,''))ON CONFLICT(block)DO UPDATE SET slots=substr(slots,1,(new.id&511)*11)||"
      "substr(excluded.slots,(new.id&511)*11+1,11)||substr(slots,(new.id&511)*11+12);";
  {
    Raw old(path);
    old.run("BEGIN");
    old.run("DROP TRIGGER fingerprint_blocks_on_insert");
    old.run("DROP TRIGGER fingerprint_blocks_on_update");
    old.run("CREATE TRIGGER fingerprint_blocks_on_insert AFTER INSERT ON inferences BEGIN " + fill_old + "END");
    old.run("CREATE TRIGGER fingerprint_blocks_on_update AFTER UPDATE OF id,simhash ON inferences BEGIN " + fill_old + "END");
    old.run("COMMIT");
    // The older triggers at work: rows stored and rewritten, a new block begun.
    old.run("INSERT INTO inferences (timestamp, similarity, question, content, simhash) VALUES (1, 90, 'q', 'a', -77)");
    old.run("INSERT INTO inferences (id, timestamp, similarity, question, content, simhash) VALUES (5000, 1, 90, 'r', 'a', 3)");
    old.run("UPDATE inferences SET simhash = simhash + 1 WHERE id % 6 = 1");
  }
  {
    Database db = open_store(*kelvo::testing::home_store());
    EXPECT_TRUE(fingerprint_blocks_current(db));
    const std::string stored =
        test::text_of(db, "SELECT sql FROM sqlite_schema WHERE name = 'fingerprint_blocks_on_insert'");
    EXPECT_EQ(stored.find("64+("), std::string::npos) << stored;
  }
  {
    // The new triggers at work on the same file.
    Raw other(path);
    other.run("INSERT INTO inferences (timestamp, similarity, question, content, simhash) VALUES (1, 90, 's', 'a', 12345)");
    other.run("UPDATE inferences SET simhash = simhash - 1 WHERE id % 6 = 1");
  }
  expect_true("the older triggers replaced");
}

// A block that is not of the shape the triggers write is not trusted: the lookup
// scans the index instead and still finds the answer.
TEST_F(FingerprintBlocksTest, ABlockOfTheWrongShapeSendsTheLookupToTheIndex) {
  fill(700);
  const std::string q = questions.at(1);
  const auto want = bench::fair_find_cached_answer(*kelvo::testing::home_store(), q, std::nullopt, 85.0f);
  ASSERT_TRUE(want);
  const struct {
    const char* name;
    std::string slots;  // SQL for the first block's text
  } cases[] = {
      {"cut short", "substr(slots, 2)"},
      {"a character out of range", "substr(slots, 1, 11) || '!' || substr(slots, 13)"},
      {"a slot half empty", "substr(slots, 1, 11) || ' ' || substr(slots, 13)"},
      {"a blob", "CAST(slots AS BLOB)"},
  };
  for (const auto& c : cases) {
    Database db = open_store(*kelvo::testing::home_store());
    ASSERT_TRUE(exec(db, "SAVEPOINT wrong"));
    ASSERT_TRUE(exec(db, ("UPDATE fingerprint_blocks SET slots = " + c.slots + " WHERE block = 0").c_str()));
    EXPECT_FALSE(near_rows_from_blocks(db, simhash64(q), 9)) << c.name;
    ASSERT_TRUE(exec(db, "RELEASE wrong"));
    const auto got = find_cached_answer(*kelvo::testing::home_store(), q, std::nullopt, 85.0f);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, *want) << c.name;
    ASSERT_TRUE(exec(db, "DROP TABLE fingerprint_blocks"));
    Database reopened = open_store(*kelvo::testing::home_store());  // the schema routine builds them again
    EXPECT_TRUE(near_rows_from_blocks(reopened, simhash64(q), 9)) << c.name;
  }
}

// Slots hold every fingerprint exactly: the extremes and single bits, written by the
// triggers and by the schema routine's fill, which must agree byte for byte.
TEST_F(FingerprintBlocksTest, SlotsHoldEveryFingerprintExactly) {
  std::vector<std::uint64_t> values = {0, 1, ~0ULL, 1ULL << 63, 0x8000000000000001ULL, 0x0123456789abcdefULL};
  for (int b = 0; b < 64; b += 7) values.push_back(1ULL << b);
  Database db = open_store(*kelvo::testing::home_store());
  for (std::uint64_t v : values) {
    Row r;
    r.simhash = static_cast<std::int64_t>(v);
    if (v == 0) r.question = "!!!";  // no letters: a fingerprint of 0
    insert_row(db, r);
  }
  const std::string by_trigger = test::text_of(db, "SELECT group_concat(slots, '|') FROM fingerprint_blocks");
  ASSERT_TRUE(exec(db, "DROP TRIGGER fingerprint_blocks_on_insert"));
  Database again = open_store(*kelvo::testing::home_store());
  EXPECT_EQ(test::text_of(again, "SELECT group_concat(slots, '|') FROM fingerprint_blocks"), by_trigger);
  const auto blocks = read_fingerprint_blocks(again);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(*blocks, table_fingerprints(again));
  // Distances as the popcount gives them, and 0 reported apart.
  const auto near = near_rows_from_blocks(again, 0x0123456789abcdefULL, 64);
  ASSERT_TRUE(near);
  ASSERT_EQ(near->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ((*near)[i].distance, values[i] == 0 ? -1 : simhash_distance(values[i], 0x0123456789abcdefULL)) << values[i];
  }
}

}  // namespace
}  // namespace kelvo::store
