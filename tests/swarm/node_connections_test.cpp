// A full node in this process, met by a peer that holds two connections to it.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fstream>
#include <sstream>

#include "child.h"
#include "net/identify_host.h"
#include "net/test_support.h"
#include "p2p/node.h"
#include "p2p/signing.h"
#include "store/fingerprint.h"
#include "store/records.h"
#include "test_env.h"
#include "wait.h"
#include "test_store.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

class NodeConnectionsTest : public testing::TempHomeTest {
 protected:
  // Port 0 lets the system choose the port. The log file under HOME is what log() and count()
  // read.
  void SetUp() override {
    if (!testing::enter_private_network()) std::fprintf(stderr, "node test: no private network; using loopback\n");
    env_.set("KELVO_LISTEN_PORT", "0");
    env_.set("KELVO_BOOTSTRAP_LIST_URL", "http://127.0.0.1:9/bootstrap.json");
    env_.set("KELVO_BOOTSTRAP_CACHE", home() + "/bootstrap-cache.json");
    env_.set("KELVO_LOG_FILE", home() + "/kelvo.log");
  }
  std::string log() const {
    std::ifstream in(home() + "/kelvo.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t count(const std::string& text) const {
    const std::string l = log();
    std::size_t n = 0;
    // Searching again from at + 1 counts overlapping matches too; each call rereads the whole log.
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  // The node's loopback address with its peer id, once it listens.
  static std::string node_address(const p2p::P2pHandle& handle) {
    // Polls the node's status; if several loopback addresses are listed, the last one wins. It
    // returns empty when GENEROUS_WAIT (30 s) runs out.
    std::string address;
    testing::wait_until([&] {
      if (auto s = handle.status->read(); s && !s->peer_id.empty())
        for (const auto& a : s->listen_addrs)
          if (a.rfind("/ip4/127.0.0.1/", 0) == 0) address = a + "/p2p/" + s->peer_id;
      return !address.empty();
    });
    return address;
  }
  // The executor of the test's three hosts: their work runs only while run_until, restart and poll
  // drive it.
  asio::io_context io;
};

TEST_F(NodeConnectionsTest, APeerKeepsItsKeyWhileAnotherConnectionLives) {
  const std::string question = "how do I list hidden files";
  // The row the later query must find; the answer text is checked at the end.
  ASSERT_TRUE(store::insert_inference(*kelvo::testing::home_store(), question, "ls -a shows the files whose names begin with a dot",
                                      store::simhash64(question), "OpenAI", "gpt-4o", std::nullopt, false, false, ""));
  // The first argument is a callback that returns true for every argument.
  auto handle = p2p::start_p2p_service([](std::string_view) { return true; }, kelvo::testing::home_store());
  const std::string addr = node_address(handle);
  ASSERT_FALSE(addr.empty()) << log();

  // Two hosts with one key: one peer, two connections.
  const net::Keypair key = net::Keypair::generate();
  const std::string peer = net::PeerId::from_public_key(key.public_key()).to_base58();
  net::ProtocolHostConfig c;
  c.kad.protocol = std::string(p2p::KAD_PROTOCOL);
  c.gossipsub.max_transmit_size = p2p::MAX_GOSSIP_BYTES;
  auto first = net::ProtocolHost::create(io.get_executor(), key, c);
  auto second = net::ProtocolHost::create(io.get_executor(), key, c);
  // Answers go to every subscriber; a third peer of its own watches for them.
  auto watcher = net::ProtocolHost::create(io.get_executor(), net::Keypair::generate(), c);
  const std::string watcher_id = watcher->swarm->local_peer_id().to_base58();
  std::vector<std::string> answers;
  watcher->gossipsub->set_event_handler([&](const net::gossipsub::Event& e) {
    if (const auto* m = std::get_if<net::gossipsub::MessageEvent>(&e)) answers.emplace_back(m->data.begin(), m->data.end());
  });
  watcher->gossipsub->subscribe(std::string(p2p::TOPIC_RESPONSES));
  ASSERT_TRUE(watcher->swarm->dial(*net::Multiaddr::parse(addr)));
  // Waits until the node has seen the watcher subscribe, so the node's answers can reach it.
  ASSERT_TRUE(net::testing::run_until(io, [&] { return count(watcher_id + " subscribed kelvo/responses/1.0.0") > 0; }))
      << log();
  // "(total 2)" counts peers: the watcher is one, and this peer is the second on either
  // connection. So the line appears once for each dial.
  const std::string connected = "[Kelvo P2P] peer connected: " + peer + " (total 2)";
  ASSERT_TRUE(first->swarm->dial(*net::Multiaddr::parse(addr)));
  ASSERT_TRUE(net::testing::run_until(io, [&] { return count(connected) == 1; })) << log();
  ASSERT_TRUE(second->swarm->dial(*net::Multiaddr::parse(addr)));
  ASSERT_TRUE(net::testing::run_until(io, [&] { return count(connected) == 2; })) << log();

  // The first connection, which carried the gossip streams both ways, closes; gossip
  // moves to the one that stays.
  first.reset();
  ASSERT_TRUE(net::testing::run_until(io, [&] { return count("[Kelvo P2P] peer disconnected: ") > 0; })) << log();
  EXPECT_EQ(count("[Kelvo P2P] peer disconnected: " + peer + " (total 2)"), 1u) << log();
  EXPECT_EQ(handle.status->read()->peers, 2u);

  // The key learned through identify still verifies the peer's query, which the node answers.
  for (int attempt = 0; attempt < 20 && answers.empty(); ++attempt) {
    p2p::SwarmQueryRequest q;
    q.request_id = "req-" + std::to_string(attempt);
    q.asker_peer_id = peer;
    q.question = question;
    q.simhash = store::simhash64(question);
    q.min_similarity = 90;
    p2p::sign_query(q, key);
    const std::string json = p2p::to_json(q);
    // Published over the connection that stayed open.
    second->gossipsub->publish(std::string(p2p::TOPIC_QUERIES), net::Bytes(json.begin(), json.end()));
    net::testing::run_until(io, [&] { return !answers.empty(); }, 1s);
  }
  ASSERT_FALSE(answers.empty()) << log();
  EXPECT_NE(answers[0].find("ls -a shows the files"), std::string::npos);
  // No dropped-query line shows that the node checked the signature and accepted it.
  EXPECT_EQ(count("[Kelvo P2P] dropped query"), 0u) << log();
  second.reset();
  watcher.reset();
  // Each run_until may leave io stopped. restart clears that, and poll runs the handlers the
  // closed hosts left queued, without blocking, before io is destroyed.
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace kelvo
