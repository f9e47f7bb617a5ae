// `kelvo service` as a user runs it: a copy of the real binary, a temporary HOME and
// stub systemctl / gtk-update-icon-cache programs that log their arguments.
#include "install/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "install/icons.h"
#include "install/test_support.h"
#include "process.h"
#include "store/meta.h"
#include "test_env.h"
#include "wait.h"
#include "test_store.h"

namespace kelvo::install {
namespace {

using testing::ProcessResult;
using testing::read_text_file;

// Fixture that runs a copy of the real binary as a child process in the temporary home, with the
// system tools it calls replaced by logging stubs. Tests check stdout, stderr, the exit status,
// the files under home() and the ordered log of stub calls.
class ServiceCommandTest : public testing::TempHomeTest {
 protected:
  // The systemctl stub logs its command line before the failure check, so a failing call still
  // shows in calls(). "$2" is the verb after --user: "systemctl --user enable --now kelvo" fails
  // only when STUB_FAIL is "enable".
  ServiceCommandTest() {
    std::filesystem::create_directories(stubs());
    // Each stub logs "<name> <args>" and fails when its verb is named in STUB_FAIL.
    test::write_script(stubs() + "/systemctl",
                       "echo \"systemctl $*\" >> \"$STUB_LOG\"\n[ \"$2\" = \"$STUB_FAIL\" ] && exit 1\nexit 0\n");
    test::write_script(stubs() + "/gtk-update-icon-cache", "echo \"gtk-update-icon-cache $*\" >> \"$STUB_LOG\"\n");
  }
  std::string stubs() const { return dir_.file("stubs"); }
  std::string log() const { return dir_.file("calls.log"); }
  // These are the three destinations the binary is expected to derive from HOME: the systemd user
  // unit, the launcher entry and the hicolor theme root, under which each icon size gets its own
  // folder.
  std::string unit() const { return home() + "/.config/systemd/user/kelvo.service"; }
  std::string desktop() const { return home() + "/.local/share/applications/kelvo.desktop"; }
  std::string theme() const { return home() + "/.local/share/icons/hicolor"; }

  // A copy of the kelvo binary at dir/kelvo, so the unit names a path of the test's choosing.
  std::string place_binary(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const std::string exe = dir + "/kelvo";
    std::filesystem::copy_file(testing::kelvo_binary(), exe, std::filesystem::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    return exe;
  }
  // try_emplace leaves a key the case already set alone, so a case's own variables win over these
  // defaults. A case whose PATH is an empty folder hides the stubs, and systemctl cannot be found
  // at all.
  ProcessResult kelvo(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    if (exe_.empty()) exe_ = place_binary(dir_.file("bin"));
    // Only the stubs are on PATH: the machine's own systemctl is never reached.
    env.try_emplace("PATH", stubs());
    env.try_emplace("STUB_LOG", log());
    // This socket path in the temporary home is one nothing in these tests listens on, so status
    // reports the daemon as stopped.
    env.try_emplace("KELVO_SOCK", home() + "/none.sock");
    return testing::run_process(exe_, args, env);
  }
  // The log exists only after some stub has run, so a run that reached no tool reads as the empty
  // string, which the tables use for "no calls".
  std::string calls() const { return std::filesystem::exists(log()) ? read_text_file(log()) : ""; }

  std::string install_out(const std::string& mcp_lines) const {
    return "Successfully installed and enabled Kelvo systemd user service.\n"
           "Unit file: " + unit() + "\n"
           "The node is now active in the background and will start automatically on login.\n" +
           mcp_lines + "Created application launcher: " + desktop() + "\n" + SUMMARY;
  }
  std::string mcp_lines() const {
    return "Auto-configured MCP server in " + home() + "/.config/Claude/claude_desktop_config.json (Claude Desktop (Linux))\n"
           "Auto-configured MCP server in " + home() + "/.cursor/mcp.json (Cursor (User))\n"
           "MCP server auto-configuration active: Cursor and Claude can query Kelvo.\n";
  }
  static constexpr const char* SUMMARY =
      "\n[Kelvo] Zero-friction installation complete!\n"
      "- Background Daemon: ACTIVE (boots on system start)\n"
      "- MCP Integration:   CONFIGURED (Cursor & Claude Desktop)\n"
      "- Terminal TUI:      Ready ('kelvo')\n\n";

  std::string exe_;
};

// Installs twice from two locations, the second with a space in its path, without clearing the
// home in between, so the second round overwrites the first round's files.
TEST_F(ServiceCommandTest, InstallWritesEveryFileAndEnablesTheUnit) {
  for (const std::string& dir : {dir_.file("bin"), dir_.file("my apps")}) {
    exe_ = place_binary(dir);
    std::filesystem::remove(log());
    auto r = kelvo({"service", "install"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, install_out(mcp_lines()));
    EXPECT_EQ(read_text_file(unit()), unit_file_text(exe_));
    EXPECT_EQ(read_text_file(desktop()), desktop_entry_text(exe_));
    // The unit is reloaded before it is enabled and started, and the icon cache is refreshed last,
    // once, over the theme root.
    EXPECT_EQ(calls(), "systemctl --user daemon-reload\nsystemctl --user enable --now kelvo\n"
                       "gtk-update-icon-cache -q -f " + theme() + "\n");
    for (const AppIcon& icon : app_icons()) {
      const std::string png = theme() + "/" + std::string(icon.size_dir) + "/apps/kelvo.png";
      EXPECT_EQ(read_text_file(png), std::string(reinterpret_cast<const char*>(icon.png.data()), icon.png.size())) << png;
    }
    // Installing records acceptance of the terms in the store under the temporary home, besides
    // creating an MCP client config.
    EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "terms_accepted"), "true");
    EXPECT_TRUE(std::filesystem::exists(home() + "/.cursor/mcp.json"));
  }
  // After the loop the unit holds the "my apps" round: the path is wrapped in double quotes
  // because of its space, and the daemon starts with --accept-terms.
  EXPECT_NE(read_text_file(unit()).find("\nExecStart=\"" + dir_.file("my apps") + "/kelvo\" daemon --accept-terms\n"),
            std::string::npos)
      << read_text_file(unit());
}

// Cases: a failing enable still leaves the unit written, and a failing daemon-reload is no error
// at all. A missing systemctl fails at the enable step, and a missing HOME fails before the unit
// is written.
TEST_F(ServiceCommandTest, InstallFailuresStopWithTheStepsText) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
    bool unit_written;
  } cases[] = {
      {"enable fails", {{"STUB_FAIL", "enable"}}, "Error installing service: systemctl enable --now failed.\n", true},
      {"reload fails, ignored", {{"STUB_FAIL", "daemon-reload"}}, "", true},
      {"no systemctl", {{"PATH", dir_.file("empty")}},
       "Error installing service: Failed to enable systemd service: No such file or directory\n", true},
      {"no HOME", {{"HOME", std::nullopt}, {"KELVO_DB", home() + "/terms.db"}},
       "Error installing service: HOME environment variable not set\n", false},
  };
  for (const auto& c : cases) {
    // Wiping .config before each run makes unit_written reflect only this run, not an earlier
    // case.
    std::filesystem::remove_all(home() + "/.config");
    auto r = kelvo({"service", "install"}, c.env);
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.exit_status, c.err.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(std::filesystem::exists(unit()), c.unit_written) << c.name;
  }
  // Without HOME the acceptance is stored before the failure.
  testing::ScopedEnv db;
  db.set("KELVO_DB", home() + "/terms.db");
  EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "terms_accepted"), "true");
}

// A regular file where the 128x128 folder belongs makes its apps folder impossible to create, yet
// the 512 and 256 sizes are written and 64x64 is never reached. The install still exits 0 with its
// usual stdout, but the icon cache is not refreshed.
TEST_F(ServiceCommandTest, AnIconDirectoryThatCannotBeMadeEndsTheIconsButNotTheInstall) {
  std::filesystem::create_directories(theme());
  testing::write_text_file(theme() + "/128x128", "a file where a folder belongs");
  auto r = kelvo({"service", "install"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "Failed to create icon dir " + theme() + "/128x128/apps: Not a directory\n");
  EXPECT_EQ(r.out, install_out(mcp_lines()));
  EXPECT_TRUE(std::filesystem::exists(theme() + "/512x512/apps/kelvo.png"));
  EXPECT_TRUE(std::filesystem::exists(theme() + "/256x256/apps/kelvo.png"));
  EXPECT_FALSE(std::filesystem::exists(theme() + "/64x64"));
  EXPECT_EQ(calls().find("gtk-update-icon-cache"), std::string::npos) << "no cache refresh for a partial set";
}

// A launcher path that is a folder and an MCP client config that is a FIFO each get their own
// stderr line, while the install exits 0. Stdout drops the launcher line and reports the MCP setup
// as partial.
TEST_F(ServiceCommandTest, TheSummarySaysWhatWasWrittenAndWhatWasNot) {
  // A launcher that is a folder, and an MCP client file that is a FIFO (read at once, refused).
  std::filesystem::create_directories(desktop());
  std::filesystem::create_directories(home() + "/.cursor");
  ASSERT_EQ(::mkfifo((home() + "/.cursor/mcp.json").c_str(), 0600), 0);
  auto r = kelvo({"service", "install"});
  EXPECT_EQ(r.exit_status, 0);
  const std::string cursor = home() + "/.cursor/mcp.json";
  // The MCP refusal comes before the launcher failure, the same order as their lines in
  // install_out.
  EXPECT_EQ(r.err, "Refusing to modify " + cursor + ": " + cursor + " is not a regular file.\n"
                   "Failed to write " + desktop() + ": Is a directory\n");
  EXPECT_NE(r.out.find("MCP server configured only for Claude Desktop (Linux); not for Cursor (User) (see above).\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Created application launcher"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("- MCP Integration:   PARTLY CONFIGURED (Claude Desktop (Linux) only)\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::is_directory(desktop()));
}

// Covers every verb but install: a bare service and status with extra arguments both report
// status, and verbs match case-sensitively. Uninstall goes on past a failing stop; without HOME it
// fails after stop and disable but before daemon-reload.
TEST_F(ServiceCommandTest, TheOtherWords) {
  const std::string stopped =
      "Checking Kelvo service status...\n\n"
      "Status:          STOPPED (Daemon is not responding to IPC)\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string out_start, err, calls;
  } cases[] = {
      {{"service"}, {}, 0, stopped, "", ""},
      {{"service", "status", "extra"}, {}, 0, stopped, "", ""},
      {{"service", "start"}, {}, 0, "Kelvo service started.\n", "", "systemctl --user start kelvo\n"},
      {{"service", "stop"}, {}, 0, "Kelvo service stopped.\n", "", "systemctl --user stop kelvo\n"},
      {{"service", "start"}, {{"STUB_FAIL", "start"}}, 1, "",
       "Error starting service: Failed to start Kelvo service via systemctl.\n", "systemctl --user start kelvo\n"},
      {{"service", "stop"}, {{"STUB_FAIL", "stop"}}, 1, "",
       "Error stopping service: Failed to stop Kelvo service via systemctl.\n", "systemctl --user stop kelvo\n"},
      {{"service", "start"}, {{"PATH", dir_.file("empty")}}, 1, "",
       "Error starting service: Failed to execute systemctl: No such file or directory\n", ""},
      {{"service", "restart"}, {}, 1, "",
       "Unknown service command: restart. Available: install, uninstall, status, start, stop, mcp\n", ""},
      {{"service", "Install"}, {}, 1, "",
       "Unknown service command: Install. Available: install, uninstall, status, start, stop, mcp\n", ""},
      {{"service", "uninstall"}, {{"STUB_FAIL", "stop"}}, 0, "Kelvo service uninstalled.\n", "",
       "systemctl --user stop kelvo\nsystemctl --user disable kelvo\nsystemctl --user daemon-reload\n"},
      {{"service", "uninstall"}, {{"HOME", std::nullopt}}, 1, "",
       "Error uninstalling service: HOME environment variable not set\n",
       "systemctl --user stop kelvo\nsystemctl --user disable kelvo\n"},
      {{"service", "mcp"}, {}, 0, mcp_lines(), "", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log());
    auto r = kelvo(c.args, c.env);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_status, c.status) << name;
    // Only a prefix of stdout is compared, because status output continues past its fixed lines;
    // an empty expected prefix instead requires stdout to be empty as a whole.
    EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start) << name;
    if (c.out_start.empty()) {
      EXPECT_EQ(r.out, "") << name;
    }
    EXPECT_EQ(r.err, c.err) << name;
    EXPECT_EQ(calls(), c.calls) << name;
  }
}

// Uninstalling the service removes only the unit, and the launcher, icons and MCP config written
// by install all stay.
TEST_F(ServiceCommandTest, UninstallRemovesOnlyTheUnitFile) {
  ASSERT_EQ(kelvo({"service", "install"}).exit_status, 0);
  auto r = kelvo({"service", "uninstall"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "Kelvo service uninstalled.\n");
  EXPECT_FALSE(std::filesystem::exists(unit()));
  // The interactive uninstaller removes these.
  EXPECT_TRUE(std::filesystem::exists(desktop()));
  EXPECT_TRUE(std::filesystem::exists(theme() + "/32x32/apps/kelvo.png"));
  EXPECT_TRUE(std::filesystem::exists(home() + "/.cursor/mcp.json"));
}

// The whole road with the real service manager. A user systemd instance reads units
// only from its own home, never from a test's temporary one, so this case also needs
// KELVO_TEST_USER_SYSTEMD=1: a disposable machine whose real home may be written.
TEST(ServiceSystemdTest, InstallRunsADaemonThatAnswersStatusThenStopAndUninstall) {
  // Asks the real systemctl, by absolute path rather than through PATH, for the user manager's
  // state; the first line of its output is the state word.
  auto probe = testing::run_process("/usr/bin/systemctl", {"--user", "is-system-running"});
  const std::string state = probe.out.substr(0, probe.out.find('\n'));
  if (state != "running" && state != "degraded") GTEST_SKIP() << "no user systemd instance runs here (" << state << ")";
  const char* opt_in = std::getenv("KELVO_TEST_USER_SYSTEMD");
  if (!opt_in || std::string_view(opt_in) != "1")
    GTEST_SKIP() << "a user systemd instance runs, but it reads units from the real home; set KELVO_TEST_USER_SYSTEMD=1 "
                    "on a disposable machine to run this case";
  // Unlike the fixture, this runs the built binary itself with this process's own environment, so
  // it installs into the real home.
  const std::string kelvo = testing::kelvo_binary();
  auto install = testing::run_process(kelvo, {"service", "install"});
  ASSERT_EQ(install.exit_status, 0) << install.err;
  // Polls the status command until the started daemon answers, for up to one minute.
  const bool running = testing::wait_until(
      [&] { return testing::run_process(kelvo, {"status"}).out.find("Status:          RUNNING") != std::string::npos; },
      std::chrono::minutes(1));
  EXPECT_TRUE(running) << "the service's daemon never answered";
  auto stop = testing::run_process(kelvo, {"service", "stop"});
  EXPECT_EQ(stop.out, "Kelvo service stopped.\n") << stop.err;
  EXPECT_NE(testing::run_process(kelvo, {"status"}).out.find("STOPPED"), std::string::npos);
  auto uninstall = testing::run_process(kelvo, {"service", "uninstall"});
  EXPECT_EQ(uninstall.exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(std::string(std::getenv("HOME")) + "/.config/systemd/user/kelvo.service"));
}

}  // namespace
}  // namespace kelvo::install
