// `kelvo daemon` as its clients and the service manager meet it: the real binary in a
// temporary HOME with its own socket path, raw socket exchanges, signals, and the
// ask and status commands answered through it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cli/ipc.h"
#include "child.h"
#include "cli/seed_rows.h"
#include "process.h"
#include "store/database.h"
#include "store/sql.h"
#include "test_env.h"

namespace kelvo {
namespace {

using testing::BackgroundProcess;
using testing::ProcessResult;

const std::string STARTING =
    "[daemon] Kelvo Terms of Service accepted via CLI flag.\n"
    "Kelvo daemon starting in background...\n";
const std::string STARTED = STARTING + "Kelvo daemon active and listening on IPC socket.\n";

// One raw exchange: the bytes sent, then everything the daemon writes until it
// closes; none when nobody accepts the connection.
std::optional<std::string> socket_exchange(const std::string& path, const std::string& bytes, bool end_stream = false) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (end_stream) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

const std::string PONG = "{\"type\":\"Pong\"}\n";

class DaemonProcessTest : public testing::TempHomeTest {
 protected:
  DaemonProcessTest() : sock_(home() + "/run/d.sock") {
    env_.set("KELVO_SOCK", sock_);
    // The daemon's node stays on this machine: any port, no remote list, its own cache.
    env_.set("KELVO_LISTEN_PORT", "0");
    env_.set("KELVO_BOOTSTRAP_LIST_URL", "http://127.0.0.1:9/bootstrap.json");
    env_.set("KELVO_BOOTSTRAP_CACHE", home() + "/bootstrap-cache.json");
  }
  // The node speaks mDNS and UPnP multicast: it runs in a network of the test's own.
  void SetUp() override {
    if (!testing::enter_private_network()) std::fprintf(stderr, "daemon test: no private network; using loopback\n");
  }

  std::unique_ptr<BackgroundProcess> start(std::map<std::string, std::optional<std::string>> env = {}) {
    env["KELVO_DAEMON_RECEIVE_TIMEOUT_MS"] = "300";
    return std::make_unique<BackgroundProcess>(testing::kelvo_binary(), std::vector<std::string>{"daemon", "--accept-terms"},
                                               env);
  }
  // Waits until the daemon answers a Ping.
  bool ready(BackgroundProcess& d) {
    for (int i = 0; i < 1000 && d.running(); ++i) {
      if (socket_exchange(sock_, "{\"type\":\"Ping\"}\n") == PONG) return true;
      ::usleep(10'000);
    }
    return false;
  }
  ProcessResult kelvo(const std::vector<std::string>& args) { return testing::run_process(testing::kelvo_binary(), args); }
  std::string sock_;
};

TEST_F(DaemonProcessTest, ServesOneLineAndStopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto d = start();
    ASSERT_TRUE(ready(*d)) << d->err();
    EXPECT_EQ(testing::file_mode(sock_), 0600u);
    struct Case {
      std::string name;
      std::string sent;
      std::string reply;
      bool end_stream = false;
    };
    const std::vector<Case> cases = {
        {"ping", "{\"type\":\"Ping\"}\n", PONG},
        {"carriage return and a second line", "{\"type\":\"Ping\"}\r\n{\"type\":\"Status\"}\n", PONG},
        {"no line feed, then the end", "[\"Ping\",null]", PONG, true},
        {"garbage", "hello daemon\n", ""},
        {"empty line", "\n", ""},
        {"not UTF-8", "{\"type\":\"\xff\"}\n", ""},
        {"Ask without payload", "{\"type\":\"Ask\"}\n", ""},
        {"70 KB line", "{\"type\":\"Ask\",\"payload\":{\"query\":\"" + std::string(70'000, 'a') + "\"}}\n", ""},
        {"silent client (receive timeout)", "", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(socket_exchange(sock_, c.sent, c.end_stream), c.reply);
    }
    d->signal(sig);
    EXPECT_EQ(d->wait(), 0);
    EXPECT_EQ(d->err(), STARTED + "Kelvo daemon stopped.\n");
    EXPECT_EQ(d->out(), "");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock_)));
  }
}

TEST_F(DaemonProcessTest, NeverRemovesWhatIsNotItsStaleSocket) {
  std::filesystem::create_directories(home() + "/run");
  // Non-sockets at the path stay and the daemon refuses to start, naming the path.
  testing::write_text_file(sock_, "precious");
  std::filesystem::create_directories(home() + "/dir.sock");
  std::filesystem::create_symlink(home() + "/target", home() + "/link.sock");
  for (const std::string& path : {sock_, home() + "/dir.sock", home() + "/link.sock"}) {
    SCOPED_TRACE(path);
    const auto r = testing::run_process(testing::kelvo_binary(), {"daemon", "--accept-terms"}, {{"KELVO_SOCK", path}});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, STARTING + "Error: " + path +
                         " exists and is not a socket; the Kelvo daemon leaves it alone and does not start\n");
  }
  EXPECT_EQ(testing::read_text_file(sock_), "precious");
  EXPECT_TRUE(std::filesystem::is_directory(home() + "/dir.sock"));
  EXPECT_TRUE(std::filesystem::is_symlink(home() + "/link.sock"));
  std::filesystem::remove(sock_);

  // A second daemon leaves the first one's socket alone.
  auto first = start();
  ASSERT_TRUE(ready(*first)) << first->err();
  const auto second = kelvo({"daemon", "--accept-terms"});
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err, STARTING + "Error: another Kelvo daemon is already listening on " + sock_ + "\n");
  EXPECT_EQ(socket_exchange(sock_, "{\"type\":\"Ping\"}\n"), PONG);

  // A killed daemon's stale socket is replaced at the next start.
  first->signal(SIGKILL);
  first->wait();
  ASSERT_TRUE(std::filesystem::is_socket(sock_));
  auto third = start();
  ASSERT_TRUE(ready(*third)) << third->err();
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait(), 0);
}

TEST_F(DaemonProcessTest, AskAndStatusGoThroughTheDaemon) {
  ASSERT_EQ(kelvo({"--seed"}).exit_status, 0);
  auto d = start();
  ASSERT_TRUE(ready(*d)) << d->err();
  const auto& [question, answer] = cli::SEED_ROWS[11];

  const auto text = kelvo({"ask", std::string(question)});
  EXPECT_EQ(text.exit_status, 0) << text.err;
  EXPECT_EQ(text.out, "# " + std::string(question) + "\n\n" + std::string(answer) +
                          "\n\n---\nSource: L1 (local SQLite) (via daemon IPC) | Hit Rate: 100.00%\n");
  const auto json = kelvo({"ask", "--json", std::string(question)});
  EXPECT_EQ(json.exit_status, 0) << json.err;
  EXPECT_NE(json.out.find("\"source\": \"L1 (local SQLite) (via daemon IPC)\""), std::string::npos) << json.out;
  const auto refused = kelvo({"ask", "card 4111 1111 1111 1111 ok?"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: DLP Blocked")) << refused.err;

  const auto status = kelvo({"status"});
  EXPECT_EQ(status.exit_status, 0);
  EXPECT_EQ(status.out,
            "Checking Kelvo service status...\n\n"
            "Status:          RUNNING\n"
            "P2P Swarm Peers: 0 online\n"
            "Memory Records:  120 cached\n"
            "Reserved Space:  1 GB\n"
            "\nService is healthy and responding to queries.\n");
  const auto mcp = testing::run_process(
      testing::kelvo_binary(), {"mcp"}, {},
      "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"kelvo_status\"}}\n");
  EXPECT_NE(mcp.out.find("Daemon Status: Active (background IPC)"), std::string::npos) << mcp.out;
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);
}

// Many clients at once: every one is answered (beyond 64 they wait in the backlog),
// and the store is sound afterwards.
TEST_F(DaemonProcessTest, TwoHundredConcurrentAsks) {
  ASSERT_EQ(kelvo({"--seed"}).exit_status, 0);
  auto d = start();
  ASSERT_TRUE(ready(*d)) << d->err();
  constexpr int CLIENTS = 200;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&, i] {
      const auto& row = cli::SEED_ROWS[static_cast<std::size_t>(i) % cli::SEED_ROWS.size()];
      const auto reply = cli::ipc_request(cli::IpcAsk{std::string(row.question)});
      if (!reply) return;
      const auto* a = std::get_if<cli::IpcAnswer>(&*reply);
      if (a && a->content == row.answer && a->source == "L1 (local SQLite)") ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), CLIENTS);
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);
  store::Database db = store::open_store();
  store::Statement check(db, "PRAGMA integrity_check");
  ASSERT_EQ(check.step(), SQLITE_ROW);
  EXPECT_EQ(check.column_text(0), "ok");
  EXPECT_EQ(store::query_int64(db, "SELECT COUNT(*) FROM inferences"), 120);
}

// Only this user's clients are served: run as root, the test starts the daemon as
// another user and connects as root, which the socket's mode alone would let in.
TEST_F(DaemonProcessTest, AnotherUsersClientGetsNoReply) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  constexpr unsigned NOBODY = 65534;
  const std::string their_home = home() + "/nobody";
  std::filesystem::create_directories(their_home);
  ASSERT_EQ(::chown(home().c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(::chown(their_home.c_str(), NOBODY, NOBODY), 0);
  const std::string their_sock = their_home + "/d.sock";
  BackgroundProcess d(testing::kelvo_binary(), {"daemon", "--accept-terms"},
                      {{"HOME", their_home}, {"KELVO_SOCK", their_sock}}, NOBODY);
  bool up = false;
  for (int i = 0; i < 1000 && d.running() && !up; ++i) {
    up = std::filesystem::exists(std::filesystem::symlink_status(their_sock)) &&
         d.err().find("listening on IPC socket") != std::string::npos;
    if (!up) ::usleep(10'000);
  }
  ASSERT_TRUE(up) << d.err();
  EXPECT_EQ(socket_exchange(their_sock, "{\"type\":\"Ping\"}\n"), "");
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
}

}  // namespace
}  // namespace kelvo
