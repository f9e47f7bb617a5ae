#include "store/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <limits>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/providers.h"
#include "store/records.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/test_rows.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

using test::count;

class ProfileTest : public kelvo::testing::TempHomeTest {};

// The question has no letters, so the schema routine's backfill leaves fingerprint 0 alone.
std::int64_t add_row(sqlite3* db, std::uint64_t fp, double locality, std::int64_t timestamp = 1000,
                     std::size_t content_bytes = 40) {
  Statement st(db,
               "INSERT INTO inferences (timestamp, similarity, question, content, simhash, content_hash, locality) "
               "VALUES (?1, 100.0, '?!', ?2, ?3, 'h', ?4)");
  const std::string content(content_bytes, 'x');
  st.bind(1, timestamp).bind(2, std::string_view(content)).bind(3, static_cast<std::int64_t>(fp)).bind(4, locality);
  st.run();
  return sqlite3_last_insert_rowid(db);
}

using test::locality_at;

TEST_F(ProfileTest, RecordingKeepsTheHundredNewestFingerprints) {
  util::FixedClock clock(5000);
  record_query_profile(*kelvo::testing::home_store(), 0, clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profile"), 0);
  record_query_profile(*kelvo::testing::home_store(), 42, clock);
  clock.set(6000);
  record_query_profile(*kelvo::testing::home_store(), 42, clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profile"), 1);
  EXPECT_EQ(count("SELECT last_used FROM profile"), 6000);

  for (std::uint64_t i = 1; i <= 101; ++i) {
    clock.set(10'000 + static_cast<std::int64_t>(i));
    record_query_profile(*kelvo::testing::home_store(), 0x9000000000000000ULL + i, clock);  // high bit: stored negative
  }
  const auto fps = load_profile_simhashes(*kelvo::testing::home_store());
  ASSERT_EQ(fps.size(), 100u);
  EXPECT_EQ(fps.front(), 0x9000000000000000ULL + 101);  // newest first
  EXPECT_EQ(fps.back(), 0x9000000000000000ULL + 2);     // 42 and the first of the run are gone
}

// The trim runs only for a profile over its bound, which another writer (an older build,
// a tool) can leave however the question recorded now stands in it; and recording through
// a session whose earlier reads saw an older store still writes (no stale snapshot).
TEST_F(ProfileTest, RecordingTrimsAProfileLeftOverItsBound) {
  const struct {
    const char* name;
    int rows_before;          // fingerprints 1..n, last used at their number
    std::uint64_t recorded;   // then this one, at 1,000
    std::size_t rows_after;
    std::int64_t oldest_kept;  // the newest 99 of the others stay beside it
  } cases[] = {
      {"under the bound, a new fingerprint", 40, 77'777, 41, 1},
      {"at the bound, one already there", 100, 5, 100, 1},
      {"over the bound, one already there", 150, 5, 100, 52},
      {"over the bound, a new fingerprint", 150, 77'777, 100, 52},
  };
  for (const auto& c : cases) {
    const auto store = kelvo::testing::home_store();
    const auto session = store->session();
    (void)load_model_settings(session);  // the session's connection has read the store
    {
      Database other = open_database_at(store->path());
      ASSERT_TRUE(exec(other, "DELETE FROM profile")) << c.name;
      for (int i = 1; i <= c.rows_before; ++i)
        ASSERT_TRUE(exec(other, ("INSERT INTO profile VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ")").c_str()));
    }
    record_query_profile(session, c.recorded, util::FixedClock(1000));
    const auto fps = load_profile_simhashes(*store);
    ASSERT_EQ(fps.size(), c.rows_after) << c.name;
    EXPECT_EQ(fps.front(), c.recorded) << c.name;  // newest first
    EXPECT_EQ(count("SELECT min(last_used) FROM profile"), c.oldest_kept) << c.name;
  }
}

TEST_F(ProfileTest, LocalityAgainstTheProfile) {
  const std::uint64_t s = 0x0123456789abcdefULL;
  Database db = open_store(*kelvo::testing::home_store());
  const std::int64_t same = add_row(db, s, 0), one_bit = add_row(db, s ^ 1, 0), zero = add_row(db, 0, 55),
                     far = add_row(db, ~s, 0);
  exec(db, "INSERT INTO inferences (timestamp, similarity, question, content, simhash, content_hash, locality) "
           "VALUES (1, 100, 'q', 'c', 'not a number', 'h', 12)");
  const std::int64_t text_fp = sqlite3_last_insert_rowid(db);

  recompute_locality(*kelvo::testing::home_store());  // empty profile: nothing moves
  EXPECT_EQ(locality_at(db, zero), 55.0);
  EXPECT_EQ(locality_at(db, text_fp), 12.0);

  record_query_profile(*kelvo::testing::home_store(), s, util::FixedClock(100));
  struct Case {
    std::int64_t id;
    double want;
  } cases[] = {{same, 100.0}, {one_bit, 98.4375}, {zero, 0.0}, {far, 0.0}, {text_fp, 0.0}};
  for (const Case& c : cases) EXPECT_EQ(locality_at(db, c.id), c.want) << c.id;

  // A recorded 0 neither enters the profile nor refreshes stale values.
  test::set_stored_locality(db, same, 33);
  record_query_profile(*kelvo::testing::home_store(), 0, util::FixedClock(200));
  EXPECT_EQ(locality_at(db, same), 33.0);
  EXPECT_EQ(load_profile_simhashes(*kelvo::testing::home_store()).size(), 1u);
}

TEST_F(ProfileTest, RecomputeWritesOnlyChangedRows) {
  Database db = open_store(*kelvo::testing::home_store());
  test::count_locality_writes(db);
  const std::uint64_t s = 0xfeedULL;
  add_row(db, s, 0);
  add_row(db, s, 100.0);  // already right
  add_row(db, 0, 0);      // already right
  record_query_profile(*kelvo::testing::home_store(), s, util::FixedClock(1));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM writes"), 1);
  recompute_locality(*kelvo::testing::home_store());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM writes"), 1);
}

TEST_F(ProfileTest, QuotaBytes) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t gb, want;
  } cases[] = {
      {0, 10'000'000},
      {1, 1'000'000'000},
      {18'446'744'073, 18'446'744'073'000'000'000ULL},  // the largest that does not overflow
      {18'446'744'074, MAX},
      {MAX, MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(storage_quota_bytes(c.gb), c.want) << c.gb;
}

TEST_F(ProfileTest, PassShareArithmetic) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::uint64_t size, count, quota, want;
  } cases[] = {
      {"worked example", 1'500'000'000, 100'000, 1'000'000'000, 40'010},
      {"just over the minimum quota", 10'000'100, 1'000, 10'000'000, 110},
      {"keep covers every row", 10'000'001, 5'000, 1'000'000'000'000, 10},
      {"fewer rows than the margin", 20'000'000, 4, 10'000'000, 4},
      {"average below one byte", 5, 1'000, 10'000'000, 10},
      {"floor, not ceiling: keep 18.0 of 20", 10'000'000, 20, 10'000'000, 12},
      {"keep 12.6 floors to 12", 10'000'001, 14, 10'000'000, 12},
      {"huge quota", MAX, 3, MAX, 3},
      {"no rows", 50'000'000, 0, 10'000'000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(quota_pass_share(c.size, c.count, c.quota), c.want) << c.what;
}

TEST_F(ProfileTest, DiskSizeCountsTheFileAndItsLog) {
  const std::string db = home() + "/x.db";
  EXPECT_EQ(database_disk_size(db), 0u);
  kelvo::testing::write_text_file(db, std::string(100, 'a'));
  kelvo::testing::write_text_file(db + "-shm", std::string(7, 'a'));
  EXPECT_EQ(database_disk_size(db), 100u);
  kelvo::testing::write_text_file(db + "-wal", std::string(23, 'a'));
  EXPECT_EQ(database_disk_size(db), 123u);
}

// Scripted measurements and file operations, counting what the trim asks for.
struct Script {
  std::uint64_t file_size = 0;
  std::deque<std::uint64_t> in_use;
  bool vacuum_ok = true, checkpoint_ok = true;
  int vacuums = 0;
  QuotaHooks hooks() {
    return QuotaHooks{
        [this](sqlite3*) { return checkpoint_ok; },
        [this](sqlite3*) {
          ++vacuums;
          return vacuum_ok;
        },
        [this](const std::string&) { return file_size; },
        [this](sqlite3*, const std::string&) {
          const std::uint64_t v = in_use.empty() ? 0 : in_use.front();
          if (in_use.size() > 1) in_use.pop_front();
          return v;
        },
    };
  }
};

TEST_F(ProfileTest, TrimPassesEndOnFailureOrNoProgress) {
  constexpr std::uint64_t Q = 10'000'000;
  constexpr std::int64_t ROWS = 2'000;
  struct Case {
    const char* what;
    std::uint64_t file_size;
    std::vector<std::uint64_t> in_use;
    bool vacuum_ok, checkpoint_ok;
    int want_vacuums;
    std::int64_t want_deleted;  // -1: only check that some rows went
  } cases[] = {
      {"at the quota", Q, {2 * Q}, true, true, 0, 0},
      {"one byte over", Q + 1, {Q + 1, Q / 2}, true, true, 1, static_cast<std::int64_t>(quota_pass_share(Q + 1, ROWS, Q))},
      {"log fits after the checkpoint", Q + 1, {Q}, true, true, 1, 0},
      {"shrinking but still over", 10 * Q, {10 * Q, 9 * Q, 8 * Q, 7 * Q, 6 * Q}, true, true, 3, -1},
      {"no progress", 2 * Q, {2 * Q, 2 * Q}, true, true, 1, static_cast<std::int64_t>(quota_pass_share(2 * Q, ROWS, Q))},
      {"VACUUM fails", 2 * Q, {2 * Q, Q / 2}, false, true, 1, static_cast<std::int64_t>(quota_pass_share(2 * Q, ROWS, Q))},
      {"checkpoint busy", 2 * Q, {2 * Q, Q / 2}, true, false, 0, static_cast<std::int64_t>(quota_pass_share(2 * Q, ROWS, Q))},
  };
  for (const Case& c : cases) {
    {
      Database db = open_store(*kelvo::testing::home_store());
      exec(db, "DELETE FROM inferences");
      exec(db, "BEGIN");
      for (std::int64_t i = 0; i < ROWS; ++i) add_row(db, 1, 0, i);
      exec(db, "COMMIT");
    }
    Script s{c.file_size, {c.in_use.begin(), c.in_use.end()}, c.vacuum_ok, c.checkpoint_ok};
    enforce_storage_quota(*kelvo::testing::home_store(), 0, true, s.hooks());
    EXPECT_EQ(s.vacuums, c.want_vacuums) << c.what;
    const std::int64_t deleted = ROWS - count("SELECT COUNT(*) FROM inferences");
    if (c.want_deleted >= 0) {
      EXPECT_EQ(deleted, c.want_deleted) << c.what;
    }
    else EXPECT_GT(deleted, static_cast<std::int64_t>(quota_pass_share(10 * Q, ROWS, Q))) << c.what;
  }
}

TEST_F(ProfileTest, TrimOrder) {
  // 14 rows just over the quota: one pass deletes 12 (keep 12.6 floors to 12, plus 10).
  struct Case {
    bool locality_order;
    std::vector<int> survivors;  // indexes into the rows below
  } cases[] = {{true, {12, 13}}, {false, {11, 13}}};
  for (const Case& c : cases) {
    std::vector<std::int64_t> ids;
    {
      Database db = open_store(*kelvo::testing::home_store());
      exec(db, "DELETE FROM inferences");
      for (int i = 0; i < 12; ++i) ids.push_back(add_row(db, 1, 50, 1000 + i));
      ids.push_back(add_row(db, 1, 90, 10));    // 12: oldest, most local
      ids.push_back(add_row(db, 1, 50, 1011));  // 13: ties with 11 on both keys, later id
    }
    Script s{10'000'001, {10'000'001, 10'000'001}};
    enforce_storage_quota(*kelvo::testing::home_store(), 0, c.locality_order, s.hooks());
    std::vector<int> left;
    Database db = open_store(*kelvo::testing::home_store());
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (count(db, "SELECT COUNT(*) FROM inferences WHERE id = " + std::to_string(ids[i])) == 1)
        left.push_back(static_cast<int>(i));
    EXPECT_EQ(left, c.survivors) << c.locality_order;
  }
}

// A real file over the 10 MB minimum quota: 1,200 rows of 10 kB.
void fill_twelve_megabytes() {
  Database db = open_store(*kelvo::testing::home_store());
  exec(db, "BEGIN");
  for (int i = 0; i < 1'200; ++i) add_row(db, 1, i % 7, i, 10'000);
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

TEST_F(ProfileTest, RealTrimFitsTheQuota) {
  fill_twelve_megabytes();
  ASSERT_GT(database_disk_size(resolve_database_path()), MIN_QUOTA_BYTES);
  enforce_storage_quota(*kelvo::testing::home_store(), 0, false);
  EXPECT_LE(database_disk_size(resolve_database_path()), MIN_QUOTA_BYTES);
  // Oldest went first, and no more than the pass needed: about 90% of the quota stays.
  const std::int64_t left = count("SELECT COUNT(*) FROM inferences");
  EXPECT_GT(left, 800);
  EXPECT_EQ(count("SELECT MIN(timestamp) FROM inferences"), 1'200 - left);
}

// The log's length whenever the trim writes it back, that is its longest: a single
// VACUUM copied every page that stays (9 MB here) through the log, and the deletions
// went on without a write-back.
TEST_F(ProfileTest, CompactionGivesPagesBackInStepsWithABoundedLog) {
  constexpr std::uint64_t LOG_BOUND = 4'000'000;
  {
    Database db = open_store(*kelvo::testing::home_store());
    exec(db, "BEGIN");
    // Answers of a realistic size (the size decides how many pages a deletion rewrites).
    for (int i = 0; i < 9'000; ++i) add_row(db, 1, i % 7, i, 2'000 + (i * 37) % 2'000);
    exec(db, "COMMIT");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string path = resolve_database_path();
  ASSERT_GT(database_disk_size(path), 3 * MIN_QUOTA_BYTES);
  std::uint64_t longest = 0;
  int checkpoints = 0;
  QuotaHooks hooks = default_quota_hooks();
  const auto plain = hooks.checkpoint;
  hooks.checkpoint = [&](sqlite3* db) {
    struct stat st {};
    if (::stat((path + "-wal").c_str(), &st) == 0) longest = std::max(longest, static_cast<std::uint64_t>(st.st_size));
    fprintf(stderr, "ckpt %ld\n", (long)st.st_size);
    ++checkpoints;
    return plain(db);
  };
  hooks.vacuum = [&](sqlite3* db) { return compact_free_pages(db, hooks.checkpoint); };
  enforce_storage_quota(*kelvo::testing::home_store(), 0, false, hooks);
  EXPECT_LE(database_disk_size(path), MIN_QUOTA_BYTES);
  EXPECT_GT(checkpoints, 3);
  EXPECT_LT(longest, LOG_BOUND);
  Database db = open_store(*kelvo::testing::home_store());
  EXPECT_EQ(test::text_of(db, "PRAGMA integrity_check"), "ok");
  EXPECT_GT(count(db, "SELECT COUNT(*) FROM inferences"), 2'000);
}

TEST_F(ProfileTest, FailingVacuumDeletesOnePassShareAtMost) {
  fill_twelve_megabytes();
  std::uint64_t measured;
  {
    Database db = open_store(*kelvo::testing::home_store());
    measured = database_bytes_in_use(db, resolve_database_path());
  }
  QuotaHooks hooks = default_quota_hooks();
  hooks.vacuum = [](sqlite3*) { return false; };
  enforce_storage_quota(*kelvo::testing::home_store(), 0, true, hooks);
  const std::int64_t deleted = 1'200 - count("SELECT COUNT(*) FROM inferences");
  EXPECT_EQ(deleted, static_cast<std::int64_t>(quota_pass_share(measured, 1'200, MIN_QUOTA_BYTES)));
  // The freed pages are counted as free even though the file did not shrink.
  Database db = open_store(*kelvo::testing::home_store());
  EXPECT_LT(database_bytes_in_use(db, resolve_database_path()), measured);
}

// Two trimmers that measured the same store before either deleted (the daemon's start-up
// trim and its intake's, the daemon and the terminal UI) delete one share between them,
// not one each.
TEST_F(ProfileTest, TrimmersAtOnceDeleteOneShareBetweenThem) {
  fill_twelve_megabytes();
  std::uint64_t measured;
  {
    Database db = open_store(*kelvo::testing::home_store());
    measured = database_bytes_in_use(db, resolve_database_path());
  }
  const auto share = static_cast<std::int64_t>(quota_pass_share(measured, 1'200, MIN_QUOTA_BYTES));
  std::mutex m;
  std::condition_variable cv;
  int measuring = 0;
  QuotaHooks hooks = default_quota_hooks();
  hooks.bytes_in_use = [&](sqlite3* db, const std::string& path) {
    const std::uint64_t v = database_bytes_in_use(db, path);
    std::unique_lock lock(m);
    if (++measuring <= 2) {
      cv.notify_all();
      // Both have measured before either deletes (a generous bound, never reached).
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return measuring >= 2; });
    }
    return v;
  };
  std::thread a([&] { enforce_storage_quota(*kelvo::testing::home_store(), 0, false, hooks); });
  std::thread b([&] { enforce_storage_quota(*kelvo::testing::home_store(), 0, false, hooks); });
  a.join();
  b.join();
  EXPECT_EQ(1'200 - count("SELECT COUNT(*) FROM inferences"), share);
}

}  // namespace
}  // namespace kelvo::store

namespace kelvo::store {
namespace {

std::uint64_t wal_bytes() {
  struct stat st {};
  return ::stat((resolve_database_path() + "-wal").c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A reader's snapshot: while it is held, nothing written after it leaves the log.
struct HeldSnapshot {
  Database db = open_database_at(store::resolve_database_path());
  HeldSnapshot() {
    exec(db, "BEGIN");
    query_int64(db, "SELECT COUNT(*) FROM inferences");
  }
  ~HeldSnapshot() { exec(db, "COMMIT"); }
};

TEST_F(ProfileTest, ALogThatCannotBeWrittenBackDeletesNoAnswer) {
  constexpr int ROWS = 400;  // 4 MB of answers, well inside the 10 MB quota
  {
    Database db = open_store(*kelvo::testing::home_store());
    exec(db, "BEGIN");
    for (int i = 0; i < ROWS; ++i) add_row(db, 1, 0, i, 10'000);
    exec(db, "COMMIT");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  HeldSnapshot reader;
  {
    // Another writer grows the log past the quota while the reader holds it.
    Database db = open_store(*kelvo::testing::home_store());
    for (int i = 0; i < 4; ++i) exec(db, i % 2 ? "UPDATE inferences SET content = lower(content)" : "UPDATE inferences SET content = upper(content)");
  }
  ASSERT_GT(wal_bytes(), MIN_QUOTA_BYTES);
  enforce_storage_quota(*kelvo::testing::home_store(), 0, true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), ROWS);
}

TEST_F(ProfileTest, ALocalityChangeWritesInProportionToTheRowsNotTheirAnswers) {
  constexpr int ROWS = 300;
  {
    Database db = open_store(*kelvo::testing::home_store());
    exec(db, "BEGIN");
    std::uint64_t fp = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < ROWS; ++i) add_row(db, fp += 0x9e3779b97f4a7c15ULL, 0, i, 3'000);
    exec(db, "COMMIT");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    test::count_locality_writes(db);
  }
  const std::uint64_t before = wal_bytes();
  {
    HeldSnapshot reader;
    record_query_profile(*kelvo::testing::home_store(), 0x0123456789abcdefULL, util::FixedClock(5));
  }
  Database db = open_store(*kelvo::testing::home_store());
  // Nearly every row moved off 0, yet the log took a few pages, not one per answer.
  ASSERT_GT(count(db, "SELECT COUNT(DISTINCT id) FROM writes"), ROWS * 9 / 10);
  EXPECT_LT(wal_bytes() - before, 64'000u);
}

}  // namespace
}  // namespace kelvo::store

namespace kelvo::store {
namespace {

std::vector<double> all_localities(sqlite3* db) {
  std::vector<double> out;
  Statement st(db, "SELECT " + std::string(LOCALITY_OF_ROW) + " FROM inferences ORDER BY id");
  while (st.step() == SQLITE_ROW) out.push_back(st.column_double(0));
  return out;
}

TEST_F(ProfileTest, AnUnchangedProfileSkipsTheScanAndTheLocalitiesAreTheSameEitherWay) {
  std::uint64_t fp = 0x0f0f0f0f12345678ULL;
  util::FixedClock clock(100);
  for (int i = 0; i < 40; ++i) {
    fp = fp * 6364136223846793005ULL + 1442695040888963407ULL;
    record_query_profile(*kelvo::testing::home_store(), fp ^ (fp >> 29), clock);
    ASSERT_TRUE(insert_inference(*kelvo::testing::home_store(), "How do I tune setting " + std::to_string(i) + " well?", "An answer long enough.", fp,
                                 "OpenAI", "gpt-4o", std::nullopt, false, false, ""));
  }
  Database db = open_store(*kelvo::testing::home_store());
  // Asking an already profiled question again: the profile's set is the same.
  record_query_profile(*kelvo::testing::home_store(), fp ^ (fp >> 29), util::FixedClock(200));
  const auto skipped = all_localities(db);
  exec(db, "DELETE FROM meta WHERE key = 'locality_profile'");
  recompute_locality(*kelvo::testing::home_store());  // a full scan
  EXPECT_EQ(all_localities(db), skipped);

  // The scan really is skipped: a value changed behind the store's back stays...
  const std::int64_t first = count(db, "SELECT MIN(id) FROM inferences");
  test::set_stored_locality(db, first, 1.5625);
  record_query_profile(*kelvo::testing::home_store(), fp ^ (fp >> 29), util::FixedClock(300));
  EXPECT_NE(all_localities(db), skipped);
  // ...until the profile's set changes, or a row is stored.
  record_query_profile(*kelvo::testing::home_store(), 0x1234, util::FixedClock(400));
  const auto after_change = all_localities(db);
  exec(db, "DELETE FROM meta WHERE key = 'locality_profile'");
  recompute_locality(*kelvo::testing::home_store());
  EXPECT_EQ(all_localities(db), after_change);
}

}  // namespace
}  // namespace kelvo::store
