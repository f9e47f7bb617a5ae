/*
 * Exercises the record store against a real store under a temporary home. It covers the insert
 * gates, sanitising, the expected-hash and duplicate rules (including sixteen racing writers),
 * tombstones and bans, locality from the query profile, failed-write reporting and the long busy
 * wait. It also checks the row reader's type rules, the memory page against a plain SQL listing,
 * the live count and local_record_time across zones. The fixture pins TZ to UTC so stored instants
 * become fixed calendar times, and tzset makes the C library reread TZ after each change.
 */
#include "store/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <time.h>

#include <limits>
#include <thread>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/profile.h"
#include "store/test_rows.h"
#include "store/tombstones.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

using test::count;

class RecordsTest : public kelvo::testing::TempHomeTest {
 protected:
  RecordsTest() {
    env_.set("TZ", "UTC");
    ::tzset();
  }
  ~RecordsTest() override { ::tzset(); }
};

const std::string Q = "How do I enable WAL mode?";
const std::string C = "Run PRAGMA journal_mode = WAL; it persists in the file.";

// Stores an own answer: no expected hash, not swarm and an empty author, so only the length and
// tombstone gates can refuse it.
std::optional<InferenceRecord> own(const std::string& q, const std::string& c,
                                   const util::Clock& clock = util::system_clock()) {
  return insert_inference(*kelvo::testing::home_store(), q, c, simhash64(q), "OpenAI", "gpt-4o", std::nullopt, false, false, "", clock);
}

TEST_F(RecordsTest, LengthGatesCountTrimmedBytes) {
  const std::string two_byte = "\xC3\xA9";  // é
  struct Case {
    const char* what;
    std::string question, content;
    bool stored;
  } cases[] = {
      {"nine letters in blanks", Q, "   abcdefghi   ", false},
      {"ten letters", Q, "abcdefghij", true},
      {"four two-byte letters", Q, two_byte + two_byte + two_byte + two_byte, false},
      {"five two-byte letters", Q, two_byte + two_byte + two_byte + two_byte + two_byte, true},
      {"two-letter question", "ab", C, false},
      {"three letters in line breaks", "\nabc\r\n", C, true},
      {"escapes around a short word", Q, "\x1b[31m\x1b[1m\x1b]0;a long window title here\x07word\x1b[0m", false},
      {"ideographic spaces trimmed", Q, "\u3000\u3000abcdefghi\u3000", false},
  };
  // "   abcdefghi   " trims to 9 bytes, below 10. Four 'é' are 8 bytes and five are 10.
  // "\nabc\r\n" trims to 3, the question minimum. Trimming the 3-byte U+3000 spaces leaves 9
  // bytes. The escape case is refused, so sanitising must leave fewer than 10 bytes of it.
  for (const Case& c : cases) {
    EXPECT_EQ(own(c.question, c.content).has_value(), c.stored) << c.what;
  }
  // Three cases are stored: ten letters, five two-byte letters, and three letters in line breaks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), 3);
}

TEST_F(RecordsTest, StoredTextsAreSanitisedButNotTrimmed) {
  // Control bytes and escape sequences are removed, while leading and trailing white space stays.
  // 1'700'000'059 is 22:14:19 UTC on 2023-11-14, and the seconds are dropped.
  auto r = insert_inference(*kelvo::testing::home_store(), "  What is\x07 WAL?\n", "\tWAL is a \x1b[1mjournal\x1b[0m mode.  ", 5, "Open\x01" "AI",
                            "gpt\x1b[2m-4o", std::nullopt, false, true, "", util::FixedClock(1'700'000'059));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->question, "  What is WAL?\n");
  EXPECT_EQ(r->content, "\tWAL is a journal mode.  ");
  EXPECT_EQ(r->provider, "OpenAI");
  EXPECT_EQ(r->model, "gpt-4o");
  EXPECT_EQ(r->content_hash, compute_content_hash(r->question, r->content, r->provider, r->model));
  EXPECT_EQ(r->similarity, 100.0f);
  EXPECT_TRUE(r->is_truncated);
  EXPECT_TRUE(r->publish_candidate);
  EXPECT_EQ(r->time, (RecordTime{2023, 11, 14, 22, 14}));

  const auto page = load_memory_page(*kelvo::testing::home_store(), 0, 10, 1);
  ASSERT_EQ(page.size(), 1u);
  // Reading the row back through the time-ordered page gives a record equal to the one the insert
  // returned.
  EXPECT_EQ(page[0], *r);
  Database db = open_store(*kelvo::testing::home_store());
  EXPECT_EQ(count(db, "SELECT timestamp FROM inferences"), 1'700'000'059);
  // "|null" means the author is stored as an empty string, since a NULL author would make the
  // whole concatenation NULL, and published_at stays NULL.
  EXPECT_EQ(test::text_of(db, "SELECT author_peer_id || '|' || typeof(published_at) FROM inferences"), "|null");
}

TEST_F(RecordsTest, ExpectedHashAndDuplicates) {
  const std::string h = compute_content_hash(Q, C, "OpenAI", "gpt-4o");
  std::string upper = h;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto swarm = [&](std::optional<std::string_view> expected) {
    return insert_inference(*kelvo::testing::home_store(), Q, C, 9, "OpenAI", "gpt-4o", expected, true, false, "12D3KooWPeer");
  };
  // An empty expected hash is refused, and so is the uppercase form, because the hash comparison
  // is exact.
  EXPECT_FALSE(swarm(std::string_view()));
  EXPECT_FALSE(swarm(std::string_view(upper)));
  auto first = swarm(std::string_view(h));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->publish_candidate);
  // The same swarm record a second time fails the duplicate test.
  EXPECT_FALSE(swarm(std::string_view(h)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), 1);
  EXPECT_EQ(test::text_of(open_store(*kelvo::testing::home_store()), "SELECT author_peer_id FROM inferences"), "12D3KooWPeer");

  // Own answers have no duplicate test.
  EXPECT_TRUE(own(Q, C));
  EXPECT_TRUE(own(Q, C));
  // The count is one swarm row plus the two own rows, which skip the duplicate test.
  EXPECT_EQ(count("SELECT COUNT(*) FROM inferences WHERE content_hash = '" + h + "'"), 3);
}

TEST_F(RecordsTest, TheSameSwarmRecordFromManyWritersIsStoredOnce) {
  const std::string h = compute_content_hash(Q, C, "OpenAI", "gpt-4o");
  { Database db = open_store(*kelvo::testing::home_store()); }  // create the file before the race
  std::vector<std::thread> writers;
  // BEGIN IMMEDIATE serialises the sixteen writers, so only the first passes the duplicate test.
  for (int i = 0; i < 16; ++i)
    writers.emplace_back([&] { insert_inference(*kelvo::testing::home_store(), Q, C, 9, "OpenAI", "gpt-4o", std::string_view(h), true, false, ""); });
  for (auto& t : writers) t.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), 1);
}

TEST_F(RecordsTest, TombstonesAndBansRefuse) {
  const std::string h = compute_content_hash(Q, C, "OpenAI", "gpt-4o");
  add_tombstone(*kelvo::testing::home_store(), h, 1, "gone");
  EXPECT_FALSE(own(Q, C));
  // A tombstone refuses a swarm record even when its expected hash matches.
  EXPECT_FALSE(insert_inference(*kelvo::testing::home_store(), Q, C, 1, "OpenAI", "gpt-4o", std::string_view(h), true, false, ""));

  const std::string other = "A different answer from a banned peer.";
  {
    Database db = open_store(*kelvo::testing::home_store());
    exec(db, "INSERT INTO banned_peers (peer_id, reason, banned_at) VALUES ('12D3KooWBad', '', 1)");
  }
  // The ban test runs only for a named author, so the same answer with an empty author is stored
  // on the next line.
  EXPECT_FALSE(insert_inference(*kelvo::testing::home_store(), Q, other, 1, "OpenAI", "gpt-4o", std::nullopt, true, false, "12D3KooWBad"));
  EXPECT_TRUE(insert_inference(*kelvo::testing::home_store(), Q, other, 1, "OpenAI", "gpt-4o", std::nullopt, true, false, ""));
}

TEST_F(RecordsTest, LocalityFromTheProfile) {
  const std::uint64_t fp = simhash64(Q);
  EXPECT_EQ(own(Q, C)->locality, 0.0f);  // empty profile; recording below refreshes this row
  // fp ^ 0x3 differs from the question's simhash in two of its 64 bits.
  record_query_profile(*kelvo::testing::home_store(), fp ^ 0x3, util::FixedClock(10));
  struct Case {
    std::uint64_t fp;
    float want;
  } cases[] = {{fp, 96.875f}, {0, 0.0f}, {fp ^ 0x3, 100.0f}};
  for (const Case& c : cases) {
    auto r = insert_inference(*kelvo::testing::home_store(), Q, C, c.fp, "OpenAI", "gpt-4o", std::nullopt, false, false, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->locality, c.want) << c.fp;
  }
  Database db = open_store(*kelvo::testing::home_store());
  // The first row was stored as 0 before the profile existed, but it reads 96.875 through
  // LOCALITY_OF_ROW.
  EXPECT_EQ(test::text_of(db, "SELECT group_concat(locality, ',') FROM (SELECT " + std::string(LOCALITY_OF_ROW) +
                                  " AS locality FROM inferences ORDER BY id)"),
            "96.875,96.875,0.0,100.0");
}

TEST_F(RecordsTest, FailedInsertIsReported) {
  {
    Database db = open_store(*kelvo::testing::home_store());
    // The trigger aborts every insert with its own text, which becomes SQLite's error message.
    exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON inferences BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(own(Q, C));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Kelvo DB] inference insert failed: disk is full \xE2\x80\x94 record dropped\n");
  // The caller can tell a failed write from a refusal.
  ::testing::internal::CaptureStderr();
  const auto failed = store_inference(*kelvo::testing::home_store(), Q, C, simhash64(Q), "OpenAI", "gpt-4o", std::nullopt, false, false, "");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().refused);
  EXPECT_EQ(failed.error().message, "disk is full");
  // "short" is 5 bytes, below the content minimum, so a gate refuses it before the trigger can
  // fire.
  const auto refused = store_inference(*kelvo::testing::home_store(), Q, "short", simhash64(Q), "OpenAI", "gpt-4o", std::nullopt, false, false, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().refused);
}

TEST_F(RecordsTest, StoringOutwaitsAWriterLongerThanTheBusyTimeout) {
  { Database db = open_store(*kelvo::testing::home_store()); }
  std::atomic<bool> locked{false};
  std::thread writer([&] {
    Database db = open_store(*kelvo::testing::home_store());
    exec(db, "BEGIN IMMEDIATE");
    locked = true;
    // The lock is held 700 ms past BUSY_TIMEOUT_MS. The insert still succeeds because its own wait
    // is INSERT_BUSY_TIMEOUT_MS.
    std::this_thread::sleep_for(std::chrono::milliseconds(BUSY_TIMEOUT_MS + 700));
    exec(db, "COMMIT");
  });
  while (!locked) std::this_thread::yield();
  EXPECT_TRUE(own(Q, C));
  writer.join();
}

TEST_F(RecordsTest, RowReaderTypeRules) {
  // Each case writes one row with one column replaced by a raw SQL value.
  struct Case {
    const char* column;
    const char* value;
    bool kept;
    std::string InferenceRecord::*text = nullptr;
    std::string want_text;
  } cases[] = {
      {"provider", "x'4142'", true, &InferenceRecord::provider, "OpenAI"},
      {"model", "x''", true, &InferenceRecord::model, "gpt-4o"},
      {"content_hash", "x'41'", true, &InferenceRecord::content_hash, ""},
      {"question", "x'616263'", false},
      {"content", "CAST(x'61ff62636465666768696a' AS TEXT)", false},
      {"timestamp", "1.5", false},
      {"similarity", "'high'", false},
      {"similarity", "99", true},
      {"simhash", "'abc'", true},
      {"locality", "'near'", true},
      {"is_swarm", "'yes'", true},
  };
  // Each case starts from an empty table and a row with a non-default simhash, swarm flag and
  // locality, so any fallback shows as a change. Blobs (x'…') are not text, and the cast case is
  // text that is not valid UTF-8.
  for (const Case& c : cases) {
    Database db = open_store(*kelvo::testing::home_store());
    exec(db, "DELETE FROM inferences");
    test::Row r;
    r.simhash = 77;
    r.is_swarm = true;
    r.locality = 40;
    const std::int64_t id = test::insert_row(db, r);
    const std::string sql = std::string("UPDATE inferences SET ") + c.column + " = " + c.value + " WHERE id = " +
                            std::to_string(id);
    ASSERT_TRUE(exec(db, sql.c_str())) << sql;
    // The row is read back through load_memory_page in time order, the same path the listing uses.
    const auto page = load_memory_page(*kelvo::testing::home_store(), 0, 10, 1);
    ASSERT_EQ(page.size(), c.kept ? 1u : 0u) << c.column << " = " << c.value;
    if (!c.kept) continue;
    const InferenceRecord& got = page[0];
    if (c.text) {
      EXPECT_EQ(got.*c.text, c.want_text) << c.column;
    }
    if (std::string_view(c.column) == "similarity") {
      EXPECT_EQ(got.similarity, 99.0f);
    }
    if (std::string_view(c.column) == "simhash") {
      EXPECT_EQ(got.simhash, 0u);
    }
    if (std::string_view(c.column) == "locality") {
      EXPECT_EQ(got.locality, 0.0f);
    }
    if (std::string_view(c.column) == "is_swarm") {
      EXPECT_FALSE(got.is_swarm);
      EXPECT_FALSE(got.publish_candidate);
    }
  }
}

TEST_F(RecordsTest, MemoryPageOrderAndWindow) {
  Database db = open_store(*kelvo::testing::home_store());
  test::Row old_local, new_far, tie_a, tie_b, gone;
  old_local.timestamp = 1000;
  old_local.locality = 90;
  new_far.timestamp = 1000 + 7 * 86400;
  new_far.locality = 10;
  new_far.content = "The newer answer, far from the profile.";
  tie_a.timestamp = tie_b.timestamp = 500;
  tie_a.content = "First of two rows that tie on every key.";
  tie_b.content = "Second of two rows that tie on every key.";
  gone.content = "A tombstoned answer is never listed.";
  gone.timestamp = 99'999'999;
  test::insert_row(db, old_local);
  test::insert_row(db, new_far);
  test::insert_row(db, tie_a);
  test::insert_row(db, tie_b);
  test::insert_row(db, gone);
  exec(db, ("INSERT INTO tombstones VALUES ('" + test::hash_of(gone) + "', 0, 1, '')").c_str());

  auto contents = [](const std::vector<InferenceRecord>& page) {
    std::vector<std::string> out;
    for (const auto& r : page) out.push_back(r.content);
    return out;
  };
  // Stored localities 90 and 10 rank first in mode 0. The tie rows share every key, so id DESC
  // puts tie_b, inserted later, before tie_a. gone has the newest time but is tombstoned.
  const std::vector<std::string> by_locality = {old_local.content, new_far.content, tie_b.content, tie_a.content};
  const std::vector<std::string> by_time = {new_far.content, old_local.content, tie_b.content, tie_a.content};
  EXPECT_EQ(contents(load_memory_page(*kelvo::testing::home_store(), 0, 150, 0)), by_locality);
  EXPECT_EQ(contents(load_memory_page(*kelvo::testing::home_store(), 0, 150, 1)), by_time);
  // Any non-zero mode lists by time, so mode 2 matches mode 1.
  EXPECT_EQ(contents(load_memory_page(*kelvo::testing::home_store(), 0, 150, 2)), by_time);
  // In time order, offset 2 skips new_far and old_local, so the page holds tie_b.
  EXPECT_EQ(contents(load_memory_page(*kelvo::testing::home_store(), 2, 1, 1)), std::vector<std::string>{tie_b.content});
  EXPECT_TRUE(load_memory_page(*kelvo::testing::home_store(), 4, 150, 1).empty());
  // The unsigned maximum limit is clamped and still yields all four live rows.
  EXPECT_EQ(load_memory_page(*kelvo::testing::home_store(), 0, std::numeric_limits<std::uint64_t>::max(), 1).size(), 4u);
}

// The page query against a plain reading of the listing (every live row sorted by its
// current locality or time, row id last), on a store with ties on every key, rows with
// and without a recomputed locality and tombstoned rows, in each combination the page
// query treats apart.
TEST_F(RecordsTest, MemoryPageMatchesPlainListing) {
  Database db = open_store(*kelvo::testing::home_store());
  constexpr int ROWS = 60;
  for (int i = 0; i < ROWS; ++i) {
    test::Row r;
    r.content = "Answer number " + std::to_string(i) + " of the listing.";
    r.timestamp = 1000 + i % 7;       // many rows share a time
    r.locality = (i % 4) * 12.5;      // and a stored locality
    // Row 5 has an empty hash, so no tombstone can hide it, not even the empty-hash one added
    // later.
    r.content_hash = i == 5 ? "" : "*";
    test::insert_row(db, r);
  }
  const auto listing = [&](std::uint8_t mode) {
    const std::string key = mode == 0 ? std::string(LOCALITY_OF_ROW) + " DESC, " : "";
    std::vector<std::string> out;
    Statement st(db, "SELECT content FROM inferences WHERE NOT EXISTS (SELECT 1 FROM tombstones WHERE "
                     "tombstones.content_hash = inferences.content_hash AND inferences.content_hash != '') ORDER BY " +
                         key + "timestamp DESC, id DESC");
    while (st.step() == SQLITE_ROW) out.push_back(st.column_text(0));
    return out;
  };
  const struct {
    const char* name;
    const char* setup;
  } stages[] = {
      {"stored localities only", ""},
      // 8 bits = 12.5: a recomputed row ties with stored ones; rows 20.. keep theirs.
      {"some recomputed", "INSERT INTO localities SELECT id, (id * 3) % 9 FROM inferences WHERE id < 20"},
      {"tombstones too", "INSERT INTO tombstones SELECT content_hash, 0, 1, '' FROM inferences WHERE id % 9 = 0"},
      {"an empty-hash tombstone lists its rows", "INSERT INTO tombstones VALUES ('', 0, 1, '')"},
      {"tombstones without recomputed rows", "DELETE FROM localities"},
  };
  // The stages are cumulative: each setup runs on the store the previous stages left behind.
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    exec(db, stage.setup);
    for (std::uint8_t mode : {0, 1}) {
      const auto want = listing(mode);
      // Offsets 60 and 200 lie at or past the end, where the page must be empty. The expected
      // slice is clamped the same way.
      for (std::uint64_t offset : {0u, 1u, 13u, 40u, 59u, 60u, 200u}) {
        for (std::uint64_t limit : {1u, 7u, 150u}) {
          std::vector<std::string> got;
          for (const auto& r : load_memory_page(*kelvo::testing::home_store(), offset, limit, mode)) got.push_back(r.content);
          const auto from = std::min<std::size_t>(offset, want.size());
          const auto to = std::min<std::size_t>(from + limit, want.size());
          EXPECT_EQ(got, std::vector<std::string>(want.begin() + from, want.begin() + to))
              << "mode " << int(mode) << " offset " << offset << " limit " << limit;
        }
      }
    }
  }
}

TEST_F(RecordsTest, LiveCountSkipsTombstonedRows) {
  Database db = open_store(*kelvo::testing::home_store());
  test::Row a, b, unreadable;
  b.content = "Another answer, tombstoned.";
  unreadable.content = "not \xff text, so the hash stays empty";
  unreadable.content_hash = "";
  test::insert_row(db, a);
  test::insert_row(db, b);
  test::insert_row(db, unreadable);
  exec(db, ("INSERT INTO tombstones VALUES ('" + test::hash_of(b) + "', 0, 1, '')").c_str());
  exec(db, "INSERT INTO tombstones VALUES ('', 0, 1, '')");  // never matches an empty hash
  // a counts and b is hidden, while unreadable has an empty hash that neither tombstone matches,
  // giving 2.
  EXPECT_EQ(count_live_inferences(*kelvo::testing::home_store()), 2u);
}

TEST_F(RecordsTest, LocalRecordTime) {
  struct Case {
    const char* tz;
    std::int64_t when;
    RecordTime want;
  } cases[] = {
      {"UTC", 0, {1970, 1, 1, 0, 0}},
      {"UTC", 1'700'000'059, {2023, 11, 14, 22, 14}},
      {"UTC", -1, {1969, 12, 31, 23, 59}},
      {"UTC", std::numeric_limits<std::int64_t>::max(), {1970, 1, 1, 0, 0}},
      {"UTC", std::numeric_limits<std::int64_t>::min(), {1970, 1, 1, 0, 0}},
      {"UTC", 2'000'000'000'000LL, {}},  // year 65,347 still fits
      {"UTC", 2'100'000'000'000LL, {1970, 1, 1, 0, 0}},  // beyond the 16-bit year
      {"IST-5:30", 0, {1970, 1, 1, 5, 30}},
      {"EST+5", 0, {1969, 12, 31, 19, 0}},
      {"IST-5:30", std::numeric_limits<std::int64_t>::max(), {1970, 1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    env_.set("TZ", c.tz);
    ::tzset();
    const RecordTime got = local_record_time(c.when);
    // Only the year is compared for this case.
    if (c.when == 2'000'000'000'000LL) {
      EXPECT_EQ(got.year, 65'347) << c.when;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.tz << " " << c.when;
  }
}

}  // namespace
}  // namespace kelvo::store
