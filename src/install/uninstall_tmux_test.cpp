// `kelvo uninstall` in a real terminal (tmux), after a `service install` with a stub
// systemctl: choose, confirm, read the report, and check what is left on disk.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "install/test_support.h"
#include "process.h"
#include "test_env.h"

namespace kelvo::install {
namespace {

using namespace std::chrono_literals;
using testing::read_text_file;

class UninstallTmuxTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    sock_ = home() + "/tmux.sock";
    std::filesystem::create_directories(home() + "/stubs");
    test::write_script(home() + "/stubs/systemctl", "echo \"systemctl $*\" >> '" + home() + "/calls.log'\n");
    test::write_script(home() + "/stubs/gtk-update-icon-cache", "exit 0\n");
    std::filesystem::create_directories(home() + "/.local/bin");
    std::filesystem::copy_file(testing::kelvo_binary(), exe());
  }
  void TearDown() override {
    if (!sock_.empty()) tmux({"kill-server"});
  }
  std::string exe() const { return home() + "/.local/bin/kelvo"; }
  testing::ProcessResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", sock_, "-f", "/dev/null"});
    return testing::run_process("/usr/bin/tmux", args, {{"TERM", "xterm-256color"}});
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "u"}).out; }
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
  void keys(std::vector<std::string> k) {
    k.insert(k.begin(), {"send-keys", "-t", "u"});
    tmux(k);
  }
  bool present(const std::string& rel) const { return std::filesystem::exists(home() + "/" + rel); }
  std::string sock_;
};

TEST_F(UninstallTmuxTest, ChooseConfirmAndExactlyTheChosenThingsAreGone) {
  const std::string path = home() + "/stubs:/usr/bin:/bin";
  auto install = testing::run_process(exe(), {"service", "install"}, {{"PATH", path}});
  ASSERT_EQ(install.exit_status, 0) << install.err;
  testing::write_text_file(home() + "/.bashrc", "alias ll='ls -l'\n# Kelvo binary PATH\nexport PATH=\"$HOME/.local/bin:$PATH\"\n");
  for (const char* f : {"kelvo.log", ".env", "node_identity.bin"}) testing::write_text_file(data_dir() + "/" + f, "x");

  const std::string cmd = "HOME='" + home() + "' PATH='" + path + "' KELVO_SOCK='" + home() + "/none.sock' '" + exe() +
                          "' uninstall; echo \"exit=$?\" > '" + home() + "/exit.txt'; stty -a > '" + home() +
                          "/stty.txt'; sleep 60";
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "u", "-x", "110", "-y", "30", "sh", "-c", cmd}).exit_status, 0);
  ASSERT_TRUE(shows("Kelvo Uninstaller")) << screen();
  // Logs on, the launcher and icons off; the rest as they start.
  for (int i = 0; i < 5; ++i) keys({"Down"});
  keys({"Space"});
  for (int i = 0; i < 4; ++i) keys({"Up"});
  keys({"Space"});
  ASSERT_TRUE(shows("> [ ] Application launcher & icons")) << screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("WILL REMOVE:")) << screen();
  EXPECT_NE(screen().find("WILL KEEP:"), std::string::npos);
  keys({"Enter"});
  ASSERT_TRUE(shows("Uninstall complete.")) << screen();
  const std::string report = screen();
  for (const char* line : {"\xe2\x9c\x93 Background daemon service", "\xe2\x9c\x93 PATH lines in shell config",
                           "\xe2\x9c\x93 MCP integrations", "\xe2\x9c\x93 Logs",
                           "\xe2\x9c\x93 Executable (~/.local/bin/kelvo)"})
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  EXPECT_LT(report.find("MCP integrations"), report.find("Executable (~/.local/bin/kelvo)")) << "the executable last";
  keys({"x"});
  ASSERT_TRUE(wait_for([&] { return present("stty.txt") && !read_text_file(home() + "/stty.txt").empty(); }));
  EXPECT_EQ(read_text_file(home() + "/exit.txt"), "exit=0\n");
  const std::string mode = read_text_file(home() + "/stty.txt");
  EXPECT_EQ(mode.find("-icanon"), std::string::npos) << mode;
  EXPECT_EQ(tmux({"display", "-p", "-t", "u", "#{alternate_on}"}).out, "0\n");
  EXPECT_EQ(tmux({"display", "-p", "-t", "u", "#{cursor_flag}"}).out, "1\n");

  for (const char* gone : {".config/systemd/user/kelvo.service", ".local/bin/kelvo", ".kelvo/kelvo.log"})
    EXPECT_FALSE(present(gone)) << gone;
  for (const char* kept : {".local/share/applications/kelvo.desktop", ".local/share/icons/hicolor/32x32/apps/kelvo.png",
                           ".kelvo/.env", ".kelvo/node_identity.bin", ".kelvo/kelvo.db"})
    EXPECT_TRUE(present(kept)) << kept;
  EXPECT_EQ(read_text_file(home() + "/.bashrc"), "alias ll='ls -l'\n");
  EXPECT_EQ(read_text_file(home() + "/.cursor/mcp.json"), "{\n  \"mcpServers\": {}\n}");
  EXPECT_NE(read_text_file(home() + "/calls.log").find("systemctl --user stop kelvo\nsystemctl --user disable kelvo\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvo::install
