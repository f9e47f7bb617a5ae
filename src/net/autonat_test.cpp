/*
 * Tests the AutoNAT code at three levels: the `is_public_addr` address classifier, the message
 * encoder and decoder, and live services running on swarms from `SwarmFixture`. In the live tests
 * one node runs only the server side (`client = false`) and the other only the client side
 * (`server = false`). `request` sends hand-built dial requests straight to the server, so server
 * checks can be tested without a client service. Each service's events are recorded per node for
 * later inspection.
 */
#include "net/autonat.h"

#include <gtest/gtest.h>

#include "net/address_policy.h"
#include "net/gossipsub_framing.h"
#include "net/swarm_fixture.h"

namespace kelvo::net::autonat {
namespace {

using kelvo::net::testing::run_task;

// Dereferences the parse result without a check, so it is used only on literals written to be well
// formed.
Multiaddr ma(const char* text) { return *Multiaddr::parse(text); }

// Each case pairs an address with the answer `is_public_addr` must give. A relayed address is not
// public even when its first hop is public, and a DNS name counts as public.
TEST(PublicAddr, RangesThatAreNotGloballyRoutable) {
  struct Case {
    const char* addr;
    bool is_public;
  } cases[] = {
      {"/ip4/100.64.0.1/tcp/4001", false},  {"/ip4/100.128.0.1/tcp/4001", true},
      {"/ip4/172.32.0.1/tcp/4001", true},   {"/ip4/172.16.0.1/tcp/4001", false},
      {"/ip4/0.1.2.3/tcp/4001", true},      {"/ip4/0.0.0.0/tcp/4001", false},
      {"/ip4/255.255.255.254/tcp/4001", true}, {"/ip4/255.255.255.255/tcp/1", false},
      {"/ip4/198.18.0.1/tcp/4001", true},   {"/ip4/198.51.100.7/tcp/1", false},
      {"/ip4/192.0.2.1/tcp/1", false},      {"/ip4/203.0.113.9/tcp/1", false},
      {"/ip4/169.254.1.1/tcp/1", false},    {"/ip4/239.1.1.1/tcp/1", false},
      {"/ip4/192.168.1.1/tcp/1", false},    {"/ip4/10.1.1.1/tcp/1", false},
      {"/ip4/127.0.0.1/tcp/1", false},      {"/ip6/fe80::1/tcp/4001", false},
      {"/ip6/fd00::1/tcp/4001", false},     {"/ip6/::1/tcp/1", false},
      {"/ip6/::/tcp/1", false},             {"/ip6/ff02::1/tcp/1", false},
      {"/ip6/2001:db8::1/tcp/1", true},     {"/ip6/::ffff:10.0.0.1/tcp/1", true},
      {"/dns4/example.com/tcp/4001", true}, {"/ip4/1.2.3.4/tcp/1/p2p-circuit/ip4/10.0.0.1/tcp/1", false},
  };
  // The streamed address names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(is_public_addr(ma(c.addr)), c.is_public) << c.addr;
}

// Both message kinds must survive `encode` then `decode` unchanged, and each malformed input must
// make `decode` fail.
TEST(AutonatMessage, RoundTripAndMalformedInput) {
  Message dial;
  dial.type = static_cast<std::uint64_t>(MessageType::Dial);
  // The peer id and the addresses go into the message in their byte forms, so the comparisons
  // below are on bytes.
  dial.dial_peer = PeerInfo{Bytes{1, 2, 3}, {ma("/ip4/1.2.3.4/tcp/5").bytes(), ma("/ip4/1.2.3.4/tcp/6").bytes()}};
  auto back = decode(encode(dial));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->type, dial.type);
  ASSERT_TRUE(back->dial_peer);
  EXPECT_EQ(back->dial_peer->id, dial.dial_peer->id);
  EXPECT_EQ(back->dial_peer->addrs, dial.dial_peer->addrs);

  Message resp;
  resp.type = static_cast<std::uint64_t>(MessageType::DialResponse);
  resp.response = DialResponse{100, "refused", std::nullopt};
  auto r = decode(encode(resp));
  ASSERT_TRUE(r && r->response);
  EXPECT_EQ(r->response->status, 100u);
  EXPECT_EQ(r->response->status_text, "refused");

  struct Bad {
    const char* name;
    Bytes bytes;
  } bad[] = {
      {"truncated", {0x12, 0x05, 0x0a}},
      {"type as bytes", {0x0a, 0x01, 0x00}},
      {"status text not UTF-8", {0x1a, 0x03, 0x12, 0x01, 0xff}},
      {"over the limit", Bytes(MAX_MESSAGE_BYTES + 1, 0)},
  };
  // The last input is one byte past `MAX_MESSAGE_BYTES`, so it is refused for its size however its
  // contents would parse.
  for (const auto& b : bad) EXPECT_FALSE(decode(b.bytes)) << b.name;
}

// Keeps every service alive in `services` for the whole test and records each node's events in
// `events`, keyed by the node's address.
class AutonatTest : public kelvo::net::testing::SwarmFixture {
 protected:
  std::shared_ptr<Service> service(Node& n, Config c) {
    auto s = Service::create(n.swarm, c);
    // The listener is registered before `start`, so events raised from `start` on are recorded. It
    // captures the node by reference, which matches the node's use as the map key.
    s->add_event_listener([this, &n](const Event& e) { events[&n].push_back(e); });
    s->start();
    services.push_back(s);
    return s;
  }
  // Short delays keep the tests quick. The refresh interval of an hour is far longer than any test
  // runs.
  static Config fast() {
    Config c;
    c.boot_delay = std::chrono::milliseconds(10);
    c.retry_interval = std::chrono::milliseconds(50);
    c.refresh_interval = std::chrono::seconds(3600);
    c.throttle_server_period = std::chrono::milliseconds(0);
    c.dial_back_timeout = std::chrono::seconds(5);
    c.probe_timeout = std::chrono::seconds(10);
    return c;
  }
  template <class E>
  std::vector<E> got(Node& n) {
    std::vector<E> out;
    for (const auto& e : events[&n])
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  // Sends one raw dial request from `from` to the server and returns its answer.
  DialResponse request(Node& from, Node& server, std::vector<Multiaddr> addrs, std::optional<Bytes> id = {}) {
    // `run_task` drives `io` until the coroutine finishes, so the answer is available on return.
    auto r = run_task(io, [&]() -> Task<util::Result<DialResponse>> {
      auto s = co_await from.swarm->open_stream(server.id(), std::string(PROTOCOL_ID));
      if (!s) co_return util::fail(s.error());
      Message m;
      m.type = static_cast<std::uint64_t>(MessageType::Dial);
      PeerInfo p;
      // Defaults to the sender's own id; passing `id` makes the request speak in another peer's
      // name.
      p.id = id ? *id : from.id().bytes();
      for (const auto& a : addrs) p.addrs.push_back(a.bytes());
      m.dial_peer = p;
      co_await write_frame(**s, encode(m));
      auto f = co_await read_single_frame(**s, MAX_MESSAGE_BYTES);
      if (!f) co_return util::fail(f.error());
      auto d = decode(*f);
      if (!d || !d->response) co_return util::fail("no response");
      co_return *d->response;
    }());
    EXPECT_TRUE(r) << r.error();
    // A transport failure already fails the test through the `EXPECT`; the default response lets
    // the caller's checks run on.
    return r.value_or(DialResponse{});
  }
  std::map<Node*, std::vector<Event>> events;
  std::vector<std::shared_ptr<Service>> services;
};

TEST_F(AutonatTest, ClientBecomesPublicWithTheDialledAddressAndGainsConfidence) {
  auto& server = node();
  auto& client = node();
  auto sc = fast();
  sc.client = false;
  sc.only_global_ips = false;  // everything here is loopback
  // Lifts the per-peer cap so the client's repeated probes are never refused for volume.
  sc.throttle_peer_max = 100;
  service(server, sc);
  auto cc = fast();
  cc.server = false;
  auto c = service(client, cc);
  ASSERT_TRUE(connect(client, server));
  // On timeout, the failure message lists each outbound probe with its address, or "-" when it has
  // none, and its error.
  ASSERT_TRUE(run_until([&] { return c->confidence() == CONFIDENCE_MAX; })) << [&] {
    std::string out;
    for (const auto& p : got<OutboundProbe>(client)) out += (p.address ? p.address->to_string() : "-") + " " + p.error + "\n";
    return out;
  }();
  auto changes = got<StatusChanged>(client);
  // Exactly one status change is allowed: later confirmations raise confidence without raising
  // another `StatusChanged`.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].old_status.kind, NatKind::Unknown);
  EXPECT_EQ(changes[0].new_status.kind, NatKind::Public);
  EXPECT_EQ(changes[0].new_status.address, client.addr.without_p2p());
  // Reaching the maximum confidence takes several successful probes, and the test requires at
  // least four.
  EXPECT_GE(got<OutboundProbe>(client).size(), 4u);
  auto served = got<InboundProbe>(server);
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served[0].client, client.id());
  // The server dialled back the client's listen address, stripped of its peer id part.
  EXPECT_EQ(served[0].address, client.addr.without_p2p());
  // The dial-back connections were closed once they had proved the address.
  ASSERT_TRUE(run_until([&] { return server.swarm->connection_count(client.id()) == 1; }));
}

TEST_F(AutonatTest, UnreachableClientBecomesPrivate) {
  auto& server = node();
  // The client has no listener, so any dial-back to it fails.
  auto& client = node(nullptr);  // no listener: nothing answers a dial-back
  auto sc = fast();
  sc.client = false;
  sc.only_global_ips = false;
  service(server, sc);
  auto cc = fast();
  cc.server = false;
  // An hour's boot delay keeps the client from probing on its own; only `probe_now` below starts a
  // probe.
  cc.boot_delay = std::chrono::seconds(3600);
  auto c = service(client, cc);
  ASSERT_TRUE(client.swarm->dial(server.addr));
  ASSERT_TRUE(run_until([&] { return client.swarm->is_connected(server.id()); }));
  // A peer saw us at a port where nothing listens.
  client.swarm->add_external_address_candidate(ma("/ip4/127.0.0.1/tcp/1"));
  // Gives the io loop a turn so the new candidate reaches the service before the probe.
  run_until([] { return false; }, std::chrono::seconds(0));
  c->probe_now();
  ASSERT_TRUE(run_until([&] { return c->status().kind == NatKind::Private; }));
  // A private status carries no address.
  EXPECT_FALSE(c->status().address);
}

TEST_F(AutonatTest, ServerDialsOnlyTheRequestersObservedIpAndGlobalAddresses) {
  auto& server = node();
  auto& client = node();
  // Listens on a second loopback IP, different from the client's observed IP.
  auto& bystander = node("/ip4/127.0.0.2/tcp/0");  // another IP a request could aim at
  auto sc = fast();
  sc.client = false;
  sc.only_global_ips = false;
  service(server, sc);
  ASSERT_TRUE(connect(client, server));

  // The only address offered is on another IP, so nothing is left to dial.
  auto r = request(client, server, {bystander.addr.without_p2p()});
  EXPECT_EQ(r.status, static_cast<std::uint64_t>(ResponseStatus::DialRefused));
  EXPECT_EQ(r.status_text, "no dialable addresses");
  // Mixed: the other IP is ignored and only ours is dialled.
  r = request(client, server, {bystander.addr.without_p2p(), client.addr.without_p2p()});
  EXPECT_EQ(r.status, static_cast<std::uint64_t>(ResponseStatus::Ok));
  EXPECT_EQ(r.addr, client.addr.without_p2p().bytes());
  // The bystander saw neither a connection nor a failed incoming attempt, so the server never
  // dialled it.
  EXPECT_TRUE(of<ConnectionEstablished>(bystander).empty());
  EXPECT_TRUE(of<IncomingConnectionError>(bystander).empty());

  // A request in another peer's name is a bad request.
  auto other = PeerId::from_public_key(Keypair::generate().public_key());
  // The request's peer id differs from the id of the connection it arrived on.
  r = request(client, server, {client.addr.without_p2p()}, other.bytes());
  EXPECT_EQ(r.status, static_cast<std::uint64_t>(ResponseStatus::BadRequest));
}

// `only_global_ips` keeps its default here, so the loopback addresses are refused. Requests 1 and
// 2 are refused for that reason, and request 3 exceeds `throttle_peer_max = 2`. Refused requests
// therefore still count toward the throttle.
TEST_F(AutonatTest, ServerRefusesNonGlobalAddressesByDefaultAndThrottles) {
  auto& server = node();
  auto& client = node();
  auto sc = fast();
  sc.client = false;
  sc.throttle_peer_max = 2;
  service(server, sc);
  ASSERT_TRUE(connect(client, server));
  auto r = request(client, server, {client.addr.without_p2p()});
  EXPECT_EQ(r.status, static_cast<std::uint64_t>(ResponseStatus::DialRefused));
  EXPECT_EQ(r.status_text, "no dialable addresses");
  request(client, server, {client.addr.without_p2p()});
  r = request(client, server, {client.addr.without_p2p()});
  EXPECT_EQ(r.status, static_cast<std::uint64_t>(ResponseStatus::DialRefused));
  EXPECT_EQ(r.status_text, "too many dial-back requests");
}

}  // namespace
}  // namespace kelvo::net::autonat
