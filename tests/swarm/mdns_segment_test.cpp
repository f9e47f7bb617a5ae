// Three full nodes, each in a network namespace of its own, on one Ethernet segment (a
// bridge in the test's namespace), all listening on the same port and meeting by mDNS
// alone. A neighbour's record lists its loopback address too, which from here is our
// own listener: no node may dial itself, hold a connection to itself, or fail a
// handshake with itself.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

constexpr int NODES = 3;
constexpr const char* PORT = "37777";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

int run(const std::string& command) { return std::system(command.c_str()); }

class MdnsSegmentTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a segment of namespaces needs root";
    if (!testing::enter_private_network()) GTEST_SKIP() << "no private network";
    if (run("ip link add kseg0 type bridge && ip link set kseg0 up") != 0) GTEST_SKIP() << "no bridge here";
  }

  struct Node {
    std::string home;
    std::unique_ptr<ChildProcess> proc;
    std::string id;
    std::string log() const { return read_file(home + "/.kelvo/kelvo.log"); }
  };

  // A node in a namespace of its own, plugged into the segment as 10.77.0.<n>: it starts
  // only once its interface is up, so its listen addresses include it.
  Node start(int n) {
    Node node;
    node.home = home() + "/n" + std::to_string(n);
    std::filesystem::create_directories(node.home);
    const std::string ready = node.home + "/ready";
    const std::string script = "while [ ! -e '" + ready + "' ]; do sleep 0.05; done; exec '" +
                               testing::build_path("tests/swarm/kelvo_swarm_peer") + "'";
    node.proc = std::make_unique<ChildProcess>(
        "/usr/bin/unshare", std::vector<std::string>{"-n", "/bin/sh", "-c", script},
        std::map<std::string, std::optional<std::string>>{
            {"HOME", node.home},
            {"KELVO_LISTEN_PORT", PORT},
            {"KELVO_BOOTSTRAP_LIST_URL", "http://127.0.0.1:9/bootstrap.json"},
            {"KELVO_BOOTSTRAP_CACHE", node.home + "/bootstrap-cache.json"},
        });
    const std::string pid = std::to_string(node.proc->pid());
    // The child has its namespace once its net link differs from ours.
    const auto ours = std::filesystem::read_symlink("/proc/self/ns/net");
    EXPECT_TRUE(wait_until([&] {
      std::error_code ec;
      const auto theirs = std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ec);
      return !ec && theirs != ours;
    }));
    const std::string v = "kv" + std::to_string(n), p = "kp" + std::to_string(n);
    const std::string in_node = "nsenter -t " + pid + " -n ";
    EXPECT_EQ(run("ip link add " + v + " type veth peer name " + p + " && ip link set " + p + " netns " + pid +
                  " && ip link set " + v + " master kseg0 up && " + in_node + "ip link set lo up && " + in_node +
                  "ip addr add 10.77.0." + std::to_string(n) + "/24 dev " + p + " && " + in_node + "ip link set " + p +
                  " up && " + in_node + "ip route add 224.0.0.0/4 dev " + p),
              0);
    std::ofstream(ready).put('\n');
    auto id = node.proc->wait_line("ID ");
    EXPECT_TRUE(id) << node.proc->all();
    if (id) node.id = id->substr(3);
    return node;
  }
};

TEST_F(MdnsSegmentTest, NeighboursMeetWithoutAnyNodeDiallingItself) {
  std::vector<Node> nodes;
  for (int n = 1; n <= NODES; ++n) nodes.push_back(start(n));
  // Each meets both others, and only them.
  for (auto& node : nodes)
    ASSERT_TRUE(node.proc->wait_line("PEERS 2", 60s)) << node.proc->all() << node.log();
  for (auto& node : nodes) {
    const std::string log = node.log();
    SCOPED_TRACE(node.id);
    EXPECT_EQ(log.find("peer connected: " + node.id), std::string::npos) << log;
    EXPECT_EQ(log.find("noise: handshake message too short"), std::string::npos) << log;
    for (const auto& other : nodes)
      if (other.id != node.id) {
        EXPECT_NE(log.find("peer connected: " + other.id), std::string::npos) << log;
      }
    EXPECT_TRUE(node.proc->lines("PEERS 3").empty()) << node.proc->all();
  }
}

}  // namespace
}  // namespace kelvo
