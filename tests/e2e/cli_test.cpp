// The command line as a user meets it: the real binary, a temporary HOME.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/dispatch.h"
#include "process.h"
#include "test_env.h"

namespace kelvo {
namespace {

using testing::ProcessResult;

class CliTest : public testing::TempHomeTest {
 protected:
  ProcessResult kelvo(const std::vector<std::string>& args) {
    return testing::run_process(testing::kelvo_binary(), args, {{"KELVO_SOCK", home() + "/none.sock"}});
  }
};

const char* const USAGE =
    "Kelvo \xe2\x80\x94 answers from your cache, the swarm, then your own AI (v1.0.1)\n"
    "\n"
    "Usage:\n"
    "  kelvo                     Launch the interactive retro terminal UI\n"
    "  kelvo ask <query> [--json] Ask a question via headless 3-layer pipeline\n"
    "  kelvo daemon              Run the 24/7 background P2P & IPC daemon\n"
    "  kelvo bootstrap           Run a dedicated rendezvous node (Kademlia + relay server, no data)\n"
    "  kelvo uninstall           Interactive uninstaller \xe2\x80\x94 choose what to remove and what to keep\n"
    "  kelvo mcp [--accept-terms] Start stdio JSON-RPC 2.0 MCP server (Cursor, Claude, agents)\n"
    "  kelvo status              Check operational status of service & P2P swarm\n"
    "  kelvo service install     Install Kelvo daemon as system auto-start service\n"
    "  kelvo service status      Check operational status of service & P2P swarm\n"
    "  kelvo service start|stop  Start or stop the background service\n"
    "  kelvo service uninstall   Uninstall and remove the background service\n"
    "  kelvo update [--check]    Seamlessly upgrade Kelvo executable (zero DB loss)\n"
    "  kelvo help                Show this help message\n";

TEST_F(CliTest, UsageTextByteForByte) {
  EXPECT_EQ(cli::usage_text(), USAGE);
  for (const char* word : {"help", "--help", "-h"}) {
    auto r = kelvo({word});
    EXPECT_EQ(r.exit_status, 0) << word;
    EXPECT_EQ(r.out, USAGE) << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST_F(CliTest, PathsThatStayOfflineLoadNeitherTheHttpNorTheArchiveLibraries) {
  // The dynamic loader names every library it maps.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help"}, {"--seed"}}) {
    auto r = testing::run_process(testing::kelvo_binary(), args,
                                  {{"KELVO_SOCK", home() + "/none.sock"}, {"LD_DEBUG", "libs"}});
    EXPECT_EQ(r.exit_status, 0) << args[0];
    // SQLite is linked in; libc is always mapped, so the loader's list is there.
    EXPECT_NE(r.err.find("libc.so"), std::string::npos) << args[0];
    for (const char* lib : {"libcurl", "libarchive", "libzip"})
      EXPECT_EQ(r.err.find(lib), std::string::npos) << args[0] << " maps " << lib;
  }
}

TEST_F(CliTest, AnArgumentThatIsNotUtf8WritesNothingToAPipe) {
  auto r = kelvo({"ask", "caf\xe9"});
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.out, "");  // no terminal-restore sequences: nothing was set, and this is a pipe
  EXPECT_EQ(r.err, "kelvo: argument 2 is not valid UTF-8\n");
}

TEST_F(CliTest, DispatchTable) {
  // The terminal UI starts, and fails at once: standard input is a pipe here.
  const std::string NO_TERMINAL = "Error: standard input is not a terminal\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;  // of standard error
  } cases[] = {
      {{}, 1, NO_TERMINAL},
      {{"Help"}, 1, NO_TERMINAL},   // listed word, other capitals
      {{"asks"}, 1, NO_TERMINAL},   // extra letter
      {{"--accept-terms"}, 1, NO_TERMINAL},
      {{"--check", "update"}, 1, NO_TERMINAL},
      {{"--daemon"}, 1, "Error: Kelvo Terms of Service have not been accepted yet.\n"},
      {{"daemon"}, 1, "Error: Kelvo Terms of Service have not been accepted yet.\n"},
      {{"ask"}, 1, "Usage: kelvo ask <query> [--json] [--accept-terms]\n"},
      {{"ask", "--json"}, 1, "Usage: kelvo ask <query> [--json] [--accept-terms]\n"},
      {{"ask", "what", "is", "rust?"}, 1, "Error: Kelvo Terms of Service have not been accepted yet.\n"},
      {{"status", "--snapshot"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = kelvo(c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_status, c.status) << name << "\n" << r.err;
    EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << name;
  }
}

TEST_F(CliTest, StatusWithoutDaemonSaysStoppedAndSucceeds) {
  auto r = kelvo({"status"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out,
            "Checking Kelvo service status...\n\n"
            "Status:          STOPPED (Daemon is not responding to IPC)\n"
            "\nTo start the service, run: kelvo service start\n"
            "To run in foreground, run: kelvo daemon\n");
}

TEST_F(CliTest, SeedWinsWhereverItStands) {
  auto r = kelvo({"ask", "question", "--seed", "--snapshot"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Seeded 120 inference records into SQLite.\n");
}

TEST_F(CliTest, TheDataFolderIsOnlyEverTightenedNeverThroughALink) {
  // Kelvo never gives back a bit the user took away, and never changes a folder it
  // reaches through a link (as root, that could be another user's).
  struct Case {
    mode_t before, after;
  } cases[] = {{0755, 0700}, {0750, 0700}, {0700, 0700}, {0500, 0500}};
  const std::string dir = home() + "/.kelvo";
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), c.before);
    (void)kelvo({"ask", "question", "--seed", "--snapshot"});
    EXPECT_EQ(testing::file_mode(dir), c.after) << std::oct << c.before;
    ::chmod(dir.c_str(), 0700);
    std::filesystem::remove_all(dir);
  }
  const std::string elsewhere = home() + "/someone-else";
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(elsewhere.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
  (void)kelvo({"ask", "question", "--seed", "--snapshot"});
  EXPECT_EQ(testing::file_mode(elsewhere), 0755u);
}

TEST_F(CliTest, ClosedStandardOutputDoesNotKillTheCommand) {
  // SIGPIPE is ignored: writing the usage into a closed pipe must not end the process by a signal.
  // The reader has gone before kelvo writes its first line: a pipe whose only reader
  // (fd 3) closed before kelvo starts writing into it (fd 4).
  auto r = testing::run_process(
      "/bin/bash", {"-c", "mkfifo '" + home() + "/pipe'; exec 3<>'" + home() + "/pipe' 4>'" + home() + "/pipe' 3<&-; '" +
                              testing::kelvo_binary() + "' status >&4; echo $?"},
      {{"KELVO_SOCK", home() + "/none.sock"}});
  EXPECT_EQ(r.out, "0\n");
}

}  // namespace
}  // namespace kelvo
