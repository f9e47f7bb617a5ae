// Full nodes as separate processes, each with its own HOME, meeting on loopback inside
// a network namespace of the test's own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "child.h"
#include "test_env.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One node process and what it reported about itself.
struct Node {
  std::string home;
  std::unique_ptr<ChildProcess> proc;
  std::string id;
  std::string addr;  // dialable: /ip4/127.0.0.1/tcp/<port>/p2p/<id>

  std::string log() const { return read_file(home + "/.kelvo/kelvo.log"); }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (log_has(text)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

class SwarmNodesTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    if (!testing::enter_private_network()) std::fprintf(stderr, "swarm test: no private network; using loopback\n");
  }

  Node start(const std::string& name, const std::vector<const Node*>& bootstraps, const std::string& port = "0") {
    Node n;
    n.home = home() + "/" + name;
    std::filesystem::create_directories(n.home);
    std::string peers;
    for (const auto* b : bootstraps) peers += (peers.empty() ? "" : ",") + b->addr;
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", n.home},
        {"KELVO_LISTEN_PORT", port},
        {"KELVO_BOOTSTRAP_LIST_URL", "http://127.0.0.1:9/bootstrap.json"},
        {"KELVO_BOOTSTRAP_CACHE", n.home + "/bootstrap-cache.json"},
    };
    if (!peers.empty()) env["KELVO_BOOTSTRAP_PEERS"] = peers;
    n.proc = std::make_unique<ChildProcess>(testing::build_path("tests/swarm/kelvo_swarm_peer"),
                                            std::vector<std::string>{}, env);
    auto id = n.proc->wait_line("ID ");
    auto listen = n.proc->wait_line("LISTEN /ip4/127.0.0.1/");
    EXPECT_TRUE(id && listen) << n.proc->all();
    if (id && listen) {
      n.id = id->substr(3);
      n.addr = listen->substr(7) + "/p2p/" + n.id;
    }
    return n;
  }

  // Every topic of the other node is known, so a publication reaches it.
  static void wait_subscribed(const Node& at, const Node& peer) {
    for (const char* topic : {"kelvo/inferences/1.0.0", "kelvo/queries/1.0.0", "kelvo/responses/1.0.0",
                              "kelvo/tombstones/1.0.0"})
      ASSERT_TRUE(at.wait_log("[Kelvo P2P] " + peer.id + " subscribed " + topic)) << at.log();
  }
};

TEST_F(SwarmNodesTest, InferenceQueryAndTombstoneBetweenTwoNodes) {
  Node a = start("a", {});
  ASSERT_FALSE(a.id.empty());
  Node b = start("b", {&a});
  ASSERT_FALSE(b.id.empty());
  ASSERT_TRUE(a.proc->wait_line("PEERS 1")) << a.log();
  ASSERT_TRUE(b.proc->wait_line("PEERS 1")) << b.log();
  EXPECT_TRUE(b.log_has("[Kelvo P2P] bootstrap: 1 address(es) from KELVO_BOOTSTRAP_PEERS")) << b.log();
  EXPECT_TRUE(b.log_has("[Kelvo P2P] peer connected: " + a.id + " (total 1)")) << b.log();
  wait_subscribed(a, b);
  wait_subscribed(b, a);

  // A publishes an answer; B takes it with its author filled in. (Records that arrive
  // before identify has given B the key are dropped, so publish until one is taken.)
  std::string hash;
  std::optional<std::string> got;
  for (int i = 0; i < 10 && !got; ++i) {
    a.proc->send_line("publish how do I undo git commit number " + std::to_string(i) +
                      "\tgit reset --soft HEAD~1 keeps the changes staged");
    auto stored = a.proc->wait_line("STORED ");
    ASSERT_TRUE(stored);
    hash = stored->substr(7);
    got = b.proc->wait_line("INFERENCE ", 3s);
  }
  ASSERT_TRUE(got) << a.log() << b.log();
  EXPECT_EQ(got->substr(10, a.id.size()), a.id);
  EXPECT_NE(got->find("how do I undo git commit number"), std::string::npos);

  // B asks; A answers from its store, and B's asker takes it by request id.
  a.proc->send_line("store what does tar -xzf do\textracts a gzip-compressed tar archive into the current folder");
  ASSERT_TRUE(a.proc->wait_line("STORED "));
  std::optional<std::string> answer;
  for (int i = 0; i < 10 && !answer; ++i) {
    b.proc->send_line("query req-" + std::to_string(i) + "\twhat does tar -xzf do");
    answer = b.proc->wait_line("RESPONSE req-" + std::to_string(i) + " " + a.id, 3s);
  }
  ASSERT_TRUE(answer) << a.log() << b.log();
  EXPECT_NE(answer->find("extracts a gzip-compressed tar archive"), std::string::npos);

  // A retracts its published answer; B, which stored it under A's name, takes the tombstone.
  a.proc->send_line("tombstone " + hash);
  auto tomb = b.proc->wait_line("TOMBSTONE " + a.id + " " + hash, 30s);
  EXPECT_TRUE(tomb) << a.log() << b.log();
}

// The line C-B-A: C never meets A, so it has no key for A from identify; A's records
// and C's query still check out with the keys their authors' peer ids carry.
TEST_F(SwarmNodesTest, RecordsForwardedOverASecondHopAreTaken) {
  Node a = start("a", {});
  Node b = start("b", {&a});
  ASSERT_TRUE(b.proc->wait_line("PEERS 1"));
  Node c = start("c", {&b});
  ASSERT_TRUE(c.proc->wait_line("PEERS 1"));
  ASSERT_TRUE(b.proc->wait_line("PEERS 2"));
  wait_subscribed(b, a);
  wait_subscribed(a, b);
  wait_subscribed(c, b);
  wait_subscribed(b, c);

  // A's answer reaches C's store through B.
  std::optional<std::string> got;
  for (int i = 0; i < 10 && !got; ++i) {
    a.proc->send_line("publish forwarded question " + std::to_string(i) + "\tan answer long enough to be kept");
    got = c.proc->wait_line("INFERENCE " + a.id, 3s);
  }
  ASSERT_TRUE(got) << c.log() << b.log();
  EXPECT_NE(got->find("forwarded question"), std::string::npos);

  // C's question reaches A through B, and A's answer comes back the same way.
  a.proc->send_line("store what does tar -xzf do\textracts a gzip-compressed tar archive into the current folder");
  ASSERT_TRUE(a.proc->wait_line("STORED "));
  std::optional<std::string> answer;
  for (int i = 0; i < 10 && !answer; ++i) {
    c.proc->send_line("query hop-" + std::to_string(i) + "\twhat does tar -xzf do");
    answer = c.proc->wait_line("RESPONSE hop-" + std::to_string(i) + " " + a.id, 3s);
  }
  ASSERT_TRUE(answer) << a.log() << c.log();
  EXPECT_NE(answer->find("extracts a gzip-compressed tar archive"), std::string::npos);
  // Still only through B: C and A never connected.
  EXPECT_FALSE(c.log_has("[Kelvo P2P] peer connected: " + a.id)) << c.log();
  EXPECT_FALSE(a.log_has("[Kelvo P2P] peer connected: " + c.id)) << a.log();
  EXPECT_FALSE(c.log_has("invalid/missing publish PoW")) << c.log();
  EXPECT_FALSE(a.log_has("invalid/missing asker signature")) << a.log();
}

// A port nobody listens on right now, for a node that must come back on the same one.
std::string free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return std::to_string(ntohs(sa.sin_port));
}

// The receipt time (unix µs) in "<VERB> <a> <b> <time> ..." or "SENT <id> <time>" lines.
std::int64_t field(const std::string& line, int index) {
  std::istringstream in(line);
  std::string word;
  for (int i = 0; i <= index; ++i) in >> word;
  return std::stoll(word);
}

// A burst of new answers on A while B asks A a burst of questions: every answer reaches
// B (the receiver keeps 20 a second of one source), and every question is answered
// within the asker's window from when it left B, though A is proving all the while.
TEST_F(SwarmNodesTest, BurstsOfAnswersAndQuestionsArriveWhole) {
  constexpr int BURST = 40;
  constexpr std::int64_t L2_WINDOW_US = 2'500'000;
  Node a = start("a", {});
  Node b = start("b", {&a});
  ASSERT_TRUE(b.proc->wait_line("PEERS 1"));
  wait_subscribed(a, b);
  wait_subscribed(b, a);
  for (int i = 0; i < BURST; ++i)
    a.proc->send_line("store which flag answers stored question " + std::to_string(i) +
                      "\tThe stored answer to question " + std::to_string(i) + " comes back.");
  for (int i = 0; i < BURST; ++i) ASSERT_TRUE(a.proc->wait_line("STORED ")) << i;
  // The mesh carries records before the bursts start.
  std::optional<std::string> warm;
  for (int i = 0; i < 10 && !warm; ++i) {
    a.proc->send_line("publish warm-up question " + std::to_string(i) + "\tan answer long enough to be kept");
    warm = b.proc->wait_line("INFERENCE " + a.id, 3s);
  }
  ASSERT_TRUE(warm) << b.log();

  for (int i = 0; i < BURST; ++i)
    a.proc->send_line("publish how is burst answer " + std::to_string(i) + " published\tThe node proves, signs and "
                      "publishes it.");
  for (int i = 0; i < BURST; ++i)
    b.proc->send_line("query burst-" + std::to_string(i) + "\twhich flag answers stored question " +
                      std::to_string(i));

  // One deadline for the whole burst, so missing answers fail in one wait, not one each.
  const auto answers_due = std::chrono::steady_clock::now() + 30s;
  auto left = [&] {
    return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(answers_due - std::chrono::steady_clock::now()));
  };
  std::size_t in_window = 0, answered = 0;
  std::string missing, late;
  for (int i = 0; i < BURST; ++i) {
    const std::string rid = "burst-" + std::to_string(i);
    const auto got = b.proc->wait_line("RESPONSE " + rid + " " + a.id, left());
    const auto sent = b.proc->wait_line("SENT " + rid + " ", left());
    if (!got || !sent) {
      missing += " " + rid;
      continue;
    }
    ++answered;
    const bool in_time = field(*got, 3) - field(*sent, 2) <= L2_WINDOW_US;
    in_window += in_time;
    if (!in_time) late += " " + rid;
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(BURST)) << "no answer to" << missing << "\n" << a.log();
  EXPECT_EQ(in_window, static_cast<std::size_t>(BURST)) << "answered after the window:" << late;

  const auto end = std::chrono::steady_clock::now() + 30s;
  auto burst_received = [&] {
    std::size_t n = 0;
    for (const auto& l : b.proc->lines("INFERENCE " + a.id))
      n += l.find("how is burst answer ") != std::string::npos;
    return n;
  };
  while (burst_received() < static_cast<std::size_t>(BURST) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(burst_received(), static_cast<std::size_t>(BURST)) << b.log();
}

// B, bootstrapped to A, dials A again when A restarts; A, which has no bootstrap list,
// dials B back when B restarts.
TEST_F(SwarmNodesTest, ARestartedPeerIsDialledAgain) {
  const std::string port_a = free_port();
  const std::string port_b = free_port();
  Node a = start("a", {}, port_a);
  Node b = start("b", {&a}, port_b);
  ASSERT_TRUE(b.proc->wait_line("PEERS 1"));
  ASSERT_TRUE(a.proc->wait_line("PEERS 1"));

  auto reconnected = [](Node& n, std::chrono::seconds timeout) -> std::optional<double> {
    const auto t0 = std::chrono::steady_clock::now();
    // The loss first, then the connection again.
    bool lost = false;
    while (std::chrono::steady_clock::now() - t0 < timeout) {
      const auto peers = n.proc->lines("PEERS ");
      if (!peers.empty() && peers.back() == "PEERS 0") lost = true;
      if (lost && peers.back() == "PEERS 1")
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  };

  a.proc.reset();
  Node a2 = start("a", {}, port_a);
  ASSERT_EQ(a2.id, a.id);
  const auto b_back = reconnected(b, 20s);
  ASSERT_TRUE(b_back) << b.log();
  std::printf("B connected again %.2f s after A's restart\n", *b_back);

  ASSERT_TRUE(a2.proc->wait_line("PEERS 1"));
  ASSERT_TRUE(a2.wait_log("[Kelvo P2P] peer connected: " + b.id));
  std::this_thread::sleep_for(500ms);  // identify has told A where B listens
  b.proc.reset();
  Node b2 = start("b", {}, port_b);
  const auto a_back = reconnected(a2, 20s);
  ASSERT_TRUE(a_back) << a2.log();
  std::printf("A connected again %.2f s after B's restart\n", *a_back);
}

// A stopped node ends its loop, closes its connections and its thread within the bound.
TEST_F(SwarmNodesTest, AStoppedNodeLeavesItsPeers) {
  Node a = start("a", {});
  Node b = start("b", {&a});
  ASSERT_TRUE(b.proc->wait_line("PEERS 1"));
  b.proc->send_line("stop");
  const auto stopped = b.proc->wait_line("STOPPED ", 5s);
  ASSERT_TRUE(stopped) << b.proc->all();
  EXPECT_EQ(stopped->substr(0, 10), "STOPPED 1 ") << *stopped;
  EXPECT_EQ(b.proc->wait_exit(5s), 0);
  EXPECT_TRUE(b.log_has("[Kelvo P2P] node stopped")) << b.log();
  EXPECT_TRUE(a.proc->wait_line("PEERS 0", 5s)) << a.log();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(SwarmNodesTest, ANodeAloneThenOnATakenPortWithItsOwnAddressListed) {
  Node a = start("a", {});
  ASSERT_FALSE(a.id.empty());
  // Every timer ticks once at once: a status line and a re-bootstrap attempt right away.
  ASSERT_TRUE(a.wait_log("[Kelvo P2P] status: peers=0 kad=client external=none", 5s)) << a.log();
  ASSERT_TRUE(a.wait_log("[Kelvo P2P] periodic re-bootstrap skipped: No known peers.", 5s)) << a.log();
  // The list is resolved on a worker, so its outcome may follow the first ticks.
  EXPECT_TRUE(a.wait_log("[Kelvo P2P] no bootstrap addresses available (env/embedded/remote/cache all empty) "
                         "\xE2\x80\x94 running solo; LAN peers still discoverable via mDNS", 5s));
  EXPECT_FALSE(a.log_has("[Kelvo P2P] Kademlia bootstrap not possible yet")) << "no first bootstrap without addresses";
  EXPECT_FALSE(a.log_has("[Kelvo P2P] Kademlia bootstrap query started"));

  // Nobody subscribes: silent first attempt, deferred each 400 ms for 2.5 s, then abandoned.
  a.proc->send_line("publish a question nobody hears\tan answer that finds no subscriber");
  ASSERT_TRUE(a.wait_log("[Kelvo P2P] publish abandoned after retry window: NoPeersSubscribedToTopic", 10s)) << a.log();
  const auto deferred = count_of(a.log(), "[Kelvo P2P] publish deferred (mesh settling): NoPeersSubscribedToTopic");
  // Six or seven on an idle machine; ticks missed during the proof of work come back to
  // back, so a busy one may show more (the exact count is IntakeTest.RetryWindow...).
  EXPECT_GE(deferred, 6u) << a.log();
  EXPECT_EQ(count_of(a.log(), "[Kelvo P2P] publish abandoned after retry window: "), 1u);
  a.proc.reset();

  // The configured port is taken; the list names this node itself and an address without a peer id.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  Node self{a.home, nullptr, a.id, "/ip4/127.0.0.1/tcp/1/p2p/" + a.id};
  Node bare{a.home, nullptr, "", "/ip4/127.0.0.1/tcp/1"};
  Node again = start("a", {&self, &bare}, port);
  ASSERT_EQ(again.id, a.id);
  ASSERT_TRUE(again.wait_log("[Kelvo P2P] status: ", 5s));
  ASSERT_TRUE(again.wait_log("[Kelvo P2P] Kademlia bootstrap not possible yet", 5s)) << again.log();
  const std::string log = again.log();
  EXPECT_EQ(count_of(log, "[Kelvo P2P] fixed port " + port + " unavailable ("), 1u) << log;
  EXPECT_NE(log.find("); falling back to ephemeral"), std::string::npos);
  EXPECT_EQ(count_of(log, "[Kelvo P2P] listening on /ip4/0.0.0.0/tcp/" + port), 0u);
  EXPECT_NE(log.find("[Kelvo P2P] bootstrap: 2 address(es) from KELVO_BOOTSTRAP_PEERS"), std::string::npos);
  // Its own entry is neither dialled nor put into the DHT, whose bootstrap has nobody to ask.
  EXPECT_NE(log.find("[Kelvo P2P] Kademlia bootstrap not possible yet: No known peers."), std::string::npos) << log;
  ASSERT_TRUE(again.wait_log("[Kelvo P2P] outgoing dial failed to unknown: ", 5s)) << log;
  EXPECT_EQ(count_of(again.log(), "[Kelvo P2P] outgoing dial failed to " + a.id), 0u);
  ::close(held);
}

}  // namespace
}  // namespace kelvo
