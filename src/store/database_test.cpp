#include "store/database.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "store/fingerprint.h"
#include "store/sql.h"
#include "test_env.h"
#include "util/result.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

using kelvo::testing::file_mode;

class DatabaseTest : public kelvo::testing::TempHomeTest {};

std::int64_t test_count(const char* sql) {
  Database db = open_store(*kelvo::testing::home_store());
  return query_int64(db, sql).value_or(-1);
}

std::set<std::string> names(sqlite3* db, const char* sql) {
  std::set<std::string> out;
  Statement st(db, sql);
  while (st.step() == SQLITE_ROW) out.insert(st.column_text(0));
  return out;
}

// Everything a reader can observe of the schema and the rows, to tell "changed nothing".
std::string snapshot(sqlite3* db) {
  std::string s;
  for (const char* sql : {"SELECT group_concat(sql, '|') FROM sqlite_master",
                          "SELECT group_concat(id || ',' || content_hash || ',' || simhash || ',' || publish_candidate, '|') "
                          "FROM inferences",
                          "SELECT group_concat(key || '=' || val, '|') FROM meta"}) {
    Statement st(db, sql);
    if (st.step() == SQLITE_ROW) s += st.column_text(0) + "\n";
  }
  return s;
}

TEST_F(DatabaseTest, PathAndDataDirectoryModes) {
  ::umask(022);
  ::mkdir(data_dir().c_str(), 0755);
  EXPECT_EQ(resolve_database_path(), data_dir() + "/kelvo.db");
  EXPECT_EQ(file_mode(data_dir()), 0700u);

  Database keep = open_store(*kelvo::testing::home_store());  // an open connection keeps the -wal file in place
  EXPECT_EQ(file_mode(data_dir() + "/kelvo.db"), 0600u);
  ::chmod((data_dir() + "/kelvo.db").c_str(), 0644);
  ::chmod((data_dir() + "/kelvo.db-wal").c_str(), 0644);
  ::unlink((data_dir() + "/kelvo.db-shm").c_str());
  { Database db = open_database_at(store::resolve_database_path()); }
  EXPECT_EQ(file_mode(data_dir() + "/kelvo.db"), 0600u);
  EXPECT_EQ(file_mode(data_dir() + "/kelvo.db-wal"), 0600u);
}

TEST_F(DatabaseTest, ModesAreOnlyTightenedAndOnlyOnADatabase) {
  // A file that is not a database is reported and left as it was.
  const std::string text = home() + "/notes.txt";
  kelvo::testing::write_text_file(text, std::string(4096, 'x'));
  ::chmod(text.c_str(), 0644);
  env_.set("KELVO_DB", text);
  EXPECT_THROW(open_store(*kelvo::testing::home_store()), util::FatalError);
  EXPECT_EQ(file_mode(text), 0644u);

  // A store the user made read-only keeps its mode; group and other bits go.
  env_.set("KELVO_DB", home() + "/store.db");
  { Database db = open_store(*kelvo::testing::home_store()); }
  const struct {
    unsigned before, after;
  } cases[] = {{0400, 0400}, {0644, 0600}, {0460, 0400}, {0700, 0700}};
  for (const auto& c : cases) {
    ::chmod((home() + "/store.db").c_str(), c.before);
    { Database db = open_database_at(store::resolve_database_path()); }
    EXPECT_EQ(file_mode(home() + "/store.db"), c.after) << std::oct << c.before;
  }
}

TEST_F(DatabaseTest, TheLogOutlivesEachConnection) {
  { Database db = open_store(*kelvo::testing::home_store()); }
  // Kept between the short-lived connections instead of made and deleted by each.
  EXPECT_TRUE(std::filesystem::exists(data_dir() + "/kelvo.db-wal"));
  EXPECT_EQ(file_mode(data_dir() + "/kelvo.db-wal"), 0600u);
  { Database db = open_store(*kelvo::testing::home_store()); }
  EXPECT_EQ(query_int64(open_store(*kelvo::testing::home_store()), "SELECT COUNT(*) FROM inferences"), 0);
}

TEST_F(DatabaseTest, KelvoDbOverridesAndLeavesDataDirectoryAlone) {
  ::umask(0);
  env_.set("KELVO_DB", home() + "/elsewhere.db");
  EXPECT_EQ(resolve_database_path(), home() + "/elsewhere.db");
  { Database db = open_store(*kelvo::testing::home_store()); }
  EXPECT_EQ(file_mode(home() + "/elsewhere.db"), 0600u);
  EXPECT_EQ(file_mode(data_dir()), 0u);  // never created
  ::umask(022);

  env_.set("KELVO_DB", "");
  EXPECT_EQ(resolve_database_path(), "");
}

TEST_F(DatabaseTest, NoHomeMeansWorkingDirectory) {
  env_.unset("HOME");
  EXPECT_EQ(resolve_database_path(), "kelvo.db");
  env_.set("USERPROFILE", home());
  EXPECT_EQ(resolve_database_path(), data_dir() + "/kelvo.db");
}

TEST_F(DatabaseTest, FatalErrorsCarryTheirMessages) {
  env_.set("KELVO_DB", home() + "/missing-folder/kelvo.db");
  try {
    open_database_at(store::resolve_database_path());
    FAIL() << "expected a fatal error";
  } catch (const util::FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to open the Kelvo sqlite database: ", 0), 0u) << e.what();
  }
  kelvo::testing::write_text_file(home() + "/not-a-db", std::string(4096, 'x'));
  env_.set("KELVO_DB", home() + "/not-a-db");
  try {
    open_store(*kelvo::testing::home_store());
    FAIL() << "expected a fatal error";
  } catch (const util::FatalError& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.rfind("failed to initialize the inferences schema and indexes: ", 0) == 0 ||
                what.rfind("failed to open the Kelvo sqlite database: ", 0) == 0)
        << what;
  }
}

TEST_F(DatabaseTest, LegacyDatabaseIsMigratedAndASecondOpenChangesNothing) {
  ::mkdir(data_dir().c_str(), 0700);
  {
    sqlite3* raw;
    ASSERT_EQ(sqlite3_open((data_dir() + "/kelvo.db").c_str(), &raw), SQLITE_OK);
    Database legacy(raw);
    ASSERT_TRUE(exec(raw,
                     "CREATE TABLE inferences (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL, "
                     "similarity REAL NOT NULL, question TEXT NOT NULL, content TEXT NOT NULL);"
                     "INSERT INTO inferences (timestamp, similarity, question, content) VALUES "
                     "(1700000000, 90.0, 'How do I list files?', 'Use ls.'),"
                     "(1700000001, 91.0, '?!?', 'Only punctuation in the question.')"));
  }
  Database db = open_store(*kelvo::testing::home_store());
  const auto cols = names(db, "SELECT name FROM pragma_table_info('inferences')");
  for (const char* c : {"id", "timestamp", "similarity", "question", "content", "simhash", "provider", "model",
                        "is_truncated", "content_hash", "is_swarm", "locality", "publish_candidate", "published_at",
                        "author_peer_id"})
    EXPECT_TRUE(cols.count(c)) << c;
  const auto idx = names(db, "SELECT name FROM sqlite_master WHERE type = 'index'");
  for (const char* i : {"idx_tombstones_hash", "idx_tombstones_simhash", "idx_inferences_ts_sim",
                        "idx_inferences_simhash", "idx_inferences_locality", "idx_inferences_content_hash",
                        "idx_inferences_simhash_locality"})
    EXPECT_TRUE(idx.count(i)) << i;
  const auto tables = names(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  for (const char* t : {"meta", "inferences", "profile", "tombstones", "banned_peers"}) EXPECT_TRUE(tables.count(t)) << t;
  EXPECT_EQ(query_int64(db, "SELECT COUNT(*) FROM meta WHERE key = 'last_blog_export_id' AND val = '0'"), 1);

  Statement rows(db, "SELECT question, content, provider, model, content_hash, simhash, publish_candidate FROM inferences ORDER BY id");
  ASSERT_EQ(rows.step(), SQLITE_ROW);
  EXPECT_EQ(rows.column_text(2), "OpenAI");
  EXPECT_EQ(rows.column_text(3), "gpt-4o");
  EXPECT_EQ(rows.column_text(4), compute_content_hash("How do I list files?", "Use ls.", "OpenAI", "gpt-4o"));
  EXPECT_EQ(static_cast<std::uint64_t>(rows.column_int64(5)), simhash64("How do I list files?"));
  EXPECT_EQ(rows.column_int64(6), 1);
  ASSERT_EQ(rows.step(), SQLITE_ROW);
  EXPECT_EQ(rows.column_int64(5), 0);  // no letters: the fingerprint stays 0
  EXPECT_EQ(rows.column_int64(6), 1);
  rows = Statement();

  const std::string before = snapshot(db);
  // Another connection holds the write lock: an up-to-date open must not need it, so
  // it neither waits nor fails even without a busy timeout.
  Database writer = open_database_at(store::resolve_database_path());
  ASSERT_TRUE(exec(writer, "BEGIN IMMEDIATE"));
  Database second = open_database_at(store::resolve_database_path());
  sqlite3_busy_timeout(second, 0);
  EXPECT_NO_THROW(ensure_schema(second));
  EXPECT_EQ(sqlite3_total_changes(second), 0);
  exec(writer, "ROLLBACK");
  EXPECT_EQ(snapshot(second), before);
}

TEST_F(DatabaseTest, ExistingPublishCandidatesAndTopBitFingerprintsAreKept) {
  Database db = open_store(*kelvo::testing::home_store());
  const std::uint64_t top = 0x8000000000000001ULL;
  Statement ins(db, "INSERT INTO inferences (timestamp, similarity, question, content, simhash, publish_candidate) "
                    "VALUES (1, 100.0, 'q', 'c', ?1, 0)");
  ins.bind(1, static_cast<std::int64_t>(top));
  ASSERT_TRUE(ins.run());
  ins = Statement();
  Database again = open_store(*kelvo::testing::home_store());
  Statement st(again, "SELECT simhash, publish_candidate, content_hash FROM inferences");
  ASSERT_EQ(st.step(), SQLITE_ROW);
  EXPECT_LT(st.column_int64(0), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.column_int64(0)), top);
  EXPECT_EQ(st.column_int64(1), 0);
  EXPECT_EQ(st.column_text(2), compute_content_hash("q", "c", "OpenAI", "gpt-4o"));  // seed-style row backfilled
}

// The statements a connection runs while `step` does its work (those of a trigger too).
template <typename Step>
std::vector<std::string> statements_run(sqlite3* db, Step step) {
  std::vector<std::string> seen;
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* out, void*, void* sql) {
        static_cast<std::vector<std::string>*>(out)->emplace_back(static_cast<const char*>(sql));
        return 0;
      },
      &seen);
  step();
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  return seen;
}

bool creates_anything(const std::vector<std::string>& statements) {
  return std::any_of(statements.begin(), statements.end(),
                     [](const std::string& sql) { return sql.find("CREATE ") != std::string::npos; });
}

// A file this program brought up to date is trusted by a new process without running
// the schema's statements, but only while no one has changed it since: an older
// program, another tool or a restore may have dropped or altered part of the schema, or
// changed what the schema's cookie does not cover. Each case is a file this process has
// never opened (the copy of a stamped one), changed by a plain connection.
TEST_F(DatabaseTest, AStampedFileIsCheckedAgainOnceChangedElsewhere) {
  const std::string stamped = home() + "/stamped.db";
  {
    Database db = open_database_at(stamped);
    ensure_schema(db);
    ASSERT_TRUE(checkpoint_log(db));
  }
  const struct {
    const char* name;
    const char* change;  // run by a connection that never brings the schema up to date
    const char* mended;  // 1 once the schema or the row is back
  } cases[] = {
      {"untouched", "", "SELECT 1"},
      {"index dropped", "DROP INDEX idx_inferences_question_head",
       "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_inferences_question_head'"},
      {"trigger dropped", "DROP TRIGGER localities_follow_deletes",
       "SELECT COUNT(*) FROM sqlite_master WHERE name = 'localities_follow_deletes'"},
      {"column dropped", "ALTER TABLE inferences DROP COLUMN author_peer_id",
       "SELECT COUNT(*) FROM pragma_table_info('inferences') WHERE name = 'author_peer_id'"},
      {"table dropped", "DROP TABLE banned_peers", "SELECT COUNT(*) FROM sqlite_master WHERE name = 'banned_peers'"},
      // Neither of these moves the schema cookie.
      {"rollback journal", "PRAGMA journal_mode = DELETE",
       "SELECT COUNT(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"},
      {"meta rows deleted", "DELETE FROM meta", "SELECT COUNT(*) FROM meta WHERE key = 'last_blog_export_id'"},
      {"row without hash or fingerprint",
       "INSERT INTO inferences (timestamp, similarity, question, content) VALUES (1, 90.0, 'How do I list files?', 'ls')",
       "SELECT COUNT(*) FROM inferences WHERE content_hash <> '' AND simhash <> 0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string changed = home() + "/changed-" + std::to_string(n) + ".db";
    const std::string again = home() + "/again-" + std::to_string(n++) + ".db";
    std::filesystem::copy_file(stamped, changed);
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(changed.c_str(), &raw), SQLITE_OK);
      Database plain(raw);
      ASSERT_TRUE(exec(raw, c.change)) << sqlite3_errmsg(raw);
    }
    {
      Database db = open_database_at(changed);
      const auto run = statements_run(db, [&] { ensure_schema(db); });
      EXPECT_EQ(query_int64(db, c.mended), 1);
      EXPECT_EQ(creates_anything(run), std::string_view(c.change).starts_with("DROP") ||
                                            std::string_view(c.change).starts_with("ALTER"));
      ASSERT_TRUE(checkpoint_log(db));
    }
    // Mended, the file is stamped again: the next process skips the schema's statements.
    std::filesystem::copy_file(changed, again);
    Database db = open_database_at(again);
    EXPECT_FALSE(creates_anything(statements_run(db, [&] { ensure_schema(db); })));
    EXPECT_EQ(query_int64(db, c.mended), 1);
  }
}

std::uint64_t log_bytes() {
  struct stat st {};
  return ::stat((resolve_database_path() + "-wal").c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Each `kelvo ask` stores and reads through short-lived connections, each the only one
// on the file: the log used to grow with every one of them (and every first open read
// it all again), since nothing restarted it.
TEST_F(DatabaseTest, ShortConnectionsKeepTheLogBounded) {
  const std::string answer(3'000, 'a');
  std::uint64_t longest = 0;
  for (int i = 0; i < 600; ++i) {
    {
      Database db = open_store(*kelvo::testing::home_store());
      Statement ins(db, "INSERT INTO inferences (timestamp, similarity, question, content, simhash) "
                        "VALUES (?1, 100.0, 'How do I rotate log files?', ?2, ?1)");
      ins.bind(1, std::int64_t{i + 1}).bind(2, std::string_view(answer));
      ASSERT_TRUE(ins.run());
    }
    longest = std::max(longest, log_bytes());
  }
  // One connection's writes may still sit on top of the bound.
  EXPECT_LT(longest, 2 * LOG_RESTART_BYTES);
  EXPECT_EQ(test_count("SELECT COUNT(*) FROM inferences"), 600);
}

TEST_F(DatabaseTest, CheckpointLogLeavesTheDataInTheDatabaseFileAlone) {
  // Creating the schema writes past the log's bound, so its close restarts the log;
  // the row then waits in the log alone.
  { Database created = open_store(*kelvo::testing::home_store()); }
  {
    Database db = open_store(*kelvo::testing::home_store());
    ASSERT_TRUE(exec(db, "INSERT INTO inferences (timestamp, similarity, question, content) VALUES (1, 100.0, 'q?', 'c')"));
  }
  ASSERT_GT(log_bytes(), 0u);
  ASSERT_TRUE(checkpoint_log(store::resolve_database_path()));
  EXPECT_EQ(log_bytes(), 0u);
  // A copy of kelvo.db without its -wal file is the whole store.
  const std::string copy = home() + "/copy.db";
  std::filesystem::copy_file(resolve_database_path(), copy);
  Database alone = open_database_at(copy);
  EXPECT_EQ(query_int64(alone, "SELECT COUNT(*) FROM inferences").value_or(-1), 1);
}

TEST_F(DatabaseTest, ASessionLendsOneConnectionAndHandsItBackClean) {
  const StoreHandle store = kelvo::testing::home_store();
  sqlite3* lent = nullptr;
  {
    const Store::Session session = store->session();
    Database a = open_store(session);
    lent = a.get();
    {
      Database b = open_store(session);
      EXPECT_EQ(b.get(), lent);
    }
    // A handle still out keeps its transaction; the last one back rolls it back.
    ASSERT_TRUE(exec(a, "BEGIN"));
    ASSERT_TRUE(exec(a, "INSERT INTO meta (key, val) VALUES ('left', 'open')"));
    { Database c = open_store(session); }
    EXPECT_FALSE(sqlite3_get_autocommit(lent));
    sqlite3_busy_timeout(a, 60'000);
    a = Database(nullptr);
    Database d = open_store(session);
    EXPECT_EQ(d.get(), lent);
    EXPECT_TRUE(sqlite3_get_autocommit(lent));
    EXPECT_EQ(query_int64(d, "SELECT COUNT(*) FROM meta WHERE key = 'left'").value_or(-1), 0);
    // A file put in the store's place (a restore) is opened anew.
    d = Database(nullptr);
    {
      Database other = open_database_at(home() + "/restored.db");
      ensure_schema(other);
      ASSERT_TRUE(exec(other, "INSERT INTO meta (key, val) VALUES ('restored', 'yes')"));
      ASSERT_TRUE(checkpoint_log(other));
    }
    ASSERT_TRUE(checkpoint_log(store::resolve_database_path()));
    std::filesystem::rename(home() + "/restored.db", resolve_database_path());
    d = open_store(session);
    EXPECT_EQ(query_int64(d, "SELECT COUNT(*) FROM meta WHERE key = 'restored'").value_or(-1), 1);
    // The store itself, and another store, open connections of their own meanwhile.
    Database e = open_store(*store);
    EXPECT_NE(e.get(), d.get());
    Database other = open_store(*Store::at(home() + "/other.db"));
    EXPECT_NE(other.get(), d.get());
  }
  // Without a session every open is its own connection.
  Database f = open_store(*store);
  Database g = open_store(*store);
  EXPECT_NE(f.get(), g.get());
}

}  // namespace
}  // namespace kelvo::store
