// The terminal UI as a user meets it: --snapshot against committed renderings, and the
// real program in a real terminal (tmux) with its restore after quitting and after a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "store/meta.h"
#include "test_env.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

std::string fixture_path(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / name).string();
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
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    sock_ = home() + "/tmux.sock";
  }
  void TearDown() override {
    if (!sock_.empty()) tmux({"kill-server"});
  }
  testing::ProcessResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", sock_, "-f", "/dev/null"});
    return testing::run_process("/usr/bin/tmux", args, {{"TERM", "xterm-256color"}});
  }
  // Runs kelvo in a 110 x 30 pane; when it ends, the pane's shell writes the terminal
  // mode (stty -a) to a file and waits.
  void start(const std::string& cwd = "") {
    const std::string cmd = (cwd.empty() ? std::string() : "cd '" + cwd + "' && ") + "echo $$ > '" + home() + "/shell.pid'; HOME='" + home() + "' KELVO_SOCK='" + home() +
                            "/none.sock' KELVO_LISTEN_PORT=0 TZ=UTC '" + testing::kelvo_binary() + "'; stty -a > '" + home() +
                            "/stty.txt'; sleep 60";
    std::filesystem::remove(home() + "/stty.txt");
    const auto r = tmux({"new-session", "-d", "-s", "k", "-x", "110", "-y", "30", "sh", "-c", cmd});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "k"}).out; }
  bool wait_for(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool shows(const std::string& text) {
    return wait_for([&] { return screen().find(text) != std::string::npos; });
  }
  void keys(const std::vector<std::string>& k) {
    std::vector<std::string> args = {"send-keys", "-t", "k"};
    args.insert(args.end(), k.begin(), k.end());
    tmux(args);
  }
  // After kelvo ended: the mode the shell found and whether the pane is still on the
  // alternate screen.
  void expect_restored() {
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(home() + "/stty.txt") &&
                                      !testing::read_text_file(home() + "/stty.txt").empty(); }));
    const std::string mode = testing::read_text_file(home() + "/stty.txt");
    EXPECT_NE(mode.find(" icanon"), std::string::npos) << mode;
    EXPECT_EQ(mode.find("-icanon"), std::string::npos) << mode;
    EXPECT_EQ(mode.find("-echo "), std::string::npos) << mode;
    EXPECT_EQ(tmux({"display", "-p", "-t", "k", "#{alternate_on}"}).out, "0\n");
    EXPECT_EQ(tmux({"display", "-p", "-t", "k", "#{cursor_flag}"}).out, "1\n");
  }
  std::string sock_;
};

TEST_F(TmuxTest, GateTabsAndQuitRestoreTheTerminal) {
  start();
  ASSERT_TRUE(shows("[ Enter / Y : Accept & Connect ]")) << screen();
  EXPECT_NE(screen().find("Kelvo Terms of Service & Legal Framework"), std::string::npos);
  keys({"Enter"});
  ASSERT_TRUE(shows("Ask the network ...")) << screen();
  EXPECT_EQ(store::meta_get("terms_accepted_version"), "2.0.0");
  keys({"Tab"});
  ASSERT_TRUE(shows("0 records \xc2\xb7 1 GB reserved")) << screen();
  keys({"Tab"});
  keys({"Tab"});
  ASSERT_TRUE(shows("Ask the network ...")) << screen();
  keys({"-l", "hello \xe4\xb8\xad"});
  ASSERT_TRUE(shows("hello \xe4\xb8\xad")) << screen();
  EXPECT_TRUE(shows("7/80")) << screen();
  keys({"C-c"});
  expect_restored();
}

TEST_F(TmuxTest, CachedAnswerMemoryAndDelete) {
  ASSERT_EQ(kelvo({"--seed"}).exit_status, 0);
  store::meta_set("terms_accepted_version", "2.0.0");
  start();
  ASSERT_TRUE(shows("Ask the network ...")) << screen();
  keys({"-l", "How does ownership decide when a value is dropped in Rust?"});
  keys({"Enter"});
  ASSERT_TRUE(shows("PROVIDER: OpenAI")) << screen();
  EXPECT_NE(screen().find("How does ownership decide when a value is dropped in Rust?"), std::string::npos);
  keys({"Escape"});
  ASSERT_TRUE(shows("Ask the network ...")) << screen();
  keys({"Tab"});
  ASSERT_TRUE(shows("120 records")) << screen();
  keys({"d"});
  ASSERT_TRUE(shows("Delete this record?")) << screen();
  keys({"1"});
  ASSERT_TRUE(shows("119 records")) << screen();
  EXPECT_EQ(screen().find("Delete this record?"), std::string::npos);
  keys({"C-c"});
  expect_restored();
}

TEST_F(TmuxTest, KilledProcessRestoresTheTerminal) {
  store::meta_set("terms_accepted_version", "2.0.0");
  start();
  ASSERT_TRUE(shows("Ask the network ...")) << screen();
  const std::string shell = testing::read_text_file(home() + "/shell.pid");
  const std::string children = testing::read_text_file("/proc/" + std::to_string(std::stoi(shell)) + "/task/" +
                                                       std::to_string(std::stoi(shell)) + "/children");
  ASSERT_FALSE(children.empty());
  ASSERT_EQ(::kill(std::stoi(children), SIGTERM), 0);
  expect_restored();
}

// SETTINGS in a real terminal: a changed hit rate is kept, a backup is written into the
// folder the program started in, and restoring it reports the rows.
TEST_F(TmuxTest, SettingsBackupAndRestore) {
  store::meta_set("terms_accepted_version", "2.0.0");
  const std::string folder = home() + "/snapshots";
  std::filesystem::create_directories(folder);
  start(folder);
  ASSERT_TRUE(shows("Ask the network ...")) << screen();
  keys({"Tab", "Tab"});
  ASSERT_TRUE(shows("Hit rate threshold  85%")) << screen();
  keys({"Down", "Down", "Down", "Right"});
  ASSERT_TRUE(shows("Hit rate threshold  90%")) << screen();
  EXPECT_EQ(store::meta_get("threshold_idx"), "4");
  keys({"Down", "Down", "Down", "Down", "Enter"});  // past freshness, provider and key to the backup row
  ASSERT_TRUE(shows("Backup Database: Select Target Directory")) << screen();
  ASSERT_TRUE(shows("BACKUP TO THIS DIRECTORY: snapshots")) << screen();
  keys({"Down", "Enter"});
  ASSERT_TRUE(shows("Database Backup Successful")) << screen();
  std::string snapshot;
  for (const auto& e : std::filesystem::directory_iterator(folder)) snapshot = e.path().filename().string();
  ASSERT_TRUE(snapshot.starts_with("kelvo_backup_")) << snapshot;
  keys({"Escape", "Down", "Enter"});
  ASSERT_TRUE(shows("Restore Database: Select Backup (.db) File")) << screen();
  ASSERT_TRUE(shows(snapshot)) << screen();
  keys({"Down", "Enter"});
  ASSERT_TRUE(shows("Database Restore Successful")) << screen();
  EXPECT_TRUE(shows("0 records")) << screen();
  EXPECT_EQ(store::meta_get("threshold_idx"), "4");  // the live settings stay
  keys({"Escape", "C-c"});
  expect_restored();
}

}  // namespace
}  // namespace kelvo
