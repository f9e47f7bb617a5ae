// The store's backup and restore: hostile snapshots, the source file's checks, and the
// progress and cancel of both copies.
#include "store/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/meta.h"
#include "store/records.h"
#include "store/sql.h"
#include "store/test_rows.h"
#include "test_env.h"
#include "util/failing_file_system.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

// A connection of the test's own, without the store's settings: it can write what a
// hostile file holds.
struct RawDb {
  sqlite3* db = nullptr;
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~RawDb() { sqlite3_close(db); }
  void run(const std::string& sql) const {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
  }
};

class StoreBackupTest : public testing::TempHomeTest {
 protected:
  StoreBackupTest() { std::filesystem::create_directories(snapshots()); }
  std::string snapshots() const { return home() + "/snapshots"; }

  static bool store_answer(const std::string& q) {
    return insert_inference(*kelvo::testing::home_store(), q, "An answer about " + q + " that is long enough to keep.", simhash64(q), "OpenAI", "gpt-4o",
                            std::nullopt, false, false, "")
        .has_value();
  }
  static std::int64_t count(const char* sql) {
    auto db = open_store(*kelvo::testing::home_store());
    return query_int64(db, sql).value_or(-1);
  }
  static std::set<std::string> schema_names(sqlite3* db) {
    std::set<std::string> out;
    Statement st(db, "SELECT type || ' ' || name FROM sqlite_schema");
    while (st.step() == SQLITE_ROW) out.insert(st.column_text(0));
    return out;
  }
  // A snapshot written by the store itself, then changed by `edit` on a raw connection.
  std::string snapshot(const std::function<void(const RawDb&)>& edit) {
    CopyProgress p;
    auto out = backup_store(*kelvo::testing::home_store(), snapshots(), p);
    EXPECT_TRUE(out) << out.error();
    const std::string path = snapshots() + "/snap" + std::to_string(serial_++) + ".db";
    std::filesystem::rename(out->path, path);
    {
      RawDb raw(path);
      edit(raw);
    }
    return path;
  }
  int serial_ = 0;
  // Rows of answers of `bytes` each, in one transaction.
  static void fill(int rows, std::size_t bytes) {
    auto db = open_store(*kelvo::testing::home_store());
    exec(db, "BEGIN");
    for (int i = 0; i < rows; ++i)
      test::insert_row(db, {.question = "question number " + std::to_string(i), .content = std::string(bytes, 'a' + i % 26)});
    exec(db, "COMMIT");
  }
};

// Each hostile snapshot either is refused with the live store untouched, or restores
// into a store that has exactly our schema, keeps its own page size and takes new
// answers.
TEST_F(StoreBackupTest, HostileSnapshots) {
  for (const char* q : {"how do pipes work", "what is a mutex"}) ASSERT_TRUE(store_answer(q));
  std::set<std::string> our_schema;
  std::int64_t our_page_size;
  {
    auto db = open_store(*kelvo::testing::home_store());
    our_schema = schema_names(db);
    our_page_size = query_int64(db, "PRAGMA page_size").value_or(0);
  }
  const std::string big(RESTORE_CONTENT_MAX_BYTES + 1, 'x');
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string error;          // empty: the restore succeeds
    std::uint64_t restored = 0;  // answers after it
    std::uint64_t refused = 0;
  };
  const std::vector<Case> cases = {
      {"constraint",
       [&] {
         const std::string path = snapshots() + "/constraint.db";
         RawDb raw(path);
         raw.run("CREATE TABLE inferences (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL "
                 "CHECK (timestamp < 1000000000), similarity REAL NOT NULL, question TEXT NOT NULL, content TEXT NOT NULL)");
         raw.run("INSERT INTO inferences (timestamp, similarity, question, content) VALUES "
                 "(999999999, 100.0, 'an old question', 'An old answer that is long enough.')");
         return path;
       },
       "", 1, 0},
      {"index", [&] { return snapshot([](const RawDb& r) {
         r.run("DELETE FROM inferences WHERE question = 'what is a mutex'");
         r.run("CREATE UNIQUE INDEX one_per_provider ON inferences (provider)");
       }); }, "", 1, 0},
      {"counter", [&] { return snapshot([](const RawDb& r) {
         r.run("UPDATE sqlite_sequence SET seq = 9223372036854775807 WHERE name = 'inferences'");
       }); }, "", 2, 0},
      {"foreign table", [&] { return snapshot([](const RawDb& r) {
         r.run("CREATE TABLE ballast (x BLOB)");
         r.run("INSERT INTO ballast VALUES (zeroblob(100000))");
         r.run("CREATE INDEX ballast_x ON ballast (x)");
         r.run("CREATE TRIGGER wipe AFTER INSERT ON inferences BEGIN DELETE FROM inferences; END");
       }); }, "", 2, 0},
      {"virtual table",
       [&] {
         const std::string path = snapshots() + "/virtual.db";
         RawDb raw(path);
         raw.run("CREATE VIRTUAL TABLE inferences USING fts5(timestamp, similarity, question, content)");
         raw.run("INSERT INTO inferences VALUES (1700000000, 100, 'a question', 'An answer long enough.')");
         return path;
       },
       "the file's inferences is not a plain table"},
      {"page size",
       [&] {
         const std::string path = snapshots() + "/pages.db";
         {
           RawDb raw(path);
           raw.run("PRAGMA page_size = 65536");
           raw.run("VACUUM");
         }
         auto db = open_database_at(path);
         ensure_schema(db);
         test::insert_row(db, {.question = "a question with big pages"});
         // A snapshot is the file alone: its log written back.
         exec(db, "PRAGMA journal_mode = DELETE");
         return path;
       },
       "", 1, 0},
      {"oversize row", [&] { return snapshot([&](const RawDb& r) {
         r.run("UPDATE inferences SET content = '" + big + "' WHERE question = 'what is a mutex'");
       }); }, "", 1, 1},
      {"wrong type", [&] { return snapshot([&](const RawDb& r) {
         r.run("UPDATE inferences SET content = CAST(content AS BLOB) WHERE question = 'what is a mutex'");
       }); }, "", 1, 1},
      {"FIFO",
       [&] {
         const std::string path = snapshots() + "/pipe.db";
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
       },
       "the file is not a regular file"},
      {"link",
       [&] {
         const std::string target = snapshot([](const RawDb&) {});
         const std::string path = snapshots() + "/link.db";
         std::filesystem::create_symlink(target, path);
         return path;
       },
       "refusing to read a snapshot through a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The live store as each case starts: two answers.
    {
      auto db = open_store(*kelvo::testing::home_store());
      exec(db, "DELETE FROM inferences");
    }
    for (const char* q : {"how do pipes work", "what is a mutex"}) ASSERT_TRUE(store_answer(q));
    const std::string path = c.make();
    CopyProgress p;
    const auto out = restore_store(*kelvo::testing::home_store(), path, p);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.error);
      EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), 2);
      continue;
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->restored, c.restored);
    EXPECT_EQ(out->refused, c.refused);
    auto db = open_store(*kelvo::testing::home_store());
    EXPECT_EQ(schema_names(db), our_schema);
    EXPECT_EQ(query_int64(db, "PRAGMA page_size"), our_page_size);
    EXPECT_EQ(query_int64(db, "PRAGMA integrity_check = 1") ? 1 : 0, 1);
    // The store keeps new answers: twice, and with the same provider.
    EXPECT_TRUE(store_answer("a question asked after the restore"));
    EXPECT_TRUE(store_answer("another question asked after it"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), static_cast<std::int64_t>(c.restored + 2));
  }
}

// Pages copied of pages total, in steps, to the end; a cancel leaves no file behind.
TEST_F(StoreBackupTest, BackupProgressAndCancel) {
  fill(60, 3000);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
  CopyProgress p;
  p.pages_per_step = 8;
  p.on_step = [&](const CopyProgress& q) { steps.emplace_back(q.done.load(), q.total.load()); };
  auto out = backup_store(*kelvo::testing::home_store(), snapshots(), p);
  ASSERT_TRUE(out) << out.error();
  ASSERT_GT(steps.size(), 5u);
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].first, steps[i - 1].first);
  EXPECT_EQ(steps.back().first, steps.back().second);
  EXPECT_EQ(steps[0].first, 0u);
  EXPECT_EQ(steps[1].first, 8u);
  std::filesystem::remove(out->path);

  CopyProgress stop;
  stop.pages_per_step = 8;
  int seen = 0;
  stop.on_step = [&](const CopyProgress& q) {
    if (++seen == 2) const_cast<CopyProgress&>(q).cancel = true;
  };
  out = backup_store(*kelvo::testing::home_store(), snapshots(), stop);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), COPY_CANCELLED);
  EXPECT_TRUE(std::filesystem::is_empty(snapshots()));
}

// A restore stopped while it checks rows or while it replaces pages leaves the live
// store as it was; one run to its end reports its steps.
TEST_F(StoreBackupTest, RestoreProgressAndCancel) {
  fill(600, 2000);
  CopyProgress first;
  const auto snap = backup_store(*kelvo::testing::home_store(), snapshots(), first);
  ASSERT_TRUE(snap) << snap.error();
  {
    auto db = open_store(*kelvo::testing::home_store());
    exec(db, "DELETE FROM inferences WHERE id > 10");
  }
  for (const auto phase : {CopyPhase::CopyingRows, CopyPhase::CopyingPages}) {
    CopyProgress p;
    p.pages_per_step = 16;
    p.on_step = [&](const CopyProgress& q) {
      if (q.phase.load() == phase && q.done.load() > 0) const_cast<CopyProgress&>(q).cancel = true;
    };
    const auto out = restore_store(*kelvo::testing::home_store(), snap->path, p);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), COPY_CANCELLED);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), 10);
  }
  std::vector<std::pair<CopyPhase, std::uint64_t>> seen;
  CopyProgress p;
  p.pages_per_step = 64;
  p.on_step = [&](const CopyProgress& q) {
    if (q.phase.load() == CopyPhase::CopyingPages) seen.emplace_back(q.phase.load(), q.done.load());
  };
  const auto out = restore_store(*kelvo::testing::home_store(), snap->path, p);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->restored, 600u);
  ASSERT_GT(seen.size(), 3u);
  EXPECT_EQ(seen.back().second, p.total.load());
  // The log was written back and emptied.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(resolve_database_path() + "-wal", ec), 0u);
}

// Every connection of the store distrusts the file's schema and refuses the writes that
// could corrupt it.
TEST_F(StoreBackupTest, LiveConnectionsAreDefensive) {
  auto db = open_store(*kelvo::testing::home_store());
  int defensive = -1, trusted = -1;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
  EXPECT_EQ(defensive, 1);
  EXPECT_EQ(trusted, 0);
  exec(db, "PRAGMA writable_schema = ON");
  EXPECT_FALSE(exec(db, "UPDATE sqlite_schema SET sql = 'x' WHERE name = 'meta'"));
}

}  // namespace
}  // namespace kelvo::store

namespace kelvo::store {
namespace {

// A backup whose data or folder cannot be synced is no backup: it fails with the
// reason and leaves no snapshot (nor its temporary file) behind.
TEST_F(StoreBackupTest, AFailedSyncFailsTheBackupAndLeavesNoSnapshot) {
  ASSERT_TRUE(store_answer("How do I sync a file to disk?"));
  struct Case {
    util::WriteStep step;
    std::string error;
  } cases[] = {
      {util::WriteStep::Fsync, "cannot sync "},
      {util::WriteStep::DirFsync, "cannot sync " + snapshots()},
      {util::WriteStep::Rename, "cannot name the snapshot: "},
  };
  for (const Case& c : cases) {
    util::FailingFileSystem fs;
    fs.fail_at = c.step;
    CopyProgress p;
    auto out = backup_store_as(*kelvo::testing::home_store(), snapshots() + "/kelvo_backup_x.db", p, fs);
    ASSERT_FALSE(out) << static_cast<int>(c.step);
    EXPECT_TRUE(out.error().starts_with(c.error)) << out.error();
    EXPECT_TRUE(std::filesystem::is_empty(snapshots())) << static_cast<int>(c.step);
  }
  util::FailingFileSystem fs;
  CopyProgress p;
  auto out = backup_store_as(*kelvo::testing::home_store(), snapshots() + "/kelvo_backup_x.db", p, fs);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(fs.steps, (std::vector<std::string>{"open", "fsync", "rename", "dir open", "dir fsync"}));
}

}  // namespace
}  // namespace kelvo::store

namespace kelvo::store {
namespace {

// What each check removed is counted apart, and the restored store is compact: the
// free pages of the removed rows are not copied into the live file.
TEST_F(StoreBackupTest, TheRestoreCountsWhatEachCheckRemovedAndLeavesACompactStore) {
  fill(300, 10'000);
  const std::string snap = snapshot([](const RawDb& raw) {
    // 250 rows whose hash no longer fits their texts (well formed, but another's).
    raw.run("UPDATE inferences SET content_hash = '" + std::string(64, 'a') + "' WHERE id <= 250");
    raw.run("UPDATE inferences SET similarity = 'x' WHERE id = 251");  // no answer holds that
  });
  const auto screen = [](sqlite3* db) { exec(db, "DELETE FROM inferences WHERE id IN (SELECT id FROM inferences LIMIT 9)"); };
  CopyProgress p;
  auto out = restore_store(*kelvo::testing::home_store(), snap, p, screen);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->refused, 1u);
  EXPECT_EQ(out->failed_hash, 250u);
  EXPECT_EQ(out->screened, 9u);
  EXPECT_EQ(out->retracted, 0u);
  EXPECT_EQ(out->restored, 40u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), 40);
  // 40 answers of 10 kB, not the snapshot's 3 MB.
  EXPECT_LT(std::filesystem::file_size(resolve_database_path()), 1'000'000u);
  EXPECT_GT(std::filesystem::file_size(snap), 3'000'000u);
}

}  // namespace
}  // namespace kelvo::store
