// `kelvo uninstall` in a real terminal (tmux), after a `service install` with a stub
// systemctl: choose, confirm, read the report, and check what is left on disk.
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "install/test_support.h"
#include "process.h"
#include "tmux_pane.h"
#include "test_env.h"

namespace kelvo::install {
namespace {

using namespace std::chrono_literals;
using testing::read_text_file;

// Each test gets a temporary home, a tmux pane on a socket inside it, stub commands under stubs/
// and a copy of the program at ~/.local/bin/kelvo, so the uninstaller only touches files under
// that home.
class UninstallTmuxTest : public testing::TempHomeTest {
 protected:
  // The skip comes before any setup, so on a machine without tmux the pane stays empty and
  // TearDown has nothing to close.
  void SetUp() override {
    if (!testing::TmuxPane::available()) GTEST_SKIP() << "tmux is not installed";
    pane_.emplace(home() + "/tmux.sock", "u");
    std::filesystem::create_directories(home() + "/stubs");
    // This stub only appends its arguments to calls.log, so the first test can check which
    // systemctl calls were made and in what order.
    test::write_script(home() + "/stubs/systemctl", "echo \"systemctl $*\" >> '" + home() + "/calls.log'\n");
    test::write_script(home() + "/stubs/gtk-update-icon-cache", "exit 0\n");
    std::filesystem::create_directories(home() + "/.local/bin");
    // The uninstaller deletes this copy, not the built test binary.
    std::filesystem::copy_file(testing::kelvo_binary(), exe());
  }
  void TearDown() override { pane_.reset(); }
  std::string exe() const { return home() + "/.local/bin/kelvo"; }
  bool present(const std::string& rel) const { return std::filesystem::exists(home() + "/" + rel); }
  // Optional because it can only be built after the tmux check; resetting it in TearDown closes
  // the pane.
  std::optional<testing::TmuxPane> pane_;
};

TEST_F(UninstallTmuxTest, ChooseConfirmAndExactlyTheChosenThingsAreGone) {
  const std::string path = home() + "/stubs:/usr/bin:/bin";
  // The stub directory leads PATH, so `service install` reaches the stub systemctl instead of the
  // real one.
  auto install = testing::run_process(exe(), {"service", "install"}, {{"PATH", path}});
  ASSERT_EQ(install.exit_status, 0) << install.err;
  // Only the first line is expected to survive: the marker comment and the export under it are the
  // PATH lines the uninstaller removes.
  testing::write_text_file(home() + "/.bashrc", "alias ll='ls -l'\n# Kelvo binary PATH\nexport PATH=\"$HOME/.local/bin:$PATH\"\n");
  // Among these data files only kelvo.log is expected to go, because Logs is the only data item
  // switched on below.
  for (const char* f : {"kelvo.log", ".env", "node_identity.bin"}) testing::write_text_file(data_dir() + "/" + f, "x");

  // After the uninstaller exits, the shell records its exit status and the terminal mode, then
  // sleeps so the pane stays open for the checks.
  const std::string cmd = "HOME='" + home() + "' PATH='" + path + "' KELVO_SOCK='" + home() + "/none.sock' '" + exe() +
                          "' uninstall; echo \"exit=$?\" > '" + home() + "/exit.txt'; stty -a > '" + home() +
                          "/stty.txt'; sleep 60";
  ASSERT_EQ(pane_->start(cmd).exit_status, 0);
  ASSERT_TRUE(pane_->shows("Kelvo Uninstaller")) << pane_->screen();
  // Logs on, the launcher and icons off; the rest as they start.
  for (int i = 0; i < 5; ++i) pane_->keys({"Down"});
  // Five Downs then Space toggle one row; four Ups then Space toggle another, leaving the cursor
  // on the launcher row, which the next check expects unchecked.
  pane_->keys({"Space"});
  for (int i = 0; i < 4; ++i) pane_->keys({"Up"});
  pane_->keys({"Space"});
  ASSERT_TRUE(pane_->shows("> [ ] Application launcher & icons")) << pane_->screen();
  // The first Enter leads to the confirmation listing of what goes and what stays; the second
  // Enter carries out the removal.
  pane_->keys({"Enter"});
  ASSERT_TRUE(pane_->shows("WILL REMOVE:")) << pane_->screen();
  EXPECT_NE(pane_->screen().find("WILL KEEP:"), std::string::npos);
  pane_->keys({"Enter"});
  ASSERT_TRUE(pane_->shows("Uninstall complete.")) << pane_->screen();
  const std::string report = pane_->screen();
  // Each chosen item must appear in the report with the same leading mark.
  for (const char* line : {"\xe2\x9c\x93 Background daemon service", "\xe2\x9c\x93 PATH lines in shell config",
                           "\xe2\x9c\x93 MCP integrations", "\xe2\x9c\x93 Logs",
                           "\xe2\x9c\x93 Executable (~/.local/bin/kelvo)"})
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  // The executable's line must come after MCP integrations, so it is the last thing removed.
  EXPECT_LT(report.find("MCP integrations"), report.find("Executable (~/.local/bin/kelvo)")) << "the executable last";
  // Any key leaves the report; the shell then writes exit.txt and stty.txt.
  pane_->keys({"x"});
  // Waits for content, not just the file, because the shell's redirection creates stty.txt before
  // stty writes into it.
  ASSERT_TRUE(pane_->wait_for([&] { return present("stty.txt") && !read_text_file(home() + "/stty.txt").empty(); }));
  EXPECT_EQ(read_text_file(home() + "/exit.txt"), "exit=0\n");
  const std::string mode = read_text_file(home() + "/stty.txt");
  // "-icanon" in `stty -a` output would mean canonical input was still off, that is, the
  // uninstaller left the terminal in raw mode.
  EXPECT_EQ(mode.find("-icanon"), std::string::npos) << mode;
  // The uninstaller must leave the alternate screen and show the cursor again.
  EXPECT_EQ(pane_->display("#{alternate_on}"), "0\n");
  EXPECT_EQ(pane_->display("#{cursor_flag}"), "1\n");

  for (const char* gone : {".config/systemd/user/kelvo.service", ".local/bin/kelvo", ".kelvo/kelvo.log"})
    EXPECT_FALSE(present(gone)) << gone;
  // Items not chosen stay, including the database that the uninstaller never received a choice for
  // here.
  for (const char* kept : {".local/share/applications/kelvo.desktop", ".local/share/icons/hicolor/32x32/apps/kelvo.png",
                           ".kelvo/.env", ".kelvo/node_identity.bin", ".kelvo/kelvo.db"})
    EXPECT_TRUE(present(kept)) << kept;
  EXPECT_EQ(read_text_file(home() + "/.bashrc"), "alias ll='ls -l'\n");
  // The MCP config file is kept, with the server map emptied.
  EXPECT_EQ(read_text_file(home() + "/.cursor/mcp.json"), "{\n  \"mcpServers\": {}\n}");
  // Stop must be logged directly before disable.
  EXPECT_NE(read_text_file(home() + "/calls.log").find("systemctl --user stop kelvo\nsystemctl --user disable kelvo\n"),
            std::string::npos);
}

TEST_F(UninstallTmuxTest, AResizeRedrawsTheCursorRowStaysInViewAndSigtermRestoresTheTerminal) {
  const std::string path = home() + "/stubs:/usr/bin:/bin";
  // The inner shell gives its process id to the uninstaller it becomes.
  const std::string cmd = "HOME='" + home() + "' PATH='" + path + "' KELVO_SOCK='" + home() +
                          "/none.sock' sh -c 'echo $$ > \"" + home() + "/pid.txt\"; exec \"" + exe() +
                          "\" uninstall'; echo \"exit=$?\" > '" + home() + "/exit.txt'; stty -a > '" + home() +
                          "/stty.txt'; sleep 60";
  ASSERT_EQ(pane_->start(cmd).exit_status, 0);
  ASSERT_TRUE(pane_->shows("Kelvo Uninstaller")) << pane_->screen();
  // Shrinks the window to 20 columns by 5 rows while the uninstaller waits for a key.
  ASSERT_EQ(pane_->tmux({"resize-window", "-t", "u", "-x", "20", "-y", "5"}).exit_status, 0);
  // Redrawn at the new width without a key: the frame closes at the 20th column.
  ASSERT_TRUE(pane_->wait_for([&] {
    // Only the first screen row is compared.
    const std::string first = pane_->screen().substr(0, pane_->screen().find('\n'));
    return first.ends_with("\xe2\x94\x90");
  })) << pane_->screen();
  // Eight Downs move the cursor past the fifth row, so the list must scroll for the cursor's row
  // to stay visible.
  for (int i = 0; i < 8; ++i) pane_->keys({"Down"});
  EXPECT_TRUE(pane_->shows("> [ ] Local")) << "the cursor's row is in view\n" << pane_->screen();

  // The inner shell writes its pid before exec, so this number is the uninstaller's own process
  // id.
  ASSERT_TRUE(pane_->wait_for([&] { return present("pid.txt") && !read_text_file(home() + "/pid.txt").empty(); }));
  const pid_t pid = std::stoi(read_text_file(home() + "/pid.txt"));
  // The signal goes straight to the uninstaller, not through tmux keys.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(pane_->wait_for([&] { return present("stty.txt") && !read_text_file(home() + "/stty.txt").empty(); }));
  // A shell reports 143, that is 128 plus SIGTERM's number 15, for a command ended by SIGTERM or
  // exiting with that status.
  EXPECT_EQ(read_text_file(home() + "/exit.txt"), "exit=143\n");
  const std::string mode = read_text_file(home() + "/stty.txt");
  // Raw mode, the alternate screen and the hidden cursor must all be undone on SIGTERM, as on a
  // normal exit.
  EXPECT_EQ(mode.find("-icanon"), std::string::npos) << mode;
  EXPECT_EQ(pane_->display("#{alternate_on}"), "0\n");
  EXPECT_EQ(pane_->display("#{cursor_flag}"), "1\n");
}

TEST_F(UninstallTmuxTest, SystemctlsOutputIsShownInTheReportNotWrittenOverTheScreen) {
  // This stub prints one line on stdout and one on stderr and logs nothing.
  test::write_script(home() + "/stubs/systemctl", "echo \"Removed '/x/kelvo.service'.\"\necho 'Failed to connect to bus' >&2\n");
  const std::string path = home() + "/stubs:/usr/bin:/bin";
  const std::string cmd = "HOME='" + home() + "' PATH='" + path + "' KELVO_SOCK='" + home() + "/none.sock' '" + exe() +
                          "' uninstall; sleep 60";
  ASSERT_EQ(pane_->start(cmd).exit_status, 0);
  ASSERT_TRUE(pane_->shows("Kelvo Uninstaller")) << pane_->screen();
  // Enter here accepts the default choices.
  pane_->keys({"Enter"});
  ASSERT_TRUE(pane_->shows("WILL REMOVE:")) << pane_->screen();
  pane_->keys({"Enter"});
  ASSERT_TRUE(pane_->shows("Uninstall complete.")) << pane_->screen();
  const std::string report = pane_->screen();
  // Inside the report's frame, under the service's line, never at the screen's left edge.
  EXPECT_NE(report.find("\xe2\x94\x82" "Failed to connect to bus"), std::string::npos) << report;
  // Counts copies of systemctl's stdout line that start a screen row; any such copy was written
  // over the screen outside the report.
  std::size_t at_edge = 0;
  for (std::size_t p = report.find("Removed '"); p != std::string::npos; p = report.find("Removed '", p + 1))
    if (p == 0 || report[p - 1] == '\n') ++at_edge;
  EXPECT_EQ(at_edge, 0u) << report;
}

}  // namespace
}  // namespace kelvo::install
