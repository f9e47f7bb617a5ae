// `kelvo update` as a user runs it: a copy of the real binary updating itself from a
// fake release server on loopback, reached through the test seam.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include <gtest/gtest.h>

#include <chrono>

#include "cli/ipc.h"
#include "fake_daemon.h"
#include "install/release_config.h"
#include "install/release_fixture.h"
#include "install/test_support.h"
#include "process.h"
#include "test_env.h"
#include "wait.h"

namespace kelvo::install {
namespace {

using testing::ProcessResult;
using testing::read_text_file;

// The banner line printed above and below the success lines: 65 copies of one three-byte UTF-8
// character plus a newline. Building it once lets expected output be written by concatenation.
const std::string RULE = [] {
  std::string r;
  for (int i = 0; i < 65; ++i) r += "\xe2\x95\x90";
  return r + "\n";
}();

// Each test gets a temporary home with a copy of the built kelvo at bin/kelvo, so an update
// replaces the copy and never the build output. Its stubs directory holds a systemctl script that
// appends its arguments to calls.log instead of reaching a service manager.
class UpdateCommandTest : public testing::TempHomeTest {
 protected:
  UpdateCommandTest() {
    std::filesystem::create_directories(home() + "/bin");
    std::filesystem::create_directories(home() + "/stubs");
    std::filesystem::copy_file(testing::kelvo_binary(), exe());
    ::chmod(exe().c_str(), 0755);
    // The stub is found because kelvo() sets PATH to the stubs directory alone. Every systemctl
    // call becomes one "systemctl <args>" line in calls.log.
    test::write_script(home() + "/stubs/systemctl", "echo \"systemctl $*\" >> \"" + home() + "/calls.log\"\n");
  }
  std::string exe() const { return home() + "/bin/kelvo"; }
  std::string sock() const { return home() + "/kelvo.sock"; }
  // KELVO_SOCK points the program at this home's socket, so it only ever talks to a fake or
  // test-started daemon. With seam set, the release lookup goes to the fake server and the fake
  // key becomes the trusted release key, so signatures made by sites.key verify. Without seam, the
  // build's own release settings apply.
  ProcessResult kelvo(const std::vector<std::string>& args, bool seam = true) {
    std::map<std::string, std::optional<std::string>> env{{"KELVO_SOCK", sock()}, {"PATH", home() + "/stubs"}};
    if (seam) {
      env["KELVO_RELEASE_SERVER"] = sites.server.origin();
      env["KELVO_RELEASE_PUBLIC_KEY"] = sites.key.public_hex();
    }
    return testing::run_process(exe(), args, env);
  }
  test::FakeReleaseSites sites;
};

TEST_F(UpdateCommandTest, ABuildWithoutAReleaseSourceSaysSo) {
  // Only a build compiled without a release key can show this. Both update forms must then exit 1
  // with nothing on stdout.
  if (!std::string_view(build_settings::RELEASE_PUBLIC_KEY).empty()) GTEST_SKIP() << "this build has a release source";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "--check"}, {"update"}}) {
    auto r = kelvo(args, false);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Update error: " + std::string(NOT_CONFIGURED) + "\n");
  }
}

TEST_F(UpdateCommandTest, CheckOnly) {
  // "--check" must fetch latest.txt and nothing else, as the server's path log then shows. The
  // installed v1.0.1 is the stamp of the copied test binary.
  sites.server.page("/releases/latest.txt", 200, "v1.0.2\n");
  auto r = kelvo({"update", "--check"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "Checking for latest Kelvo release...\n");
  EXPECT_EQ(r.out, "Found new version: v1.0.2 (installed: v1.0.1)\nRun `kelvo update` to upgrade in seconds.\n");
  EXPECT_EQ(sites.server.paths(), std::vector<std::string>{"/releases/latest.txt"}) << "nothing is downloaded";

  // A tag equal to the installed version, even without a trailing newline, makes a plain update
  // report up to date and exit 0.
  sites.server.page("/releases/latest.txt", 200, "v1.0.1");
  r = kelvo({"update"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "\xe2\x9c\x93 Kelvo is up to date (v1.0.1).\n");
}

TEST_F(UpdateCommandTest, AnUpdateReplacesTheExecutableAndRestartsARunningService) {
  // The new release is a real program of this machine.
  const std::string fresh = test::restamped(read_text_file("/bin/true"), "1.0.2");
  sites.publish_on_server("v1.0.2", test::tar_gz({{"kelvo", fresh}}));
  // The fake daemon answers the updater's ping with a pong. That makes the service count as
  // running, so the update ends by stopping and starting it through the systemctl stub, in that
  // order.
  testing::FakeDaemon daemon(sock(), cli::write_ipc_response(cli::IpcPong{}) + "\n");
  auto r = kelvo({"update"});
  // Joined before the checks, so the fake daemon's thread has finished with the socket.
  daemon.join();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Found new version: v1.0.2 (installed: v1.0.1)\n"
                   "Downloading kelvo-linux-x64.tar.gz...\n"
                   "SHA-256 checksum verified against the release manifest.\n"
                   "Applying atomic executable update to: " + exe() + "\n"
                   "\n" + RULE +
                   "\xe2\x9c\x93 Successfully updated Kelvo to v1.0.2!\n"
                   "\xe2\x9c\x93 Your local database (~/.kelvo/kelvo.db) remains 100% intact.\n" + RULE +
                   "Note: Restarting background service...\n"
                   "Kelvo service stopped.\n"
                   "Kelvo service started.\n");
  EXPECT_EQ(read_text_file(home() + "/calls.log"), "systemctl --user stop kelvo\nsystemctl --user start kelvo\n");
  EXPECT_EQ(read_text_file(exe()), fresh);
  EXPECT_EQ(testing::run_process(exe(), {}).exit_status, 0) << "the installed file runs";
}

TEST_F(UpdateCommandTest, WithoutADaemonNothingFollowsTheReportAndAFailureKeepsTheFile) {
  const std::string fresh = test::restamped(read_text_file("/bin/true"), "1.0.2");
  sites.publish_on_server("v1.0.2", test::tar_gz({{"kelvo", fresh}}));
  // Replaces the published signature with one by a fresh key over other bytes. The digest still
  // matches, so only the signature check can refuse, and the executable must stay byte-identical.
  sites.server.page("/releases/v1.0.2/SHA256SUMS.txt.sig", 200, test::ReleaseKey().sign("something else"));
  const std::string before = read_text_file(exe());
  auto r = kelvo({"update"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Checking for latest Kelvo release...\nUpdate error: SHA256SUMS.txt.sig is not a valid signature of "
                   "the manifest by this build's release key \xe2\x80\x94 refusing to install an unverified binary.\n");
  EXPECT_TRUE(read_text_file(exe()) == before);

  // Publishing again restores a good signature. With no daemon answering, the output ends at the
  // closing banner and no systemctl call is made, so calls.log is never created.
  sites.publish_on_server("v1.0.2", test::tar_gz({{"kelvo", fresh}}));
  r = kelvo({"update"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("remains 100% intact.\n" + RULE)) << r.out;
  EXPECT_FALSE(std::filesystem::exists(home() + "/calls.log"));
}

TEST_F(UpdateCommandTest, AnUpdaterThatFindsTheReleaseInstalledSaysSoAndNothingMore) {
  // What a slower one of several concurrent updaters finds: the release is already in place.
  const std::string fresh = test::restamped(read_text_file("/bin/true"), "1.0.2");
  // The file at exe() already carries the release's stamp before the updater runs, as if another
  // updater had finished first. The file must then be reported as installed and left as it is.
  testing::write_text_file(exe(), test::restamped(read_text_file(testing::kelvo_binary()), "1.0.2"));
  ::chmod(exe().c_str(), 0755);
  sites.publish_on_server("v1.0.2", test::tar_gz({{"kelvo", fresh}}));
  auto r = kelvo({"update"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Kelvo v1.0.2 is already installed at " + exe() + ".\n")) << r.out;
  EXPECT_EQ(r.out.find("Successfully updated"), std::string::npos) << r.out;
  EXPECT_NE(read_text_file(exe()), fresh);
}

TEST_F(UpdateCommandTest, AfterAnAutomaticUpdateTheDaemonComesBackAsTheNewExecutable) {
  // The new release is this same program, so that the daemon coming back can answer;
  // the server then has nothing newer, so it stays.
  sites.publish_on_server("v1.0.2",
                          test::tar_gz({{"kelvo", test::restamped(read_text_file(testing::kelvo_binary()), "1.0.2")}}));
  // (The check and the installation each look the release up.)
  sites.server.sequence("/releases/latest.txt", {{200, "v1.0.2"}, {200, "v1.0.2"}, {200, "v1.0.1"}});
  // Lets cli::ipc_request in this test process reach the daemon's socket.
  env_.set("KELVO_SOCK", sock());
  testing::BackgroundProcess d(exe(), {"daemon", "--accept-terms"},
                               {{"KELVO_RELEASE_SERVER", sites.server.origin()},
                                {"KELVO_RELEASE_PUBLIC_KEY", sites.key.public_hex()},
                                {"KELVO_TEST_FIRST_UPDATE_CHECK", "0"},
                                {"PATH", home() + "/stubs"}});
  const std::string started = "Kelvo daemon active and listening on IPC socket.\n";
  // Counts occurrences, stepping one past each match, so overlapping matches would count too.
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Two downloads, their checks and a restart: a loaded machine takes its time.
  const bool back = testing::wait_until(
      [&] { return !d.running() || (count(d.err(), started) == 2 && cli::ipc_request(cli::IpcPing{}).has_value()); },
      std::chrono::minutes(2));
  ASSERT_TRUE(back && d.running()) << d.err() << d.out();
  const std::string err = d.err();
  EXPECT_NE(err.find("[daemon] new Kelvo version v1.0.2 available \xe2\x80\x94 applying verified self-update...\n"
                     "[daemon] updated to v1.0.2. Restarting service...\n"),
            std::string::npos)
      << err;
  // The old daemon's stop line must come before the last start line.
  EXPECT_LT(err.find("Kelvo daemon stopped.\n"), err.rfind(started)) << "the socket went before the new start";
  EXPECT_NE(d.out().find("Applying atomic executable update to: " + exe() + "\n"), std::string::npos) << d.out();
  // The new daemon checks at once too, and finds nothing newer.
  testing::wait_until([&] { return sites.server.paths().size() >= 6; });
  EXPECT_EQ(sites.server.paths().size(), 6u);
  EXPECT_EQ(sites.server.paths().back(), "/releases/latest.txt");
  // SIGTERM must end the restarted daemon with status 0.
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

}  // namespace
}  // namespace kelvo::install
