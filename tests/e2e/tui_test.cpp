// The terminal UI as a user meets it: --snapshot against committed renderings, and the
// real program in a real terminal (tmux) with its restore after quitting and after a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "tmux_pane.h"
#include "store/database.h"
#include "store/meta.h"
#include "store/providers.h"
#include "store/records.h"
#include "store/sql.h"
#include "store/test_rows.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

std::string fixture_path(const std::string& name) {
  // Not __FILE__: the compiler cache rewrites it relative to the build folder.
  return (std::filesystem::path(KELVO_SOURCE_DIR) / "tests" / "e2e" / "fixtures" / name).string();
}

class TuiTest : public testing::TempHomeTest {
 protected:
  testing::ProcessResult kelvo(const std::vector<std::string>& args) {
    return testing::run_process(testing::kelvo_binary(), args, {{"KELVO_SOCK", home() + "/none.sock"}, {"TZ", "UTC"}, {"KELVO_LISTEN_PORT", "0"}});
  }
};

// Five screens of a seeded store under UTC, byte for byte. A change of the screens
// shows here as a diff of the fixture, to be looked at and committed.
TEST_F(TuiTest, SnapshotMatchesTheCommittedScreens) {
  ASSERT_EQ(kelvo({"--seed"}).exit_status, 0);
  const auto r = kelvo({"--snapshot"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  if (std::getenv("UPDATE_FIXTURES")) testing::write_text_file(fixture_path("snapshot.txt"), r.out);
  EXPECT_EQ(r.out, testing::read_text_file(fixture_path("snapshot.txt")));
  // Five headings, each followed by 30 rows and an empty line; no row ends in a blank.
  std::istringstream in(r.out);
  std::string line;
  int lines = 0, headings = 0;
  while (std::getline(in, line)) {
    ++lines;
    if (line.rfind("============== ", 0) == 0) ++headings;
    EXPECT_TRUE(line.empty() || line.back() != ' ') << line;
  }
  EXPECT_EQ(headings, 5);
  EXPECT_EQ(lines, 5 * 32);
}

// A tmux server of the test's own, on a socket in the temporary HOME.
class TmuxTest : public TuiTest {
 protected:
  void SetUp() override {
    if (!testing::TmuxPane::available()) GTEST_SKIP() << "tmux is not installed";
    pane_.emplace(home() + "/tmux.sock", "k");
  }
  void TearDown() override { pane_.reset(); }
  // Runs kelvo in a 110 x 30 pane; when it ends, the pane's shell writes the terminal
  // mode (stty -a) to a file and waits.
  void start(const std::string& cwd = "") {
    const std::string cmd = (cwd.empty() ? std::string() : "cd '" + cwd + "' && ") + "echo $$ > '" + home() + "/shell.pid'; HOME='" + home() + "' KELVO_SOCK='" + home() +
                            "/none.sock' KELVO_LISTEN_PORT=0 TZ=UTC '" + testing::kelvo_binary() + "'; echo $? > '" + home() + "/status.txt'; stty -a > '" +
                            home() + "/stty.txt'; sleep 60";
    std::filesystem::remove(home() + "/stty.txt");
    const auto r = pane_->start(cmd);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  // After kelvo ended: the mode the shell found and whether the pane is still on the
  // alternate screen.
  void expect_restored() {
    ASSERT_TRUE(pane_->wait_for([&] { return std::filesystem::exists(home() + "/stty.txt") &&
                                      !testing::read_text_file(home() + "/stty.txt").empty(); }));
    const std::string mode = testing::read_text_file(home() + "/stty.txt");
    EXPECT_NE(mode.find(" icanon"), std::string::npos) << mode;
    EXPECT_EQ(mode.find("-icanon"), std::string::npos) << mode;
    EXPECT_EQ(mode.find("-echo "), std::string::npos) << mode;
    EXPECT_EQ(pane_->display("#{alternate_on}"), "0\n");
    EXPECT_EQ(pane_->display("#{cursor_flag}"), "1\n");
  }
  std::optional<testing::TmuxPane> pane_;
};

TEST_F(TmuxTest, GateTabsAndQuitRestoreTheTerminal) {
  start();
  ASSERT_TRUE(pane_->shows("[ Enter / Y : Accept & Connect ]")) << pane_->screen();
  EXPECT_NE(pane_->screen().find("Kelvo Terms of Service & Legal Framework"), std::string::npos);
  pane_->keys({"Enter"});
  ASSERT_TRUE(pane_->shows("Ask the network ...")) << pane_->screen();
  EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "terms_accepted_version"), "2.0.0");
  pane_->keys({"Tab"});
  ASSERT_TRUE(pane_->shows("0 records \xc2\xb7 1 GB reserved")) << pane_->screen();
  pane_->keys({"Tab"});
  pane_->keys({"Tab"});
  ASSERT_TRUE(pane_->shows("Ask the network ...")) << pane_->screen();
  pane_->keys({"-l", "hello \xe4\xb8\xad"});
  ASSERT_TRUE(pane_->shows("hello \xe4\xb8\xad")) << pane_->screen();
  EXPECT_TRUE(pane_->shows("7/80")) << pane_->screen();
  pane_->keys({"C-c"});
  expect_restored();
}

TEST_F(TmuxTest, CachedAnswerMemoryAndDelete) {
  ASSERT_EQ(kelvo({"--seed"}).exit_status, 0);
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0");
  start();
  ASSERT_TRUE(pane_->shows("Ask the network ...")) << pane_->screen();
  pane_->keys({"-l", "How does ownership decide when a value is dropped in Rust?"});
  pane_->keys({"Enter"});
  ASSERT_TRUE(pane_->shows("PROVIDER: OpenAI")) << pane_->screen();
  EXPECT_NE(pane_->screen().find("How does ownership decide when a value is dropped in Rust?"), std::string::npos);
  pane_->keys({"Escape"});
  ASSERT_TRUE(pane_->shows("Ask the network ...")) << pane_->screen();
  pane_->keys({"Tab"});
  ASSERT_TRUE(pane_->shows("120 records")) << pane_->screen();
  pane_->keys({"d"});
  ASSERT_TRUE(pane_->shows("Delete this record?")) << pane_->screen();
  pane_->keys({"1"});
  ASSERT_TRUE(pane_->shows("119 records")) << pane_->screen();
  EXPECT_EQ(pane_->screen().find("Delete this record?"), std::string::npos);
  pane_->keys({"C-c"});
  expect_restored();
}

// An answer with skin-toned emoji, scrolled in the viewer: tmux draws a skin tone as a
// glyph of its own, and the viewer's cells must agree, or a scroll leaves stray glyphs
// and shifted text behind.
TEST_F(TmuxTest, SkinTonedEmojiLeaveNothingBehindWhenTheViewerScrolls) {
  const std::string thumbs = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";  // thumbs up, medium skin tone
  std::string content;
  const auto tail = [](int i) { return std::string(static_cast<std::size_t>(i % 9 + 1), static_cast<char>('a' + i % 26)); };
  for (int i = 10; i < 70; ++i) content += "- " + thumbs + " row " + std::to_string(i) + " " + tail(i) + "\n";
  ASSERT_TRUE(store::insert_inference(*kelvo::testing::home_store(), "How do I say yes with an emoji?", content, 0, "OpenAI", "gpt-4o", std::nullopt,
                                      false, false, ""));
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0");
  start();
  ASSERT_TRUE(pane_->shows("Ask the network ...")) << pane_->screen();
  pane_->keys({"Tab"});
  ASSERT_TRUE(pane_->shows("1 records")) << pane_->screen();
  pane_->keys({"Enter"});
  ASSERT_TRUE(pane_->shows("row 10 ")) << pane_->screen();
  for (int i = 0; i < 12; ++i) pane_->keys({"Down"});
  pane_->keys({"PageDown"});
  ASSERT_TRUE(pane_->wait_for([&] { return pane_->screen().find("row 10 ") == std::string::npos; })) << pane_->screen();
  // On to the end: the last row showing marks the frame that the checks read.
  pane_->keys({"End"});
  ASSERT_TRUE(pane_->shows("row 69 ")) << pane_->screen();
  // Every row of the answer reads exactly as written, then only blanks to the frame.
  const std::string screen = pane_->screen();
  std::istringstream lines(screen);
  std::size_t rows = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" row ");
    if (at == std::string::npos) continue;
    ++rows;
    const int i = std::stoi(line.substr(at + 5, 2));
    const std::string expected = thumbs + " row " + std::to_string(i) + " " + tail(i);
    ASSERT_GE(at, thumbs.size()) << line;
    EXPECT_EQ(line.substr(at - thumbs.size(), expected.size()), expected) << screen;
    const std::string after = line.substr(at - thumbs.size() + expected.size());
    EXPECT_EQ(after.find_first_not_of(' '), after.find("\xe2\x94\x82")) << "a stray glyph after row " << i << ":\n" << screen;
  }
  EXPECT_GT(rows, 10u) << screen;
  pane_->keys({"C-c"});
  expect_restored();
}

// The pid of the kelvo the pane's shell started.
pid_t kelvo_pid(const std::string& home) {
  const int shell = std::stoi(testing::read_text_file(home + "/shell.pid"));
  const std::string children =
      testing::read_text_file("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
  return children.empty() ? -1 : std::stoi(children);
}

// Each terminating signal hands the terminal back before the process ends.
TEST_F(TmuxTest, KilledProcessRestoresTheTerminal) {
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0");
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    pane_.emplace(home() + "/tmux-" + std::to_string(sig) + ".sock", "k");  // a server of its own each time
    start();
    ASSERT_TRUE(pane_->shows("Ask the network ...")) << pane_->screen();
    const pid_t pid = kelvo_pid(home());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    expect_restored();
  }
}

// MEMORY over 2,000 answers: End and PageUp jump past the rows the UI has read, and the
// rows there appear once its store worker has read them, with no further key.
TEST_F(TmuxTest, ScrollingPastTheReadRowsShowsThemOnceRead) {
  {
    auto db = store::open_store(*kelvo::testing::home_store());
    ASSERT_TRUE(store::exec(db.get(), "BEGIN"));
    for (int i = 0; i < 2000; ++i)
      store::test::insert_row(db.get(), {.question = "question number " + std::to_string(i) + " of the scroll",
                                         .timestamp = 1'700'000'000 - i});
    ASSERT_TRUE(store::exec(db.get(), "COMMIT"));
  }
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0");
  store::meta_set(*kelvo::testing::home_store(), store::META_SHARDING_MODE, "1");  // newest first: row i is listed i-th
  start();
  ASSERT_TRUE(pane_->shows("Ask the network ...")) << pane_->screen();
  pane_->keys({"Tab"});
  ASSERT_TRUE(pane_->shows("2000 records")) << pane_->screen();
  pane_->keys({"End"});
  ASSERT_TRUE(pane_->shows("question number 1999 of the scroll")) << pane_->screen();
  pane_->keys({"PageUp", "PageUp", "PageUp", "PageUp", "PageUp", "PageUp", "PageUp", "PageUp"});
  // Eight pages of 26 rows up from the last: row 1791 heads the list.
  ASSERT_TRUE(pane_->shows("question number 1791 of the scroll")) << pane_->screen();
  EXPECT_TRUE(testing::TmuxPane::wait_for([&] { return pane_->screen().find("\xc2\xb7 \xc2\xb7 \xc2\xb7") == std::string::npos; }))
      << pane_->screen();
  EXPECT_NE(pane_->screen().find("question number 1800 of the scroll"), std::string::npos) << pane_->screen();
  pane_->keys({"C-c"});
  expect_restored();
}

// Started on a store another process holds the write lock on, and whose hashes need
// filling (an older program's rows): the first frame comes within seconds and says what
// is happening; the UI is there once the lock is let go.
TEST_F(TmuxTest, FirstFrameComesWhileAnotherProcessHoldsTheWriteLock) {
  ASSERT_EQ(kelvo({"--seed"}).exit_status, 0);
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0");
  auto writer = store::open_database_at(store::resolve_database_path());
  ASSERT_TRUE(store::exec(writer, "UPDATE inferences SET content_hash = ''"));
  ASSERT_TRUE(store::exec(writer, "BEGIN IMMEDIATE"));
  start();
  EXPECT_TRUE(testing::TmuxPane::wait_for([&] { return pane_->screen().find("Opening the local store") != std::string::npos; }, 5s)) << pane_->screen();
  ASSERT_TRUE(store::exec(writer, "COMMIT"));
  ASSERT_TRUE(pane_->shows("Ask the network ...")) << pane_->screen();
  pane_->keys({"Tab"});
  ASSERT_TRUE(pane_->shows("120 records")) << pane_->screen();
  EXPECT_EQ(store::query_int64(writer.get(), "SELECT COUNT(*) FROM inferences WHERE content_hash = ''"), 0);
  pane_->keys({"C-c"});
  expect_restored();
  EXPECT_EQ(testing::read_text_file(home() + "/status.txt"), "0\n");
}

// A store that fails under the UI: a delete from a viewer after the database was
// replaced by a file that is none is reported and the UI goes on; a store that fails
// while the UI builds itself (after raw mode and the alternate screen) ends it with
// status 1 and the error, on a terminal handed back.
TEST_F(TmuxTest, StoreErrorsAreReportedAndAnEndingOneRestoresTheTerminal) {
  ASSERT_EQ(kelvo({"--seed"}).exit_status, 0);
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0");
  start();
  ASSERT_TRUE(pane_->shows("Ask the network ...")) << pane_->screen();
  pane_->keys({"Tab"});
  ASSERT_TRUE(pane_->shows("120 records")) << pane_->screen();
  pane_->keys({"Enter"});
  ASSERT_TRUE(pane_->shows("PROVIDER:")) << pane_->screen();
  const std::string db = home() + "/.kelvo/kelvo.db";
  for (const char* tail : {"-wal", "-shm"}) std::filesystem::remove(db + tail);
  testing::write_text_file(db + ".new", std::string(8192, 'x'));
  std::filesystem::rename(db + ".new", db);
  pane_->keys({"d", "1"});
  ASSERT_TRUE(pane_->shows("file is not a database")) << pane_->screen();
  pane_->keys({"Escape", "C-c"});
  expect_restored();
  EXPECT_EQ(testing::read_text_file(home() + "/status.txt"), "0\n");

  pane_.emplace(home() + "/tmux-broken.sock", "k");
  start();
  expect_restored();
  EXPECT_EQ(testing::read_text_file(home() + "/status.txt"), "1\n");
  EXPECT_TRUE(pane_->shows("Error: ")) << pane_->screen();  // reported on the normal screen
  EXPECT_TRUE(pane_->shows("file is not a database")) << pane_->screen();
}

// SETTINGS in a real terminal: a changed hit rate is kept, a backup is written into the
// folder the program started in, and restoring it reports the rows.
TEST_F(TmuxTest, SettingsBackupAndRestore) {
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0");
  const std::string folder = home() + "/snapshots";
  std::filesystem::create_directories(folder);
  start(folder);
  ASSERT_TRUE(pane_->shows("Ask the network ...")) << pane_->screen();
  pane_->keys({"Tab", "Tab"});
  ASSERT_TRUE(pane_->shows("Hit rate threshold  85%")) << pane_->screen();
  pane_->keys({"Down", "Down", "Down", "Right"});
  ASSERT_TRUE(pane_->shows("Hit rate threshold  90%")) << pane_->screen();
  EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "threshold_idx"), "4");
  pane_->keys({"Down", "Down", "Down", "Down", "Enter"});  // past freshness, provider and key to the backup row
  ASSERT_TRUE(pane_->shows("Backup Database: Select Target Directory")) << pane_->screen();
  ASSERT_TRUE(pane_->shows("BACKUP TO THIS DIRECTORY: snapshots")) << pane_->screen();
  pane_->keys({"Down", "Enter"});
  ASSERT_TRUE(pane_->shows("Database Backup Successful")) << pane_->screen();
  std::string snapshot;
  for (const auto& e : std::filesystem::directory_iterator(folder)) snapshot = e.path().filename().string();
  ASSERT_TRUE(snapshot.starts_with("kelvo_backup_")) << snapshot;
  pane_->keys({"Escape", "Down", "Enter"});
  ASSERT_TRUE(pane_->shows("Restore Database: Select Backup (.db) File")) << pane_->screen();
  ASSERT_TRUE(pane_->shows(snapshot)) << pane_->screen();
  pane_->keys({"Down", "Enter"});
  ASSERT_TRUE(pane_->shows("Database Restore Successful")) << pane_->screen();
  EXPECT_TRUE(pane_->shows("0 records")) << pane_->screen();
  EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "threshold_idx"), "4");  // the live settings stay
  pane_->keys({"Escape", "C-c"});
  expect_restored();
}

// A snapshot listed in the browser and then replaced by a FIFO: Enter reports it and
// the UI still answers keys (it used to wait on the FIFO for good).
TEST_F(TmuxTest, RestoreOfAFifoIsRefusedAndTheUiGoesOn) {
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0");
  const std::string folder = home() + "/snapshots";
  std::filesystem::create_directories(folder);
  testing::write_text_file(folder + "/snap.db", "a listed file");
  start(folder);
  ASSERT_TRUE(pane_->shows("Ask the network ...")) << pane_->screen();
  pane_->keys({"Tab", "Tab", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Enter"});
  ASSERT_TRUE(pane_->shows("Restore Database: Select Backup (.db) File")) << pane_->screen();
  ASSERT_TRUE(pane_->shows("snap.db")) << pane_->screen();
  std::filesystem::remove(folder + "/snap.db");
  ASSERT_EQ(::mkfifo((folder + "/snap.db").c_str(), 0600), 0);
  pane_->keys({"Down", "Enter"});
  ASSERT_TRUE(pane_->shows("Database Restore Failed")) << pane_->screen();
  EXPECT_TRUE(pane_->shows("the file is not a regular file")) << pane_->screen();
  pane_->keys({"Escape", "Tab"});
  ASSERT_TRUE(pane_->shows("Ask the network ...")) << pane_->screen();
  pane_->keys({"C-c"});
  expect_restored();
}

}  // namespace
}  // namespace kelvo
