#include "net/dcutr.h"

#include <gtest/gtest.h>

#include "net/relay_client.h"
#include "net/relay_server.h"
#include "net/swarm_fixture.h"

namespace kelvo::net::dcutr {
namespace {

using kelvo::net::testing::run_task;

TEST(DcutrMessage, RoundTripAndMalformedInput) {
  Message m;
  m.type = static_cast<std::uint64_t>(Type::Connect);
  m.obs_addrs = {Multiaddr::parse("/ip4/198.18.0.5/tcp/4001")->bytes()};
  auto back = decode(encode(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->type, m.type);
  EXPECT_EQ(back->obs_addrs, m.obs_addrs);
  EXPECT_FALSE(decode(Bytes{0x0a, 0x01, 0x00}));          // type as bytes
  EXPECT_FALSE(decode(Bytes{0x12, 0x05, 0x01}));          // truncated address
  EXPECT_FALSE(decode(Bytes(MAX_MESSAGE_BYTES + 1, 0)));  // over the limit
}

class DcutrTest : public kelvo::net::testing::SwarmFixture {
 protected:
  struct Peer {
    Node* node;
    std::shared_ptr<relay::Client> relay;
    std::shared_ptr<Service> dcutr;
    std::vector<Outcome> outcomes;
  };
  Peer& peer(Node& n, Config c = {}) {
    auto p = std::make_unique<Peer>();
    p->node = &n;
    p->relay = relay::Client::create(n.swarm);
    p->relay->start();
    p->dcutr = Service::create(n.swarm, c);
    auto* raw = p.get();
    p->dcutr->add_event_listener([raw](const Outcome& o) { raw->outcomes.push_back(o); });
    p->dcutr->start();
    peers.push_back(std::move(p));
    return *raw;
  }
  // A node that serves as a relay.
  Node& relay_node() {
    auto& r = node();
    servers.push_back(relay::Server::create(r.swarm, r.key));
    servers.back()->start();
    return r;
  }
  // A peer that knows its own listen address as identify would have told it.
  Peer& listening_peer() {
    auto& p = peer(node());
    p.node->swarm->add_external_address_candidate(p.node->addr.without_p2p());
    return p;
  }
  // a reserves on r; b dials a through r.
  bool relayed(Peer& a, Peer& b, Node& r) {
    if (!connect(*a.node, r)) return false;
    a.relay->reserve(r.id());
    if (!run_until([&] { return a.relay->has_reservation(r.id()); })) return false;
    return b.node->swarm->dial(r.addr.with(Component::of(Proto::P2pCircuit)).with_p2p(a.node->id())).has_value();
  }
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::shared_ptr<relay::Server>> servers;
};

TEST_F(DcutrTest, RelayedConnectionIsUpgradedToADirectOne) {
  auto& r = relay_node();
  auto& a = listening_peer();
  auto& b = listening_peer();
  ASSERT_TRUE(relayed(a, b, r));
  ASSERT_TRUE(run_until([&] { return !a.outcomes.empty(); }));
  ASSERT_TRUE(a.outcomes[0].success()) << a.outcomes[0].describe();
  EXPECT_TRUE(a.outcomes[0].initiator);
  EXPECT_EQ(a.outcomes[0].remote, b.node->id());
  EXPECT_FALSE(is_relayed(*a.outcomes[0].address));
  // New streams take the direct connection.
  auto s = run_task(io, a.node->swarm->open_stream(b.node->id(), std::string(PING_PROTOCOL)));
  ASSERT_TRUE(s) << s.error();
  auto via = a.node->swarm->remote_address((*s)->connection());
  ASSERT_TRUE(via);
  EXPECT_FALSE(is_relayed(*via)) << via->to_string();
}

TEST_F(DcutrTest, UnreachableAddressesEndInAFailureAfterTheRetries) {
  auto& r = node();
  auto server = relay::Server::create(r.swarm, r.key);
  server->start();
  Config c;
  c.punch_timeout = std::chrono::seconds(2);
  auto& a = peer(node(), c);
  auto& b = peer(node(), c);
  // Both claim ports where nothing listens.
  a.node->swarm->add_external_address_candidate(*Multiaddr::parse("/ip4/127.0.0.1/tcp/1"));
  b.node->swarm->add_external_address_candidate(*Multiaddr::parse("/ip4/127.0.0.1/tcp/2"));
  ASSERT_TRUE(relayed(a, b, r));
  ASSERT_TRUE(run_until([&] { return !a.outcomes.empty(); }));
  EXPECT_FALSE(a.outcomes[0].success());
  EXPECT_NE(a.outcomes[0].describe().find("failed: "), std::string::npos);
  EXPECT_FALSE(a.outcomes[0].error.empty());
  // The responder saw each of the three attempts fail (its last may come a little later).
  ASSERT_TRUE(run_until([&] { return b.outcomes.size() >= static_cast<std::size_t>(MAX_ATTEMPTS); }));
  EXPECT_EQ(b.outcomes.size(), static_cast<std::size_t>(MAX_ATTEMPTS));
  EXPECT_TRUE(a.node->swarm->is_connected(b.node->id()));  // the relayed connection stays
}

// An initiator that retries longer than we would gets no more rounds than our own cap.
TEST_F(DcutrTest, TheResponderAnswersAtMostItsAttemptCap) {
  auto& r = node();
  auto server = relay::Server::create(r.swarm, r.key);
  server->start();
  Config eager;
  eager.punch_timeout = std::chrono::seconds(1);
  eager.max_attempts = 5;
  Config capped = eager;
  capped.max_attempts = 2;
  auto& a = peer(node(), eager);
  auto& b = peer(node(), capped);
  a.node->swarm->add_external_address_candidate(*Multiaddr::parse("/ip4/127.0.0.1/tcp/1"));
  b.node->swarm->add_external_address_candidate(*Multiaddr::parse("/ip4/127.0.0.1/tcp/2"));
  ASSERT_TRUE(relayed(a, b, r));
  ASSERT_TRUE(run_until([&] { return !a.outcomes.empty(); }));
  EXPECT_FALSE(a.outcomes[0].success());
  io.run_for(std::chrono::milliseconds(1500));  // any further round of b's would end by now
  EXPECT_EQ(b.outcomes.size(), 2u);
}

// What a peer is told to punch to: a public address a peer saw us at from another port
// comes after the same address on our listen port, where the punch dials leave from.
TEST_F(DcutrTest, ObservedAddressesPutTheListenPortFirst) {
  struct Case {
    const char* seen;
    std::vector<std::string> told;  // {port}: the node's listen port
  };
  const std::vector<Case> cases = {
      {"/ip4/198.18.0.22/tcp/35850", {"/ip4/198.18.0.22/tcp/{port}", "/ip4/198.18.0.22/tcp/35850"}},
      {"/ip4/198.18.0.22/tcp/{port}", {"/ip4/198.18.0.22/tcp/{port}"}},
      {"/ip4/127.0.0.1/tcp/35851", {"/ip4/127.0.0.1/tcp/35851"}},      // not public: as seen
      {"/ip6/2001:db8::7/tcp/35852", {"/ip6/2001:db8::7/tcp/35852"}},  // no listener of that family
  };
  for (const auto& c : cases) {
    auto& p = peer(node());
    const std::string port = std::to_string(*p.node->addr.components()[1].port());
    const auto fill = [&](std::string text) {
      if (auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, port);
      return text;
    };
    p.node->swarm->add_external_address_candidate(*Multiaddr::parse(fill(c.seen)));
    ASSERT_TRUE(run_until([&] { return !p.dcutr->observed_addresses().empty(); }));
    std::vector<std::string> told, want;
    for (const auto& a : p.dcutr->observed_addresses()) told.push_back(a.to_string());
    for (const auto& w : c.told) want.push_back(fill(w));
    EXPECT_EQ(told, want) << c.seen;
  }
}

// Both peers accepted a relayed connection from the other and start a punch at once:
// only the lower peer id's runs, and the other answers it, so the two punches' dials
// do not cross with clashing roles.
TEST_F(DcutrTest, PeersThatBothStartAPunchRunOne) {
  auto& r = relay_node();
  auto& a = listening_peer();
  auto& b = listening_peer();
  for (auto* p : {&a, &b}) {
    ASSERT_TRUE(connect(*p->node, r));
    p->relay->reserve(r.id());
    ASSERT_TRUE(run_until([&] { return p->relay->has_reservation(r.id()); }));
  }
  const auto circuit = [&](Peer& to) { return r.addr.with(Component::of(Proto::P2pCircuit)).with_p2p(to.node->id()); };
  ASSERT_TRUE(a.node->swarm->dial(circuit(b)));
  ASSERT_TRUE(b.node->swarm->dial(circuit(a)));
  ASSERT_TRUE(run_until([&] { return !a.outcomes.empty() && !b.outcomes.empty(); }));
  io.run_for(std::chrono::milliseconds(500));  // a second punch, if any, reports by now
  auto& low = a.node->id() < b.node->id() ? a : b;
  auto& high = &low == &a ? b : a;
  ASSERT_EQ(low.outcomes.size(), 1u);
  EXPECT_TRUE(low.outcomes[0].initiator);
  EXPECT_TRUE(low.outcomes[0].success()) << low.outcomes[0].describe();
  for (const auto& o : high.outcomes) EXPECT_FALSE(o.initiator) << o.describe();
  EXPECT_TRUE(high.outcomes.back().success()) << high.outcomes.back().describe();
}

}  // namespace
}  // namespace kelvo::net::dcutr
