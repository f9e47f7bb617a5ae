/*
 * Tests the store's outer boundary. They check how SQLite result codes and error texts are sorted
 * into StoreErrorKind values, and that every unopenable path fails with the open prefix both from
 * Store::open and on the first call through Store::at. They also check that a store only ever
 * touches its own file, whatever KELVO_DB says, and that a session hands its steps one shared
 * connection. The remaining tests cover an exception thrown inside run coming back as an error
 * value, the outage reporter printing one line per outage and one on recovery, and opening the
 * store removing only the files of killed restores.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/lookup.h"
#include "store/memory_page.h"
#include "store/meta.h"
#include "store/profile.h"
#include "store/tombstones.h"
#include "store/ui_ops.h"
#include "store/sql.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

// Every test runs under the fixture's temporary home, so paths built from home() and data_dir()
// start empty and are private to the test.
class StoreTest : public kelvo::testing::TempHomeTest {};

TEST_F(StoreTest, KindsOfSqliteCodesAndTexts) {
  // Pairs a SQLite result code with the kind both classifiers must give for it.
  struct Case {
    int code;
    StoreErrorKind kind;
  } cases[] = {
      {SQLITE_FULL, StoreErrorKind::Full},           {SQLITE_BUSY, StoreErrorKind::Busy},
      {SQLITE_BUSY_SNAPSHOT, StoreErrorKind::Busy},  {SQLITE_LOCKED, StoreErrorKind::Busy},
      {SQLITE_CORRUPT, StoreErrorKind::Corrupt},     {SQLITE_NOTADB, StoreErrorKind::Corrupt},
      {SQLITE_CANTOPEN, StoreErrorKind::CannotOpen}, {SQLITE_READONLY, StoreErrorKind::CannotOpen},
      {SQLITE_IOERR, StoreErrorKind::Failed},        {SQLITE_IOERR_WRITE, StoreErrorKind::Failed},
  };
  // Extended codes such as SQLITE_BUSY_SNAPSHOT and SQLITE_IOERR_WRITE must land in their primary
  // code's kind, while SQLITE_LOCKED counts as Busy and SQLITE_READONLY as CannotOpen.
  for (const Case& c : cases) {
    EXPECT_EQ(error_kind_of_code(c.code), c.kind) << c.code;
    // The same kind from the text SQLite gives for the code, after any prefix of ours.
    EXPECT_EQ(error_kind_of_message(std::string("cannot store: ") + sqlite3_errstr(c.code)), c.kind) << c.code;
  }
  // Unknown text after the open prefix still gives CannotOpen, so the prefix alone settles the
  // kind here.
  EXPECT_EQ(error_kind_of_message("failed to open the Kelvo sqlite database: something new"), StoreErrorKind::CannotOpen);
}

// Every way a store path can fail to open gives the one message and the CannotOpen kind
// (or what SQLite said it was), never a value read from nowhere.
TEST_F(StoreTest, UnopenablePathsAreErrorsWithTheOpenMessage) {
  // A directory and a 4096-byte file of 'x' are paths that exist but cannot be used as a database.
  const std::string dir = home() + "/a-directory";
  ::mkdir(dir.c_str(), 0700);
  // SQLite rejects this file's content as not a database, which is why its case expects Corrupt
  // rather than CannotOpen.
  kelvo::testing::write_text_file(home() + "/not-a-db", std::string(4096, 'x'));
  struct Case {
    const char* what;
    std::string path;
    StoreErrorKind kind;
  } cases[] = {
      {"under a missing folder", home() + "/missing/kelvo.db", StoreErrorKind::CannotOpen},
      {"a directory", dir, StoreErrorKind::CannotOpen},
      {"/dev/null", "/dev/null", StoreErrorKind::CannotOpen},
      {"not a database", home() + "/not-a-db", StoreErrorKind::Corrupt},
  };
  // Each path is tried both ways, and both must report the failure with OPEN_FAILED_PREFIX.
  for (const Case& c : cases) {
    auto opened = Store::open(c.path);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_TRUE(opened.error().message.starts_with(OPEN_FAILED_PREFIX)) << c.what << ": " << opened.error().message;
    EXPECT_EQ(opened.error().kind, c.kind) << c.what << ": " << opened.error().message;
    // Store::at itself cannot fail; the open failure only surfaces on the first operation, here
    // terms_accepted.
    const StoreHandle at = Store::at(c.path);
    auto terms = at->terms_accepted();
    ASSERT_FALSE(terms) << c.what;
    EXPECT_TRUE(terms.error().message.starts_with(OPEN_FAILED_PREFIX)) << c.what << ": " << terms.error().message;
  }
}

// The object works on its own path, whatever the environment names.
TEST_F(StoreTest, OperationsUseTheStoresPathNotTheEnvironment) {
  // KELVO_DB is pointed at other.db before the store is opened at mine.db, so any read of the
  // environment would show up as other.db appearing.
  const std::string mine = home() + "/mine.db", other = home() + "/other.db";
  ::setenv("KELVO_DB", other.c_str(), 1);
  auto store = Store::open(mine);
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE((*store)->meta_set("terms_accepted", "true"));
  EXPECT_EQ((*store)->terms_accepted(), true);
  EXPECT_FALSE(std::filesystem::exists(other));  // the environment's file is never made
  {
    // The steps handed a session share its connection.
    auto session = (*store)->session();
    // meta_get on the session sees the value that meta_set wrote through the store.
    EXPECT_EQ(meta_get(session, "terms_accepted"), "true");
    // Both open_store calls on one session yield the same raw sqlite3 pointer.
    Database a = open_store(session), b = open_store(session);
    EXPECT_EQ(a.get(), b.get());
    // The store itself, not handed the session, opens its own.
    Database c = open_store(**store);
    EXPECT_NE(c.get(), a.get());
  }
  // A key of the form apikey:… is refused with kind Refused instead of being written.
  auto refused = (*store)->meta_set("apikey:OpenAI", "sk-x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreErrorKind::Refused);
}

// With KELVO_DB naming file B, every operation on a Store at file A works on A: the
// library never looks at the environment for its file, and B (like the file under
// HOME) is never made or touched.
TEST_F(StoreTest, TheEnvironmentNeverSteersTheLibrary) {
  const std::string a = home() + "/a.db", b = home() + "/b.db", backups = home() + "/backups";
  std::filesystem::create_directory(backups);
  // env_ sets the variable for this test only.
  env_.set("KELVO_DB", b);
  const StoreHandle store = Store::at(a);
  const std::string question = "How do I list the files of a folder by size?";
  const std::string answer = "Run `ls -lS` in the folder; add `-r` for the smallest first.";
  // Kept so the end of the test can find the tombstone row by its hash in A.
  const std::string hash = compute_content_hash(question, answer, "OpenAI", "gpt-4o");
  struct Case {
    const char* name;
    // Each case's result says whether its operation succeeded; the file checks after it prove that
    // the work stayed in A.
    std::function<bool()> run;  // whether the operation did its work on A
  };
  // The cases run in order and build on each other: the answer stored early is what lookup and
  // memory page find, the tombstone removes it, and purge removes a second copy stored just before
  // it.
  const Case cases[] = {
      {"open", [&] { return Store::open(a).has_value(); }},
      {"settings",
       [&] {
         // Writes the reserved size directly, so model_settings must read back 3 from A.
         save_setting(*store, META_RESERVED_GB, 3);
         const auto settings = store->model_settings();
         return store->meta_set("terms_accepted", "true") && store->terms_accepted() == true && settings &&
                settings->reserved_gb == 3 && load_storage_policy(*store).has_value();
       }},
      {"store an answer",
       [&] {
         // Stores the only live answer that the next cases look up.
         return store->store_inference(question, answer, simhash64(question), "OpenAI", "gpt-4o", std::nullopt, false,
                                       false, "")
             .has_value();
       }},
      {"profile and lookup",
       [&] {
         const auto session = store->session();
         record_query_profile(session, simhash64(question));
         // 85.0f is the similarity threshold; the answer matches its own question's fingerprint,
         // so both lookups find it.
         return find_cached_answer(session, question, std::nullopt, 85.0f).has_value() &&
                best_local_answer(*store, simhash64(question), 85.0f).has_value();
       }},
      {"memory page", [&] { return memory_page(*store, 0, 10, 1).value_or(std::vector<InferenceRecord>{}).size() == 1; }},
      {"backup",
       [&] {
         CopyProgress progress;
         return store->backup(backups, progress).has_value();
       }},
      {"tombstone",
       [&] {
         // The tombstone deletes the one stored row, so the live count falls to 0.
         return add_tombstone(*store, hash, simhash64(question), "wrong").has_value() && is_tombstoned(*store, hash) &&
                store->count_live_inferences() == 0u;
       }},
      {"quota",
       [&] {
         // Quota enforcement on a store with no live rows must still succeed on A.
         enforce_storage_quota(*store, 1, true);
         return store->enforce_stored_quota().has_value() && store->enforce_quota(1, false).has_value();
       }},
      {"purge",
       [&] {
         (void)store->store_inference(question, answer, simhash64(question), "Groq", "llama", std::nullopt, false, false,
                                      "");
         // A second copy under another provider has a different content hash, so the earlier
         // tombstone does not block it and purge must remove it.
         return purge_answers(*store, true).has_value() && count_memory_rows(*store) == 0u;
       }},
      {"checkpoint", [&] { return store->checkpoint().has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.run());
    EXPECT_TRUE(std::filesystem::exists(a));
    // The suffixes cover SQLite's WAL, shared-memory and rollback-journal side files.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(std::filesystem::exists(b + suffix)) << suffix;
      // The default file under the data directory must not appear either.
      EXPECT_FALSE(std::filesystem::exists(data_dir() + "/kelvo.db" + suffix)) << suffix;
    }
  }
  // The work is all in A.
  Database db = open_database_at(a);
  // A direct connection to A confirms that the settings and tombstone writes landed there.
  EXPECT_EQ(query_int64(db, "SELECT COUNT(*) FROM meta WHERE key = 'terms_accepted' AND val = 'true'"), 1);
  EXPECT_EQ(query_int64(db, "SELECT COUNT(*) FROM tombstones WHERE content_hash = '" + hash + "'"), 1);
  // The backup case ran once, so exactly one entry sits in the backups folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(backups), std::filesystem::directory_iterator()), 1);
}

TEST_F(StoreTest, NothingThrownCrossesTheBoundary) {
  const StoreHandle store = Store::at(home() + "/x.db");
  // The exception thrown inside run comes back as an error value; its message keeps the open
  // prefix, which is what makes the kind CannotOpen.
  auto r = store->run([](Store::Session&) { throw util::FatalError("failed to open the Kelvo sqlite database: disk I/O error"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::CannotOpen);
  EXPECT_EQ(r.error().message, "failed to open the Kelvo sqlite database: disk I/O error");
}

// note returns false on a failure and true on success; only the first failure of an outage and the
// first success after it print anything.
TEST_F(StoreTest, AnOutageIsReportedOnceAndItsEnd) {
  OutageReporter reporter("intake");
  ::testing::internal::CaptureStderr();
  const StoreResult<> down = std::unexpected(StoreError{StoreErrorKind::CannotOpen, "failed to open the Kelvo sqlite database: x"});
  // Five failures in a row print a single line, marked "(retrying)".
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(reporter.note(down));
  EXPECT_TRUE(reporter.in_outage());
  EXPECT_EQ(reporter.last_error(), "failed to open the Kelvo sqlite database: x");
  // The first success ends the outage and prints the recovery line; the second success prints
  // nothing.
  EXPECT_TRUE(reporter.note(StoreResult<>()));
  EXPECT_TRUE(reporter.note(StoreResult<>()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[Kelvo DB] intake: failed to open the Kelvo sqlite database: x (retrying)\n"
            "[Kelvo DB] intake: the store answers again\n");
  EXPECT_FALSE(reporter.in_outage());
}

}  // namespace
}  // namespace kelvo::store

namespace kelvo::store {
namespace {

// Opening the store removes what killed restores left beside it, and nothing else: not
// a copy a live restore holds, not a name of another pattern, not a link or a folder.
TEST_F(StoreTest, OpeningRemovesTheCopiesOfKilledRestoresOnly) {
  const std::string dir = data_dir();
  ::mkdir(dir.c_str(), 0700);
  const auto make = [&](const std::string& name) { kelvo::testing::write_text_file(dir + "/" + name, "x"); };
  // The dead restore's copy and its -wal and -shm files have no lock holder, so opening the store
  // must remove all three.
  for (const char* suffix : {"", "-wal", "-shm"}) make(std::string(".kelvo-restore-dead01") + suffix);
  make(".kelvo-restore-held01");
  make(".kelvo-restore-held01-wal");
  // These two names do not fit the restore-copy pattern (one has a longer tail, one lacks the
  // leading dot) and must stay.
  make(".kelvo-restore-toolong1");
  make("kelvo-restore-plain1");
  kelvo::testing::write_text_file(home() + "/elsewhere", "keep");
  // A symlink and a folder whose names do fit the pattern must both stay, and the link's target
  // must be left intact.
  ASSERT_EQ(::symlink((home() + "/elsewhere").c_str(), (dir + "/.kelvo-restore-link01").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/.kelvo-restore-fold01").c_str(), 0700), 0);
  // A restore in progress holds its copy locked.
  const int held = ::open((dir + "/.kelvo-restore-held01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // Opening the store is what runs the cleanup.
  auto store = Store::open(dir + "/kelvo.db");
  ASSERT_TRUE(store) << store.error().message;
  const auto exists = [&](const std::string& name) { return ::access((dir + "/" + name).c_str(), F_OK) == 0; };
  for (const char* gone : {".kelvo-restore-dead01", ".kelvo-restore-dead01-wal", ".kelvo-restore-dead01-shm"})
    EXPECT_FALSE(exists(gone)) << gone;
  for (const char* kept : {".kelvo-restore-held01", ".kelvo-restore-held01-wal", ".kelvo-restore-toolong1",
                           "kelvo-restore-plain1", ".kelvo-restore-link01", ".kelvo-restore-fold01", "kelvo.db"})
    EXPECT_TRUE(exists(kept)) << kept;
  // The link's target still reads "keep", so the cleanup neither followed the link nor wrote
  // through it.
  EXPECT_EQ(kelvo::testing::read_text_file(home() + "/elsewhere"), "keep");
  ::close(held);
}

}  // namespace
}  // namespace kelvo::store
