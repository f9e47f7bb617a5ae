// The backup and restore file browser, the snapshot copy and the checked restore.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/meta.h"
#include "store/records.h"
#include "store/sql.h"
#include "store/test_rows.h"
#include "store/tombstones.h"
#include "test_env.h"
#include "wait.h"
#include "tui/app.h"
#include "tui/app_probe.h"
#include "term/terminal.h"
#include "tui/file_browser.h"
#include "test_store.h"

namespace kelvo::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;

// Collects every entry's label in the browser's order, so one comparison checks the whole listing.
std::vector<std::string> labels(const FileBrowser& b) {
  std::vector<std::string> out;
  for (const auto& e : b.entries()) out.push_back(e.label);
  return out;
}

// Each test starts with a snapshots directory under the temporary home and the
// terms_accepted_version meta value already set in the home store.
class BackupTest : public testing::TempHomeTest {
 protected:
  BackupTest() {
    std::filesystem::create_directories(snapshots());
    store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0");
  }
  std::string snapshots() const { return home() + "/snapshots"; }
  // Starts an App with empty services on the Settings tab. Tests then put a FileBrowser straight
  // into its modal slot, without opening it through a key.
  App settings_app() {
    App app = AppProbe::started(AppServices{});
    AppProbe::tab(app) = Tab::Settings;
    return app;
  }
  // The seventh argument is true exactly when an author is given, and the question's simhash is
  // stored with it.
  std::optional<store::InferenceRecord> add(const std::string& q, const std::string& author = "") {
    return store::insert_inference(*kelvo::testing::home_store(), q, "An answer about " + q + " that is long enough to keep.", store::simhash64(q), "OpenAI",
                                   "gpt-4o", std::nullopt, !author.empty(), false, author);
  }
  // Every row of a table as text, in a fixed order.
  static std::vector<std::string> rows(sqlite3* db, const char* sql) {
    // Appends "|" after every column, so a one-column row holding x becomes "x|", as in the
    // expectations below.
    std::vector<std::string> out;
    store::Statement st(db, sql);
    while (st.step() == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st.get()); ++i) row += st.column_text(i) + "|";
      out.push_back(row);
    }
    return out;
  }
  // Opens the home store again on every call, so the result shows what is on disk after a backup
  // or a restore has swapped files.
  std::vector<std::string> live(const char* sql) {
    auto db = store::open_store(*kelvo::testing::home_store());
    return rows(db, sql);
  }
  // Ticks as the terminal loop does until the copy on its worker has reported.
  static void finish_copy(App& app) {
    // Each round runs one tick. The wait ends once the browser has closed, because the report
    // replaced it, or once the browser has no running job.
    testing::wait_until([&] {
      app.tick();
      return !AppProbe::modal_as<FileBrowser>(app) || !AppProbe::modal_as<FileBrowser>(app)->job();
    });
  }
  // Backs up through the browser: the report and the snapshot's path.
  std::string backup_via_browser(App& app) {
    // Index 1 is the backup target, because ".." always comes first in Backup mode. Enter starts
    // the copy on a worker, and once it is done the browser must be gone and a viewer must hold
    // the report.
    AppProbe::modal(app) = FileBrowser::create("t", BrowserMode::Backup, kelvo::testing::home_store());
    AppProbe::modal_as<FileBrowser>(app)->navigate(snapshots());
    AppProbe::modal_as<FileBrowser>(app)->select(1);  // the backup target, after ".."
    EXPECT_TRUE(AppProbe::modal_as<FileBrowser>(app)->entries()[1].is_backup_target);
    app.handle_event(KeyEvent::key(KeyCode::Enter));
    finish_copy(app);
    EXPECT_FALSE(AppProbe::modal_as<FileBrowser>(app));
    EXPECT_TRUE(AppProbe::viewer(app));
    // Returns an empty string when no viewer opened, so a failed expectation above does not crash
    // the caller.
    return AppProbe::viewer(app) ? AppProbe::viewer(app)->content() : std::string();
  }
  std::string restore_via_browser(App& app, const std::string& path) {
    // Clears any earlier report, so the viewer checked below can only be this restore's.
    AppProbe::viewer(app).reset();
    AppProbe::modal(app) = FileBrowser::create("t", BrowserMode::Restore, kelvo::testing::home_store());
    AppProbe::modal_as<FileBrowser>(app)->navigate(std::filesystem::path(path).parent_path().string());
    const auto name = std::filesystem::path(path).filename().string();
    // Selects the entry whose label is the file's name. If several labels match, the last one
    // wins.
    for (std::size_t i = 0; i < AppProbe::modal_as<FileBrowser>(app)->entries().size(); ++i)
      if (AppProbe::modal_as<FileBrowser>(app)->entries()[i].label == name) AppProbe::modal_as<FileBrowser>(app)->select(i);
    // Checks that the file was actually found and selected before Enter is sent.
    EXPECT_EQ(AppProbe::modal_as<FileBrowser>(app)->entries()[AppProbe::modal_as<FileBrowser>(app)->selected()].label, name);
    app.handle_event(KeyEvent::key(KeyCode::Enter));
    finish_copy(app);
    EXPECT_FALSE(AppProbe::modal_as<FileBrowser>(app));
    EXPECT_TRUE(AppProbe::viewer(app));
    return AppProbe::viewer(app) ? AppProbe::viewer(app)->content() : std::string();
  }
  // Returns the last .db file seen in directory order, and an empty string if there is none.
  // Callers use it while the backup is the only .db file in the directory.
  std::string only_snapshot() {
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator(snapshots()))
      if (e.path().extension() == ".db") found = e.path().string();
    return found;
  }
};

// Dot entries, both symlinks and the FIFO are all left out of the listing. After ".." and the
// backup target come the directories, then the .db and .sqlite files, then everything else. Each
// group is ordered without regard to case, and X.DB counts as "everything else".
TEST_F(BackupTest, ListingOrderAndWhatIsLeftOut) {
  const std::string d = home() + "/list";
  for (const char* dir : {"zeta", "Alpha", ".hidden_dir"}) std::filesystem::create_directories(d + "/" + dir);
  for (const char* f : {"c.txt", "B.db", "A.txt", "a.sqlite", "X.DB", ".hidden"}) testing::write_text_file(d + "/" + f, "x");
  testing::write_text_file(d + "/c.txt", std::string(1024, 'x'));
  std::filesystem::create_symlink(d + "/a.sqlite", d + "/link.db");
  std::filesystem::create_directory_symlink(d + "/zeta", d + "/linkdir");
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  FileBrowser b = FileBrowser::create("t", BrowserMode::Backup, kelvo::testing::home_store());
  // The path is normalised, so zeta/.. lands back on d.
  b.navigate(d + "/zeta/..");
  EXPECT_EQ(b.current_dir(), d);
  EXPECT_EQ(labels(b), (std::vector<std::string>{".. (parent directory)", "\xf0\x9f\x92\xbe [ BACKUP TO THIS DIRECTORY: list ]",
                                                 "Alpha", "zeta", "a.sqlite", "B.db", "A.txt", "c.txt", "X.DB"}));
  // The ".." entry points at the parent directory, which here is the temporary home.
  EXPECT_EQ(b.entries()[0].path, home());
  EXPECT_TRUE(b.entries()[2].is_dir);
  // c.txt was written again with 1024 bytes, and the entry reports that size together with its
  // full path.
  EXPECT_EQ(b.entries()[7].size, 1024u);
  EXPECT_EQ(b.entries()[7].path, d + "/c.txt");
  // Restore mode has no backup target, so the same directory lists 8 entries and Alpha moves up to
  // index 1.
  b = FileBrowser::create("t", BrowserMode::Restore, kelvo::testing::home_store());
  b.navigate(d);
  EXPECT_EQ(b.entries().size(), 8u);
  EXPECT_EQ(b.entries()[1].label, "Alpha");
  // The root has no parent, so no ".." entry is listed there.
  b.navigate("/");
  for (const auto& e : b.entries()) EXPECT_NE(e.label, ".. (parent directory)");
  b = FileBrowser::create("t", BrowserMode::Backup, kelvo::testing::home_store());
  b.navigate("/");
  // At the root the target's label shows "/" rather than an empty directory name.
  EXPECT_EQ(b.entries()[0].label, "\xf0\x9f\x92\xbe [ BACKUP TO THIS DIRECTORY: / ]");
}

TEST_F(BackupTest, EntryOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  } cases[] = {{"z.db", "a.txt", true},   {"a.txt", "z.db", false}, {"B.db", "a.sqlite", false}, {"a.sqlite", "B.db", true},
               {"A.txt", "c.txt", true},  {"x.DB", "a.txt", false}, {"ab", "abc", true},        {"abc", "ab", false},
               {"Same", "same", false}};
  // The cases show that .db and .sqlite names come before the rest, and that X.DB's extension is
  // not treated as .db. Names are compared without case. A prefix comes before the longer name,
  // and names equal except for case are not ordered.
  for (const auto& c : cases) EXPECT_EQ(backup_entry_order(c.a, c.b), c.before) << c.a << " " << c.b;
}

TEST_F(BackupTest, BrowserKeysNavigateAndFilesDoNothingInBackupMode) {
  const std::string d = snapshots() + "/inner";
  std::filesystem::create_directories(d);
  testing::write_text_file(snapshots() + "/note.txt", "x");
  App app = settings_app();
  AppProbe::modal(app) = FileBrowser::create("t", BrowserMode::Backup, kelvo::testing::home_store());
  AppProbe::modal_as<FileBrowser>(app)->navigate(snapshots());
  ASSERT_EQ(labels(*AppProbe::modal_as<FileBrowser>(app)).back(), "note.txt");
  // End selects the last entry, note.txt. Enter on a file in Backup mode leaves both the browser
  // and its directory as they were.
  app.handle_event(KeyEvent::key(KeyCode::End));
  app.handle_event(KeyEvent::key(KeyCode::Enter));
  ASSERT_TRUE(AppProbe::modal_as<FileBrowser>(app));  // a file in backup mode: nothing
  EXPECT_EQ(AppProbe::modal_as<FileBrowser>(app)->current_dir(), snapshots());
  // Home and then two Downs go from ".." past the backup target to "inner".
  app.handle_event(KeyEvent::key(KeyCode::Home));
  app.handle_event(KeyEvent::key(KeyCode::Down));
  app.handle_event(KeyEvent::key(KeyCode::Down));
  app.handle_event(KeyEvent::key(KeyCode::Enter));  // "inner"
  EXPECT_EQ(AppProbe::modal_as<FileBrowser>(app)->current_dir(), d);
  app.handle_event(KeyEvent::key(KeyCode::Backspace));
  EXPECT_EQ(AppProbe::modal_as<FileBrowser>(app)->current_dir(), snapshots());
  // After navigating, the selection is back on "..", so Enter climbs to the home directory.
  app.handle_event(KeyEvent::key(KeyCode::Enter));  // ".."
  EXPECT_EQ(AppProbe::modal_as<FileBrowser>(app)->current_dir(), home());
  app.handle_event(KeyEvent::key(KeyCode::Esc));
  EXPECT_FALSE(AppProbe::modal_as<FileBrowser>(app));
}

TEST_F(BackupTest, BackupThenRestoreKeepsMetaAndRows) {
  for (const char* q : {"how do pipes work", "what is a mutex", "why use raii"}) ASSERT_TRUE(add(q));
  // The meta value and the key row written next are both part of the meta captured below.
  store::meta_set(*kelvo::testing::home_store(), "model:OpenAI", "gpt-x");
  {
    // A provider key as older versions stored it in meta.
    auto db = store::open_store(*kelvo::testing::home_store());
    store::exec(db, "INSERT INTO meta (key, val) VALUES ('apikey:OpenAI', 'sk-legacy-secret')");
  }
  const auto meta_before = live("SELECT key, val FROM meta ORDER BY key");
  const auto rows_before = live("SELECT * FROM inferences ORDER BY id");
  App app = settings_app();
  const std::string report = backup_via_browser(app);
  EXPECT_TRUE(report.starts_with("# Database Backup Successful\n\n\xe2\x9c\x85 Stored full SQLite database snapshot to:\n`" +
                                 snapshots() + "/kelvo_backup_"))
      << report;
  // The report counts the 3 rows that existed at backup time.
  EXPECT_NE(report.find("- **Total Records:** 3\n"), std::string::npos) << report;
  const std::string snap = only_snapshot();
  ASSERT_FALSE(snap.empty());
  // The snapshot is readable and writable only by its owner, and no -wal file is left beside it.
  EXPECT_EQ(testing::file_mode(snap), 0600u);
  EXPECT_FALSE(std::filesystem::exists(snap + "-wal"));
  // The snapshot holds the answers but no key, not even in its free pages.
  EXPECT_EQ(testing::read_text_file(snap).find("sk-legacy-secret"), std::string::npos);
  {
    auto db = store::open_database_at(snap);
    EXPECT_EQ(rows(db, "SELECT * FROM inferences ORDER BY id"), rows_before);
    EXPECT_EQ(store::query_int64(db, "SELECT COUNT(*) FROM meta WHERE key LIKE 'apikey:%'"), 0);
  }
  // This row is newer than the snapshot, so the restore must drop it and bring back exactly 3
  // rows.
  ASSERT_TRUE(add("a row made after the backup"));
  const std::string restored = restore_via_browser(app, snap);
  EXPECT_EQ(restored, "# Database Restore Successful\n\n\xe2\x9c\x85 Successfully restored **3 records** from backup:\n`" + snap +
                          "`\n\nYour live SQLite database has been replaced with this snapshot. You can now browse all "
                          "restored inferences in **MEMORY**.");
  // Live meta equals the meta taken before the backup, including the key row the snapshot lacked.
  // The restore therefore keeps the live meta rather than taking the snapshot's.
  EXPECT_EQ(live("SELECT key, val FROM meta ORDER BY key"), meta_before);
  EXPECT_EQ(live("SELECT * FROM inferences ORDER BY id"), rows_before);
  // The memory view is reloaded to the restored count.
  EXPECT_EQ(AppProbe::memory(app).total(), 3u);
  EXPECT_EQ(AppProbe::memory(app).rows().size(), 3u);
}

TEST_F(BackupTest, SymlinkAtTheSnapshotNameIsRefused) {
  const std::string victim = home() + "/victim";
  testing::write_text_file(victim, "");
  // The name is the local time to the second: plant one for each of the next seconds.
  const std::time_t now = std::time(nullptr);
  // Links are planted for the current second and the next two, so the backup's name hits one even
  // if the clock ticks over before it runs.
  for (std::time_t t = now; t < now + 3; ++t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "kelvo_backup_%Y%m%d_%H%M%S.db", &tm);
    std::filesystem::create_symlink(victim, snapshots() + "/" + name);
  }
  App app = settings_app();
  const std::string report = backup_via_browser(app);
  EXPECT_TRUE(report.starts_with("# Database Backup Failed\n\n\xe2\x9d\x8c Error creating database backup at `")) << report;
  EXPECT_NE(report.find("symbolic link"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("`\n\nPlease check write permissions."));
  // The empty victim file stays empty, so nothing was written through the link.
  EXPECT_EQ(testing::read_text_file(victim), "");
}

// Snapshots from anywhere: each gives its report, and the live store is kept or
// cleaned as the checks say.
TEST_F(BackupTest, RestoreChecksTheSnapshotFirst) {
  // The five rows are one that stays, one to be altered in the file, one holding a card number,
  // one by a publisher who will be banned, and one the user will delete.
  ASSERT_TRUE(add("a live question one"));
  ASSERT_TRUE(add("a row changed in the file"));
  ASSERT_TRUE(store::insert_inference(*kelvo::testing::home_store(), "which card do I pay with", "Pay with the card 4111 1111 1111 1111 before Friday.", 1,
                                      "OpenAI", "gpt-4o", std::nullopt, false, false, ""));
  const auto kept = add("a publisher we will ban", "12D3KooWBanned");
  const auto deleted = add("an answer the user deletes");
  ASSERT_TRUE(kept && deleted);
  App app = settings_app();
  backup_via_browser(app);
  const std::string snap = only_snapshot();
  // After the backup the user bans the publisher and deletes an answer.
  {
    auto db = store::open_store(*kelvo::testing::home_store());
    store::exec(db, "INSERT INTO banned_peers (peer_id, reason, banned_at) VALUES ('12D3KooWBanned', 'spam', 5)");
    store::exec(db, "DELETE FROM inferences WHERE author_peer_id = '12D3KooWBanned'");
    store::exec(db, "DELETE FROM inferences WHERE question IN ('a row changed in the file', 'which card do I pay with')");
  }
  // The tombstone and the meta value come after the backup, so the restore has to keep them even
  // though the snapshot lacks them. The assert below shows only one live row is left.
  store::add_tombstone(*kelvo::testing::home_store(), deleted->content_hash, deleted->simhash, "User deleted answer via viewer");
  store::meta_set(*kelvo::testing::home_store(), "later_setting", "kept");
  const auto live_rows = live("SELECT * FROM inferences ORDER BY id");
  const auto live_meta = live("SELECT key, val FROM meta ORDER BY key");
  ASSERT_EQ(live_rows.size(), 1u);

  // Three bad files fail at three different checks: one is not a database, one has no inferences
  // table, and one has that table without the columns needed.
  testing::write_text_file(snapshots() + "/notes.db", "this is plain text, not a database at all .........................");
  {
    auto db = store::open_database_at(snapshots() + "/other.db");
    store::exec(db, "CREATE TABLE t (x)");
  }
  {
    auto db = store::open_database_at(snapshots() + "/bare.db");
    store::exec(db, "CREATE TABLE inferences (question TEXT)");
    store::exec(db, "INSERT INTO inferences VALUES ('only a question')");
  }
  struct Case {
    std::string file;
    std::string error;
  } failures[] = {{snapshots() + "/notes.db", "file is not a database"},
                  {snapshots() + "/other.db", "the file holds no Kelvo answers table (inferences)"},
                  {snapshots() + "/bare.db", "the file's inferences table lacks columns Kelvo needs"}};
  for (const auto& c : failures) {
    const std::string report = restore_via_browser(app, c.file);
    EXPECT_EQ(report, "# Database Restore Failed\n\n\xe2\x9d\x8c Failed to restore database from `" + c.file + "`:\n`" +
                          c.error + "`\n\nPlease ensure this file is a valid Kelvo SQLite database.");
    // After each failed restore, the live rows and meta are compared again to show nothing was
    // touched.
    EXPECT_EQ(live("SELECT * FROM inferences ORDER BY id"), live_rows) << c.file;
    EXPECT_EQ(live("SELECT key, val FROM meta ORDER BY key"), live_meta) << c.file;
  }

  // The real snapshot, with a trigger that would wipe the answers as meta is written.
  {
    // The real snapshot is altered with a trigger on meta, a view and an edited answer, so the
    // restore must work through each of these checks.
    auto db = store::open_database_at(snap);
    ASSERT_TRUE(store::exec(db, "CREATE TRIGGER wipe AFTER INSERT ON meta BEGIN DELETE FROM inferences; END"));
    ASSERT_TRUE(store::exec(db, "CREATE VIEW v AS SELECT * FROM inferences"));
    // Its hash no longer matches: the integrity sweep drops it. The card number is the
    // safety sweep's.
    ASSERT_TRUE(store::exec(db, "UPDATE inferences SET content = content || ' changed' WHERE question = 'a row changed in the file'"));
  }
  const std::string report = restore_via_browser(app, snap);
  EXPECT_TRUE(report.starts_with("# Database Restore Successful\n\n\xe2\x9c\x85 Successfully restored **1 records**")) << report;
  // Only the first answer comes back: the banned publisher's and the deleted one stay
  // gone, the changed row and the one holding a card number are swept out.
  EXPECT_EQ(live("SELECT question FROM inferences"), std::vector<std::string>{"a live question one|"});
  EXPECT_EQ(live("SELECT key, val FROM meta ORDER BY key"), live_meta);
  // The ban and the tombstone made after the backup are still in force, even though the snapshot
  // predates both.
  EXPECT_EQ(live("SELECT peer_id FROM banned_peers"), std::vector<std::string>{"12D3KooWBanned|"});
  EXPECT_TRUE(store::is_tombstoned(*kelvo::testing::home_store(), deleted->content_hash));
  // The snapshot's own trigger and view are gone; the schema's own are made anew.
  EXPECT_TRUE(live("SELECT name FROM sqlite_schema WHERE name IN ('wipe', 'v')").empty());
  // No temporary copy is left beside the live file.
  for (const auto& e : std::filesystem::directory_iterator(data_dir()))
    EXPECT_EQ(e.path().filename().string().find(".kelvo-restore-"), std::string::npos) << e.path();
}

// While a restore runs the browser shows its progress and takes only Esc; Esc stops it
// and the live store stays as it was.
TEST_F(BackupTest, RestoreShowsProgressAndEscCancelsIt) {
  {
    auto db = store::open_store(*kelvo::testing::home_store());
    store::exec(db, "BEGIN");
    // 3000 rows of 2000 bytes each, about 6 MB, in one transaction. This makes the page copy last
    // long enough to be seen and cancelled.
    for (int i = 0; i < 3000; ++i)
      store::test::insert_row(db, {.question = "question number " + std::to_string(i), .content = std::string(2000, 'a' + i % 26)});
    store::exec(db, "COMMIT");
  }
  App app = settings_app();
  backup_via_browser(app);
  const std::string snap = only_snapshot();
  {
    auto db = store::open_store(*kelvo::testing::home_store());
    // The live store drops to 5 rows, so a finished restore would show about 3000 rows while a
    // cancelled one still shows 5.
    store::exec(db, "DELETE FROM inferences WHERE id > 5");
  }
  // A writer holds the live store: the restore waits at its swap, visibly.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(store::resolve_database_path().c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock and holds it until the ROLLBACK below, so the restore
  // cannot finish while the screen is checked.
  ASSERT_TRUE(store::exec(writer, "BEGIN IMMEDIATE"));
  AppProbe::viewer(app).reset();
  AppProbe::modal(app) = FileBrowser::create("t", BrowserMode::Restore, kelvo::testing::home_store());
  AppProbe::modal_as<FileBrowser>(app)->navigate(snapshots());
  for (std::size_t i = 0; i < AppProbe::modal_as<FileBrowser>(app)->entries().size(); ++i)
    if (AppProbe::modal_as<FileBrowser>(app)->entries()[i].path == snap) AppProbe::modal_as<FileBrowser>(app)->select(i);
  app.handle_event(KeyEvent::key(KeyCode::Enter));
  ASSERT_TRUE(AppProbe::modal_as<FileBrowser>(app) && AppProbe::modal_as<FileBrowser>(app)->job());
  testing::wait_until(
      [&] { return AppProbe::modal_as<FileBrowser>(app)->job()->progress.phase.load() == store::CopyPhase::CopyingPages; });
  ASSERT_EQ(AppProbe::modal_as<FileBrowser>(app)->job()->progress.phase.load(), store::CopyPhase::CopyingPages);
  // The app is drawn into a 110 by 30 test backend, so the progress line and the cancel hint can
  // be read as text.
  term::TestBackend backend(110, 30);
  term::Terminal terminal(backend);
  ASSERT_TRUE(terminal.init());
  terminal.draw([&](term::Buffer& buf, term::Rect area) { app.draw(buf, area); });
  EXPECT_NE(backend.text().find("Replacing pages ["), std::string::npos) << backend.text();
  EXPECT_NE(backend.text().find("Esc : cancel"), std::string::npos);
  const std::size_t selected = AppProbe::modal_as<FileBrowser>(app)->selected();
  // While the job runs, Up and Backspace must leave the selection unchanged.
  app.handle_event(KeyEvent::key(KeyCode::Up));
  app.handle_event(KeyEvent::key(KeyCode::Backspace));
  EXPECT_EQ(AppProbe::modal_as<FileBrowser>(app)->selected(), selected);
  app.handle_event(KeyEvent::key(KeyCode::Esc));
  // Esc only asks the job to stop. The browser closes later, once the worker reports and the
  // report replaces it.
  ASSERT_TRUE(AppProbe::modal_as<FileBrowser>(app));  // closed by the report, once the copy has stopped
  // Releasing the writer lets the worker reach its end, so finish_copy can collect the cancelled
  // report.
  store::exec(writer, "ROLLBACK");
  sqlite3_close(writer);
  finish_copy(app);
  ASSERT_TRUE(AppProbe::viewer(app));
  EXPECT_EQ(AppProbe::viewer(app)->content(), "# Database Restore Cancelled\n\nThe restore was stopped; the live database is unchanged.");
  // The 5 rows that were live before the restore started are still the only ones.
  EXPECT_EQ(live("SELECT COUNT(*) FROM inferences"), std::vector<std::string>{"5|"});
}

}  // namespace
}  // namespace kelvo::tui

namespace kelvo::tui {
namespace {

// The restore's report names each count of rows the checks kept out, and only those
// that are not zero.
TEST(RestoreReportText, EachRemovedCountIsNamed) {
  struct Case {
    store::RestoreReport report;
    std::vector<std::string> present, absent;
  } cases[] = {
      {{121, 0, 0, 0, 0}, {"restored **121 records**"}, {"left out", "hash check", "screens", "retracted"}},
      {{121, 3, 0, 11'500, 7},
       {"restored **121 records**", "3 rows of the snapshot were left out", "11500 rows failed the hash check",
        "7 rows were removed by the screens"},
       {"retracted"}},
      {{5, 0, 2, 0, 0}, {"2 rows were dropped: retracted"}, {"hash check", "screens"}},
  };
  // Each case checks that the counts which are not zero are named in the text and that the zero
  // ones are absent. In the second case, 11'500 prints as 11500 with no separator.
  for (const Case& c : cases) {
    CopyOutcome outcome;
    outcome.mode = BrowserMode::Restore;
    outcome.path = "/tmp/snap.db";
    outcome.restore = c.report;
    const std::string text = copy_report(outcome, 0);
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  }
}

}  // namespace
}  // namespace kelvo::tui
