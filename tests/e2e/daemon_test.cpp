// `kelvo daemon` as its clients and the service manager meet it: the real binary in a
// temporary HOME with its own socket path, raw socket exchanges, signals, and the
// ask and status commands answered through it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cli/daemon.h"
#include "cli/ipc.h"
#include "child.h"
#include "fake_provider.h"
#include "cli/seed_rows.h"
#include "process.h"
#include "store/database.h"
#include "store/sql.h"
#include "test_env.h"
#include "unix_sockets.h"
#include "wait.h"
#include "test_store.h"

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

// The state letter of a thread in /proc (S asleep in a call, T stopped), or 0.
char thread_state(const std::string& stat_path) {
  const std::string all = testing::read_text_file(stat_path);
  const auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() ? all[close + 2] : 0;
}

// The process is asleep in a call (state S), as a client waiting on its answer is.
bool sleeping(int pid) { return thread_state("/proc/" + std::to_string(pid) + "/stat") == 'S'; }

// Every thread of the process has stopped (after SIGSTOP).
bool stopped(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec))
    if (thread_state(t.path().string() + "/stat") != 'T') return false;
  return !ec;
}

// A reader and a writer get the store at once, with no wait: nobody holds a lock of it.
bool store_unlocked() {
  sqlite3* db = nullptr;
  const bool free = sqlite3_open_v2(store::resolve_database_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_exec(db, "SELECT COUNT(*) FROM meta", nullptr, nullptr, nullptr) == SQLITE_OK &&
                    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (free) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return free;
}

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

  // A short wait for a request line unless the test says otherwise (nullopt: the full 30 s).
  std::unique_ptr<BackgroundProcess> start(std::map<std::string, std::optional<std::string>> env = {}) {
    env.try_emplace("KELVO_DAEMON_RECEIVE_TIMEOUT_MS", "300");
    return std::make_unique<BackgroundProcess>(testing::kelvo_binary(), std::vector<std::string>{"daemon", "--accept-terms"},
                                               env);
  }
  // Waits until the daemon answers a Ping (its node may still be starting).
  bool ready(BackgroundProcess& d) {
    return testing::wait_until([&] { return !d.running() || socket_exchange(sock_, "{\"type\":\"Ping\"}\n") == PONG; }) &&
           d.running();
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
        {"70 KB line", "{\"type\":\"Ask\",\"payload\":{\"query\":\"" + std::string(70'000, 'a') + "\"}}\n",
         "{\"type\":\"Error\",\"payload\":\"Request too long: over 65536 bytes (the Kelvo daemon reads requests of up "
         "to 65536 bytes).\"}\n"},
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

// Many clients at once: every one is answered (beyond 64 they wait for a worker),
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
  store::Database db = store::open_store(*kelvo::testing::home_store());
  store::Statement check(db, "PRAGMA integrity_check");
  ASSERT_EQ(check.step(), SQLITE_ROW);
  EXPECT_EQ(check.column_text(0), "ok");
  EXPECT_EQ(store::query_int64(db, "SELECT COUNT(*) FROM inferences"), 120);
}

// A raw client that connects and says nothing, as long as it lives.
class SilentClient {
 public:
  explicit SilentClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SilentClient() { ::close(fd_); }
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

// With the full 30 s wait for a request line, a hundred clients that say nothing
// neither keep status or a cached ask waiting nor hold up the stop.
TEST_F(DaemonProcessTest, SilentClientsNeitherBlockAnswersNorTheStop) {
  ASSERT_EQ(kelvo({"--seed"}).exit_status, 0);
  auto d = start({{"KELVO_DAEMON_RECEIVE_TIMEOUT_MS", std::nullopt}});
  ASSERT_TRUE(ready(*d)) << d->err();
  std::vector<std::unique_ptr<SilentClient>> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(std::make_unique<SilentClient>(sock_));
    ASSERT_TRUE(silent.back()->connected());
  }
  const auto status = kelvo({"status"});
  EXPECT_NE(status.out.find("Status:          RUNNING"), std::string::npos) << status.out;
  const auto& [question, answer] = cli::SEED_ROWS[3];
  const auto asked = kelvo({"ask", std::string(question)});
  EXPECT_EQ(asked.exit_status, 0) << asked.err;
  EXPECT_NE(asked.out.find("Source: L1 (local SQLite) (via daemon IPC)"), std::string::npos) << asked.out;
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(5'000), 0) << "the stop waited for silent clients";
  EXPECT_EQ(d->err(), STARTED + "Kelvo daemon stopped.\n");
}

// A stop with a paid answer still coming: the ask gets words after the drain (its
// question is never run a second time), the daemon exits 0, and an ask that arrives
// meanwhile is answered by its own process.
TEST_F(DaemonProcessTest, AStopRefusesAnAskInFlightInWordsAfterTheDrain) {
  ASSERT_EQ(kelvo({"--seed"}).exit_status, 0);
  testing::FakeProvider provider;
  testing::FakeReply hanging;
  hanging.pieces = {testing::sse_data(R"({"choices":[{"delta":{"content":"Partly"}}]})")};
  hanging.end = testing::FakeReply::End::Hang;
  provider.reply(hanging);
  env_.set("KELVO_PROVIDER_ORIGIN", provider.origin());
  env_.set("OPENAI_API_KEY", "sk-test-key");
  auto d = start({{"KELVO_DAEMON_DRAIN_MS", "1000"}});
  ASSERT_TRUE(ready(*d)) << d->err();
  BackgroundProcess paid(testing::kelvo_binary(), {"ask", "Why does qzxv frobnicate the wibble?"});
  testing::wait_until([&] { return !provider.requests().empty(); });
  ASSERT_EQ(provider.requests().size(), 1u);
  d->signal(SIGTERM);
  const auto& [question, answer] = cli::SEED_ROWS[5];
  ASSERT_TRUE(testing::wait_until([&] { return !std::filesystem::exists(std::filesystem::symlink_status(sock_)); }));
  const auto meanwhile = kelvo({"ask", std::string(question)});
  EXPECT_EQ(meanwhile.exit_status, 0) << meanwhile.err;
  EXPECT_NE(meanwhile.out.find(std::string(answer)), std::string::npos) << meanwhile.out;
  EXPECT_NE(meanwhile.out.find("Source: L1 (local SQLite) | Hit Rate"), std::string::npos) << meanwhile.out;
  EXPECT_EQ(d->wait(10'000), 0);
  EXPECT_EQ(paid.wait(10'000), 1);
  EXPECT_EQ(paid.err(), "Error: The Kelvo daemon stopped before the answer was ready.\n");
  EXPECT_EQ(provider.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock_)));
}

// Asks that sat in the listen backlog when the stop came were never read: their
// clients answer them in process instead of reporting a reset.
TEST_F(DaemonProcessTest, AsksInTheBacklogAtTheStopAreAnsweredByTheirClients) {
  ASSERT_EQ(kelvo({"--seed"}).exit_status, 0);
  auto d = start();
  ASSERT_TRUE(ready(*d)) << d->err();
  // Stopped between its passes over the store: stopped in one, it would keep the asks
  // waiting on the store's lock instead of in the backlog.
  ASSERT_TRUE(testing::wait_until([&] {
    d->signal(SIGSTOP);
    if (testing::wait_until([&] { return stopped(d->pid()); }) && store_unlocked()) return true;
    d->signal(SIGCONT);
    return false;
  }));
  std::vector<std::unique_ptr<BackgroundProcess>> asks;
  for (std::size_t i = 0; i < 6; ++i)
    asks.push_back(std::make_unique<BackgroundProcess>(testing::kelvo_binary(),
                                                       std::vector<std::string>{"ask", std::string(cli::SEED_ROWS[i].question)}));
  // Each has connected into the backlog and, its line sent, sleeps on the answer.
  ASSERT_TRUE(testing::wait_until([&] {
    return testing::unix_socket_queues(sock_, cli::BIND_DIR_PREFIX).backlog == asks.size() &&
           std::all_of(asks.begin(), asks.end(), [](const auto& a) { return sleeping(a->pid()); });
  })) << testing::unix_socket_queues(sock_, cli::BIND_DIR_PREFIX).backlog << " connections in the backlog";
  d->signal(SIGTERM);
  d->signal(SIGCONT);
  EXPECT_EQ(d->wait(), 0);
  for (std::size_t i = 0; i < asks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asks[i]->wait(), 0) << asks[i]->err();
    EXPECT_NE(asks[i]->out().find(std::string(cli::SEED_ROWS[i].answer)), std::string::npos) << asks[i]->out();
  }
}

// A question over the size limit gets the road's own refusal through a running
// daemon too, and an MCP line over the daemon's cap gets a JSON-RPC error while the
// server goes on.
TEST_F(DaemonProcessTest, OverLongQuestionsAreRefusedInTheirOwnWords) {
  auto d = start();
  ASSERT_TRUE(ready(*d)) << d->err();
  const auto asked = kelvo({"ask", "--accept-terms", std::string(70'000, 'q')});
  EXPECT_EQ(asked.exit_status, 1);
  EXPECT_EQ(asked.err, "Error: Query too long: 70000 bytes (atomic queries are capped at 512).\n");
  const std::string long_call = "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"kelvo_ask\",\"arguments\":{"
                                "\"query\":\"" + std::string(70'000, 'q') + "\"}}}\n";
  const std::string short_call = "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"kelvo_ask\",\"arguments\":{"
                                 "\"query\":\"" + std::string(600, 'q') + "\"}}}\n";
  const auto mcp = testing::run_process(testing::kelvo_binary(), {"mcp"}, {},
                                        long_call + short_call + "{\"id\":3,\"method\":\"ping\"}\n");
  EXPECT_EQ(mcp.exit_status, 0) << mcp.err;
  EXPECT_EQ(mcp.out,
            "{\"error\":{\"code\":-32600,\"message\":\"Request too long: over 65536 bytes (Kelvo reads messages of up "
            "to 65536 bytes).\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"Error: Query too long: 600 bytes "
            "(atomic queries are capped at 512).\",\"type\":\"text\"}],\"isError\":true}}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);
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
  const bool up = testing::wait_until([&] {
    return !d.running() || (std::filesystem::exists(std::filesystem::symlink_status(their_sock)) &&
                            d.err().find("listening on IPC socket") != std::string::npos);
  });
  ASSERT_TRUE(up && d.running()) << d.err();
  EXPECT_EQ(socket_exchange(their_sock, "{\"type\":\"Ping\"}\n"), "");
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
}

}  // namespace
}  // namespace kelvo
