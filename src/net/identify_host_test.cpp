/*
 * Tests for ProtocolHost that run several hosts over loopback TCP on one io_context, covering the
 * identify exchange and periodic push, DHT mode and bootstrap, gossip forwarding, fault logging,
 * batched frame checks, connection churn and host lifetime. HostTest::node builds each host and
 * routes its gossip messages, DHT events and fault log lines into a Node record. connect dials and
 * then drives the context until both sides hold identify info of the other. LateCloseProxy sits in
 * one connection's path and holds back the dialler's close until release() is called.
 */
#include "net/identify_host.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>

#include "net/gossipsub_framing.h"
#include "net/relay_client.h"
#include "net/relay_server.h"
#include "net/tcp.h"
#include "net/test_support.h"
#include "test_env.h"

namespace kelvo::net {
namespace {

const std::string TOPIC = "kelvo/test/1.0.0";
// Every host's DHT uses this protocol id, so tests can look for it in the protocol lists that
// identify reports.
const std::string KAD = "/kelvo/kad/1.0.0";

// One TCP connection carried through loopback, both ways. When its dialler closes, the
// close reaches the other side only once released, as a relay passes a close on late.
class LateCloseProxy {
 public:
  // Accepts a single connection on an OS-chosen loopback port, then connects to target. If that
  // connect fails, the dialler side is closed; otherwise one pump per direction starts. Every
  // handler holds its own copy of alive_, so a handler that completes after destruction sees false
  // and returns without touching members.
  LateCloseProxy(asio::io_context& io, asio::ip::tcp::endpoint target)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), to_dialler_(io), to_target_(io) {
    acceptor_.async_accept(to_dialler_, [this, alive = alive_, target](std::error_code ec) {
      if (!*alive || ec) return;
      to_target_.async_connect(target, [this, alive](std::error_code ec2) {
        if (!*alive) return;
        // The dialler sees a close at once when the target cannot be reached.
        if (ec2) return to_dialler_.close();
        // Each direction has its own buffer; the flag marks the direction that carries the
        // dialler's bytes, whose end of stream is the one held back.
        pump(to_dialler_, to_target_, dialler_buf_, true);
        pump(to_target_, to_dialler_, target_buf_, false);
      });
    });
  }
  // The port is the one the OS assigned at construction; the address has no /p2p part, so callers
  // append the peer id.
  Multiaddr address() const {
    return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(acceptor_.local_endpoint().port()));
  }
  ~LateCloseProxy() {
    *alive_ = false;  // what is still pending completes after us
    // The error_code overloads keep close() from throwing on sockets that are already closed or
    // were never opened.
    std::error_code ec;
    acceptor_.close(ec);
    to_dialler_.close(ec);
    to_target_.close(ec);
  }
  // Whichever comes second, release() or the dialler's end of stream, closes the target side: if
  // the dialler already closed, this passes the close on now; otherwise the pump does it when the
  // close arrives.
  void release() {
    released_ = true;
    if (dialler_closed_) to_target_.close();
  }

 private:
  // Reads up to 16384 bytes and writes all of them on, and only then reads again. Keeping a single
  // read per direction means buf is never refilled while a write still uses it.
  void pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, std::array<char, 16384>& buf, bool from_dialler) {
    from.async_read_some(asio::buffer(buf), [this, alive = alive_, &from, &to, &buf, from_dialler](std::error_code ec,
                                                                                                  std::size_t n) {
      if (!*alive) return;
      if (ec) {
        // A close from the target side reaches the dialler at once.
        if (!from_dialler) return to_dialler_.close();
        // A close from the dialler side is only recorded until release().
        dialler_closed_ = true;
        if (released_) to_target_.close();
        return;
      }
      asio::async_write(to, asio::buffer(buf.data(), n),
                        [this, alive, &from, &to, &buf, from_dialler](std::error_code wec, std::size_t) {
                          // A failed write stops this direction without closing either socket.
                          if (*alive && !wec) pump(from, to, buf, from_dialler);
                        });
    });
  }
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket to_dialler_, to_target_;
  std::array<char, 16384> dialler_buf_{}, target_buf_{};
  // Together these two flags decide when to_target_ is closed; see release() and pump().
  bool dialler_closed_ = false, released_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Hosts on loopback TCP, all on one single-threaded context.
class HostTest : public kelvo::testing::TempHomeTest {
 protected:
  // Each Node lives in a unique_ptr inside nodes, so its address stays fixed for the lambdas that
  // capture it as raw.
  struct Node {
    std::shared_ptr<ProtocolHost> host;
    Multiaddr addr;
    std::vector<gossipsub::MessageEvent> messages;
    std::vector<kad::Event> kad_events;
    std::vector<std::string> faults;  // lines the host's fault log received
    PeerId id() const { return host->swarm->local_peer_id(); }
  };

  // Tests call this with no mode to get a host that acts as a DHT client, as
  // IdentifyShowsAgentProtocolsAndTheDhtMode checks. gossip=false leaves gossipsub out, and
  // gossipsub must not be used on such a node.
  Node& node(std::optional<kad::Mode> mode, bool gossip = true) {
    auto n = std::make_unique<Node>();
    Node* raw = n.get();
    ProtocolHostConfig c;
    // raw stays valid because nodes owns the Node until TearDown clears it.
    c.swarm.fault_log = [raw](const std::string& line) { raw->faults.push_back(line); };
    c.identify = {"test-proto/1.0.0", "test-agent/1.0.1"};
    // push_interval and kad_bootstrap_interval are read here, so a test must set them before it
    // creates its nodes.
    c.identify.push_interval = push_interval;
    c.verify_thread_name = "test-verify";
    c.kad.protocol = KAD;
    c.kad.only_public_addrs = false;  // everything here is loopback
    c.kad.bootstrap_interval = kad_bootstrap_interval;
    c.kad_mode = mode;
    c.with_gossipsub = gossip;
    c.gossipsub.heartbeat_interval = std::chrono::milliseconds(100);
    // A fresh keypair gives each node its own peer id.
    n->host = ProtocolHost::create(io.get_executor(), Keypair::generate(), c);
    if (gossip)
      n->host->gossipsub->set_event_handler([raw](const gossipsub::Event& e) {
        if (auto* m = std::get_if<gossipsub::MessageEvent>(&e)) raw->messages.push_back(*m);
      });
    n->host->kad->set_event_handler([raw](const kad::Event& e) { raw->kad_events.push_back(e); });
    // Port 0 lets the OS pick a port; listen_addresses() then reports the real one, and with_p2p
    // adds the id so a dial checks who answers.
    auto id = n->host->swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    // This uses EXPECT rather than ASSERT because the function returns a reference; if listen
    // failed, at(0) throws.
    EXPECT_TRUE(id) << id.error();
    n->addr = n->host->swarm->listen_addresses().at(0).with_p2p(n->id());
    nodes.push_back(std::move(n));
    return *raw;
  }

  void connect(Node& from, Node& to) {
    // Returns only once both identify exchanges are done, not just when the connection is up. A
    // failed ASSERT here returns from connect only, so callers go on.
    ASSERT_TRUE(from.host->swarm->dial(to.addr));
    ASSERT_TRUE(run_until([&] { return from.host->identify->info(to.id()) && to.host->identify->info(from.id()); }));
  }

  template <class P>
  bool run_until(P pred) {
    return kelvo::net::testing::run_until(io, pred);
  }

  // Hosts are destroyed first, so the handlers their closing sockets queue still find io alive.
  // restart() clears the stopped state an earlier run leaves, so that poll() runs those handlers.
  void TearDown() override {
    nodes.clear();
    io.restart();
    io.poll();
  }

  static bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  // Defaults match production; tests shorten them before creating nodes.
  std::chrono::milliseconds push_interval = identify::PUSH_INTERVAL;
  std::chrono::milliseconds kad_bootstrap_interval = kad::PERIODIC_BOOTSTRAP_INTERVAL;
};

// The DHT refreshes its table on its own timer: with peers known, a bootstrap runs at
// every tick with no call from the node.
TEST_F(HostTest, TheDhtBootstrapsOnItsOwnTimer) {
  // A short interval, so that several timer ticks happen within run_until's wait.
  kad_bootstrap_interval = std::chrono::milliseconds(150);
  auto& a = node(kad::Mode::Server, false);
  auto& b = node(kad::Mode::Server, false);
  connect(a, b);
  // Counts finished bootstraps: each one ends with a step event that has no steps remaining.
  const auto completed = [&] {
    return std::count_if(a.kad_events.begin(), a.kad_events.end(), [](const kad::Event& e) {
      const auto* s = std::get_if<kad::BootstrapStepEvent>(&e);
      return s && s->steps_remaining == 0;
    });
  };
  ASSERT_TRUE(run_until([&] { return completed() >= 2; })) << "two bootstraps nobody asked for";
}

// Peers hear from us again without any change, list each address of ours once, and
// keep our addresses after we leave.
TEST_F(HostTest, IdentifyPushesPeriodicallyListsAddressesOnceAndCachesThem) {
  // Pushes every 150 ms, so a push comes without any change in a's details.
  push_interval = std::chrono::milliseconds(150);
  auto& a = node(std::nullopt);
  auto& b = node(std::nullopt);
  std::size_t heard = 0;
  // Counts identify messages from a only; the bool adds as 0 or 1.
  b.host->identify->add_received_listener([&](const PeerId& p, const identify::Info&) { heard += p == a.id(); });
  const auto ext = *Multiaddr::parse("/ip4/203.0.113.20/tcp/37777");
  // The same address is added with and without a /p2p suffix. Identify strips the suffix and drops
  // duplicates, so b should see it once.
  a.host->swarm->add_external_address(ext.with_p2p(a.id()));
  a.host->swarm->add_external_address(ext);
  connect(b, a);
  // Three messages: a's answer to b's ask, then at least two timed pushes.
  ASSERT_TRUE(run_until([&] { return heard >= 3; })) << "the first answer and two pushes";
  const auto listed = b.host->identify->info(a.id())->listen_addrs;
  EXPECT_EQ(std::count(listed.begin(), listed.end(), ext), 1) << "listed once";
  // Identify strips peer ids from the addresses it lists.
  for (const auto& l : listed) EXPECT_FALSE(l.peer_id().has_value()) << l.to_string();
  b.host->swarm->disconnect(a.id());
  // Info is dropped once the last connection to a closes, but the listen addresses stay in the
  // cache.
  ASSERT_TRUE(run_until([&] { return !b.host->identify->info(a.id()); }));
  EXPECT_EQ(b.host->identify->cached_listen_addrs(a.id()), listed);
}

TEST_F(HostTest, IdentifyShowsAgentProtocolsAndTheDhtMode) {
  auto& client = node(std::nullopt);
  // Created with gossip, so the server also offers /meshsub.
  auto& server = node(kad::Mode::Server);
  connect(client, server);
  auto of_server = *client.host->identify->info(server.id());
  EXPECT_EQ(of_server.agent_version, "test-agent/1.0.1");
  EXPECT_EQ(of_server.protocol_version, "test-proto/1.0.0");
  EXPECT_TRUE(has(of_server.protocols, "/meshsub/1.1.0"));
  EXPECT_TRUE(has(of_server.protocols, KAD));
  // Compares the first listed address with the server's own listen address; an empty list yields
  // an empty vector, so the check fails instead of indexing out of range.
  EXPECT_TRUE(has(of_server.listen_addrs.empty() ? std::vector<std::string>{} : std::vector<std::string>{of_server.listen_addrs[0].to_string()},
                  server.addr.without_p2p().to_string()));
  auto of_client = *server.host->identify->info(client.id());
  EXPECT_FALSE(has(of_client.protocols, KAD)) << "a DHT client does not offer the protocol";
  // Only the client adds the other to its routing table, since only the server offers the DHT
  // protocol.
  EXPECT_TRUE(client.host->kad->node().table().contains(server.id()));
  EXPECT_FALSE(server.host->kad->node().table().contains(client.id()));

  // A confirmed external address turns the client into a server, which it pushes.
  client.host->swarm->add_external_address(*Multiaddr::parse("/ip4/203.0.113.20/tcp/37777"));
  // The client's new protocol list reaches the server by push, and the server then adds the
  // client.
  ASSERT_TRUE(run_until([&] { return server.host->kad->node().table().contains(client.id()); }));
  EXPECT_EQ(client.host->kad->node().mode(), kad::Mode::Server);
  EXPECT_TRUE(has(server.host->identify->info(client.id())->protocols, KAD));
  bool saw_mode = false;
  // Only the last ModeChangedEvent decides the outcome.
  for (const auto& e : client.kad_events)
    if (auto* m = std::get_if<kad::ModeChangedEvent>(&e)) saw_mode = m->mode == kad::Mode::Server;
  EXPECT_TRUE(saw_mode);
}

TEST_F(HostTest, RendezvousHostOffersTheDhtAndNoGossip) {
  auto& member = node(std::nullopt);
  // No gossipsub, so identify must list the DHT protocol and the identify protocol but no /meshsub
  // version.
  auto& rendezvous = node(kad::Mode::Server, false);
  connect(member, rendezvous);
  auto info = *member.host->identify->info(rendezvous.id());
  EXPECT_TRUE(has(info.protocols, KAD));
  EXPECT_TRUE(has(info.protocols, "/ipfs/id/1.0.0"));
  for (const auto& p : info.protocols) EXPECT_EQ(p.find("/meshsub/"), std::string::npos) << p;
  EXPECT_FALSE(member.host->gossipsub->router().has_peer(rendezvous.id()));
}

TEST_F(HostTest, GossipCrossesTcpSignedByItsAuthor) {
  auto& a = node(std::nullopt);
  auto& b = node(std::nullopt);
  auto& c = node(std::nullopt);
  // a and c never connect to each other; b must forward between them.
  for (auto* n : {&a, &b, &c}) n->host->gossipsub->subscribe(TOPIC);
  connect(a, b);
  connect(b, c);
  // Waits until the mesh has formed (b meshed with both, a and c with b), so that the publish has
  // a path to c.
  ASSERT_TRUE(run_until([&] {
    return !a.host->gossipsub->router().mesh_peers(TOPIC).empty() && c.host->gossipsub->router().mesh_peers(TOPIC).size() == 1 &&
           b.host->gossipsub->router().mesh_peers(TOPIC).size() == 2;
  }));
  std::string text = "over tcp";
  ASSERT_TRUE(a.host->gossipsub->publish(TOPIC, as_bytes(text)).ok());
  ASSERT_TRUE(run_until([&] { return !c.messages.empty(); }));
  EXPECT_EQ(c.messages[0].source, a.id());
  // The author stays a, as the signature shows, while the hop it came from is b.
  EXPECT_EQ(c.messages[0].propagation_source, b.id());
  EXPECT_EQ(c.messages[0].data, Bytes(text.begin(), text.end()));
  // b delivers the message exactly once, though it also forwards it.
  EXPECT_EQ(b.messages.size(), 1u);
}

TEST_F(HostTest, AThrowingGossipHandlerIsLoggedOnceAndEndsOnlyThatStream) {
  auto& a = node(std::nullopt);
  auto& b = node(std::nullopt);
  for (auto* n : {&a, &b}) n->host->gossipsub->subscribe(TOPIC);
  connect(a, b);
  ASSERT_TRUE(run_until([&] { return b.host->gossipsub->router().mesh_peers(TOPIC).size() == 1; }));
  int calls = 0;
  // This replaces the handler node() installed, so b.messages no longer fills and calls counts
  // deliveries instead. Only the first message throws.
  b.host->gossipsub->set_event_handler([&](const gossipsub::Event& e) {
    if (std::holds_alternative<gossipsub::MessageEvent>(e) && ++calls == 1) throw std::runtime_error("handler fault");
  });
  ASSERT_TRUE(a.host->gossipsub->publish(TOPIC, as_bytes(std::string("first"))).ok());
  ASSERT_TRUE(run_until([&] { return !b.faults.empty(); }));
  ASSERT_EQ(b.faults.size(), 1u);
  // The fault line names the stream and the peer it came from.
  EXPECT_NE(b.faults[0].find("gossipsub messages from " + a.id().to_base58()), std::string::npos) << b.faults[0];
  EXPECT_NE(b.faults[0].find("handler fault"), std::string::npos) << b.faults[0];
  // The connection and the other protocols on it are untouched, and a's next message,
  // on the stream it opens afresh, arrives.
  EXPECT_TRUE(b.host->swarm->is_connected(a.id()));
  // (The first write into the closed stream is what tells a to open a new one.)
  for (int i = 0; i < 5 && calls < 2; ++i) {
    (void)a.host->gossipsub->publish(TOPIC, as_bytes("again " + std::to_string(i)));
    // The result is ignored; the loop condition checks calls, with each round waiting at most one
    // second.
    kelvo::net::testing::run_until(io, [&] { return calls > 1; }, std::chrono::seconds(1));
  }
  EXPECT_GE(calls, 2);
  // Still one fault: the later messages were handled without a throw.
  EXPECT_EQ(b.faults.size(), 1u);
  EXPECT_TRUE(a.faults.empty());
}

TEST_F(HostTest, AThrowingIdentifyListenerIsLoggedOnce) {
  auto& a = node(std::nullopt);
  auto& b = node(std::nullopt);
  // This listener throws on every call, after the info has been stored.
  a.host->identify->add_received_listener([](const PeerId&, const identify::Info&) { throw std::runtime_error("listener fault"); });
  connect(a, b);
  ASSERT_TRUE(run_until([&] { return !a.faults.empty(); }));
  // The throw ends a's ask of b, whose fault reporter writes one line tagged with b's id.
  ASSERT_EQ(a.faults.size(), 1u);
  EXPECT_NE(a.faults[0].find("identify of " + b.id().to_base58()), std::string::npos) << a.faults[0];
  EXPECT_NE(a.faults[0].find("listener fault"), std::string::npos) << a.faults[0];
  // The fault does not close the connection.
  EXPECT_TRUE(a.host->swarm->is_connected(b.id()));
}

TEST_F(HostTest, BatchedFramesAreCheckedAndTakenInOrder) {
  // Many frames in one write reach the receiver together and are checked as a batch;
  // the tampered ones among them are dropped, the rest arrive in order.
  auto& a = node(std::nullopt);
  auto& b = node(std::nullopt);
  b.host->gossipsub->subscribe(TOPIC);
  connect(a, b);
  // A third key signs the messages, so each source must be this author, not a, who only sends
  // them.
  auto author = Keypair::generate();
  Bytes wire;
  std::vector<std::string> want;
  // With i % 7 == 3 tampered, i = 3, 10, …, 59 gives 9 bad messages and 51 to keep, in order.
  for (int i = 0; i < 60; ++i) {
    gossipsub::Message m;
    m.topic = TOPIC;
    std::string text = "message " + std::to_string(i);
    m.data.assign(text.begin(), text.end());
    // The message is signed before the bit flip below, so the flipped byte breaks the signature.
    gossipsub::sign_message(m, author, 100 + i);
    if (i % 7 == 3) m.data.back() ^= 1;  // no longer what was signed
    else want.push_back(text);
    gossipsub::Rpc rpc;
    rpc.publish.push_back(m);
    // Each RPC gets its own length frame, appended to one buffer, so a single write carries all
    // 60.
    append_frame(wire, gossipsub::encode_rpc(rpc));
  }
  std::vector<std::string> meshsub{"/meshsub/1.1.0"};
  // A raw meshsub stream from a, opened past a's own gossipsub, so the bytes arrive exactly as
  // built.
  auto s = kelvo::net::testing::run_task(io, a.host->swarm->open_stream(b.id(), meshsub));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(kelvo::net::testing::run_task(io, (*s)->write(wire)).has_value());
  // Waits for as many messages as were kept; the exact comparison then catches a tampered message
  // let in, a good one lost, or any reordering.
  ASSERT_TRUE(run_until([&] { return b.messages.size() >= want.size(); }));
  std::vector<std::string> got;
  for (const auto& m : b.messages) {
    got.emplace_back(m.data.begin(), m.data.end());
    EXPECT_EQ(m.source, PeerId::from_public_key(author.public_key()));
  }
  EXPECT_EQ(got, want);
}

// Two connections between a and b, and the one both gossip streams ran on closes: b sees
// it at once, a only later (a relay passes the close on late), after b's fresh stream
// and subscriptions already came over the connection that stays. a keeps b as b
// announced itself, and gossip flows both ways over the other connection.
TEST_F(HostTest, GossipOutlivesTheCloseOfOneOfTwoConnections) {
  auto& a = node(std::nullopt);
  auto& b = node(std::nullopt);
  for (auto* n : {&a, &b}) n->host->gossipsub->subscribe(TOPIC);
  // Turns a's listen address into a TCP endpoint for the proxy to connect to.
  auto target = tcp_target(a.addr.without_p2p());
  ASSERT_TRUE(target && target->endpoint);
  // b's first connection goes through this proxy, so a hears about it closing only on release().
  LateCloseProxy proxy(io, *target->endpoint);
  // Listeners run in the order they were added: once ours hears a close, gossipsub has
  // handled it.
  std::optional<ConnectionId> first;
  bool a_closed = false, b_closed = false;
  b.host->swarm->add_event_listener([&](const SwarmEvent& e) {
    // The first connection b sees is the one through the proxy, because it is dialled first.
    if (const auto* c = std::get_if<ConnectionEstablished>(&e); c && !first) first = c->connection;
    b_closed |= std::holds_alternative<ConnectionClosed>(e);
  });
  a.host->swarm->add_event_listener([&](const SwarmEvent& e) { a_closed |= std::holds_alternative<ConnectionClosed>(e); });
  ASSERT_TRUE(b.host->swarm->dial(proxy.address().with_p2p(a.id())));
  const auto subscribed = [](Node& at, Node& peer, const std::string& topic) {
    const auto peers = at.host->gossipsub->router().topic_peers(topic);
    return std::find(peers.begin(), peers.end(), peer.id()) != peers.end();
  };
  // Subscriptions travel over the proxied connection, the only one so far.
  ASSERT_TRUE(run_until([&] { return subscribed(a, b, TOPIC) && subscribed(b, a, TOPIC); }));
  ASSERT_TRUE(b.host->swarm->dial(a.addr.without_p2p()));  // a second connection, not shared
  ASSERT_TRUE(run_until([&] {
    return a.host->swarm->connection_count(b.id()) == 2 && b.host->swarm->connection_count(a.id()) == 2;
  }));

  // b closes the proxied connection; the proxy keeps a from seeing that close.
  b.host->swarm->close_connection(*first);
  ASSERT_TRUE(run_until([&] { return b_closed; }));
  const std::string later = "kelvo/test/later";
  // This subscription can only reach a over the direct connection, since b has already closed the
  // other one.
  b.host->gossipsub->subscribe(later);
  ASSERT_TRUE(run_until([&] { return subscribed(a, b, later); })) << "b's fresh stream reached a";
  // Shows the order the test is about: b's new stream arrived before a saw the old connection
  // close.
  ASSERT_FALSE(a_closed) << "a has not yet seen the close";
  // Now a sees the close, after it has already taken b's stream on the direct connection.
  proxy.release();
  ASSERT_TRUE(run_until([&] { return a_closed; }));
  EXPECT_EQ(a.host->swarm->connection_count(b.id()), 1u);

  // Handling the late close must not drop b's subscriptions, which are now held over the direct
  // connection.
  EXPECT_TRUE(subscribed(a, b, TOPIC));
  EXPECT_TRUE(subscribed(a, b, later));
  auto sent = a.host->gossipsub->publish(TOPIC, as_bytes(std::string("from a")));
  EXPECT_TRUE(sent.ok()) << sent.name();
  sent = b.host->gossipsub->publish(TOPIC, as_bytes(std::string("from b")));
  EXPECT_TRUE(sent.ok()) << sent.name();
  ASSERT_TRUE(run_until([&] { return !a.messages.empty() && !b.messages.empty(); }));
  // Each side gets the other's message over the remaining connection.
  EXPECT_EQ(b.messages[0].data, Bytes({'f', 'r', 'o', 'm', ' ', 'a'}));
  EXPECT_EQ(a.messages[0].data, Bytes({'f', 'r', 'o', 'm', ' ', 'b'}));
}

// Peers gossiping over a relayed connection that a direct one joins (a hole punch) move
// their streams to the direct one: the relayed connection then closes at once on one
// side, while both publish, and no message is lost with it.
TEST_F(HostTest, GossipMovesToADirectConnectionBesideARelayedOne) {
  const auto relay_key = Keypair::generate();
  // The relay is a bare swarm running a relay server, with no ProtocolHost.
  auto relay = Swarm::create(io.get_executor(), relay_key);
  ASSERT_TRUE(relay->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  auto server = relay::Server::create(relay, relay_key);
  server->start();
  const auto relay_addr = relay->listen_addresses().at(0).with_p2p(relay->local_peer_id());
  auto& a = node(std::nullopt);
  auto& b = node(std::nullopt);
  std::vector<std::shared_ptr<relay::Client>> clients;
  for (auto* n : {&a, &b}) {
    n->host->gossipsub->subscribe(TOPIC);
    // Each host gets a relay client on its own swarm, so it can reserve a slot and take circuit
    // connections.
    clients.push_back(relay::Client::create(n->host->swarm));
    clients.back()->start();
  }
  ASSERT_TRUE(a.host->swarm->dial(relay_addr));
  ASSERT_TRUE(run_until([&] { return a.host->swarm->is_connected(relay->local_peer_id()); }));
  // a's reservation lets b reach a through a circuit on the relay.
  clients[0]->reserve(relay->local_peer_id());
  ASSERT_TRUE(run_until([&] { return clients[0]->has_reservation(relay->local_peer_id()); }));
  std::optional<ConnectionId> relayed;
  b.host->swarm->add_event_listener([&](const SwarmEvent& e) {
    // Records b's relayed connection to a, the one closed later.
    if (const auto* c = std::get_if<ConnectionEstablished>(&e); c && c->peer == a.id() && is_relayed(c->remote_address))
      relayed = c->connection;
  });
  // Dials relay/p2p-circuit/p2p/a, a circuit through the relay to a.
  ASSERT_TRUE(b.host->swarm->dial(relay_addr.with(Component::of(Proto::P2pCircuit)).with_p2p(a.id())));
  // Waits until b's gossip stream runs on the relayed connection and a has a stream too.
  ASSERT_TRUE(run_until([&] {
    return relayed && b.host->gossipsub->stream_connection(a.id()) == relayed &&
           a.host->gossipsub->stream_connection(b.id()).has_value();
  }));

  ASSERT_TRUE(b.host->swarm->dial(a.addr));  // the direct connection a punch would give
  // A stream counts as direct when the remote address of its connection is not a relay circuit.
  ASSERT_TRUE(run_until([&] {
    auto on_direct = [](Node& at, Node& peer) {
      auto c = at.host->gossipsub->stream_connection(peer.id());
      auto via = c ? at.host->swarm->remote_address(*c) : std::nullopt;
      return via && !is_relayed(*via);
    };
    return on_direct(a, b) && on_direct(b, a);
  })) << "both streams moved to the direct connection";

  // Both publish 20 messages and the relayed connection is closed at once, with messages still in
  // flight.
  constexpr int N = 20;
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(a.host->gossipsub->publish(TOPIC, as_bytes("a" + std::to_string(i))).ok());
    ASSERT_TRUE(b.host->gossipsub->publish(TOPIC, as_bytes("b" + std::to_string(i))).ok());
  }
  b.host->swarm->close_connection(*relayed);
  // Exact counts, so a message lost or delivered twice fails the test.
  ASSERT_TRUE(run_until([&] { return a.messages.size() == N && b.messages.size() == N; }))
      << a.messages.size() << " and " << b.messages.size() << " of " << N;
  // a also ends with just the direct connection once it has handled the close.
  EXPECT_TRUE(run_until([&] { return a.host->swarm->connection_count(b.id()) == 1; }));
}

TEST_F(HostTest, FindNodeIsAnsweredOverTcp) {
  // The asker connects only to hub; far can be found only through hub.
  auto& asker = node(std::nullopt);
  auto& hub = node(kad::Mode::Server);
  auto& far = node(kad::Mode::Server);
  connect(far, hub);
  connect(asker, hub);
  // The identify exchange in connect showed the DHT protocol, so the hub already has far in its
  // table.
  ASSERT_TRUE(hub.host->kad->node().table().contains(far.id()));
  std::optional<util::Result<std::vector<kad::Contact>>> found;
  asker.host->kad->node().find_node(far.id(), [&](auto r) { found = std::move(r); });
  ASSERT_TRUE(run_until([&] { return found.has_value(); }));
  ASSERT_TRUE(found->has_value()) << found->error();
  ASSERT_FALSE((*found)->empty());
  // The closest contact returned is far itself, reached by dialling it.
  EXPECT_EQ((*found)->front().id, far.id()) << "the hub named far, and far answered when dialled";
  EXPECT_TRUE(asker.host->swarm->is_connected(far.id()));

  // Bootstrap reports its steps; the last one has none remaining.
  ASSERT_TRUE(asker.host->kad->node().bootstrap().has_value());
  // Scans every event so far for a bootstrap step with none remaining.
  ASSERT_TRUE(run_until([&] {
    for (const auto& e : asker.kad_events)
      if (auto* s = std::get_if<kad::BootstrapStepEvent>(&e); s && s->steps_remaining == 0) return true;
    return false;
  }));
}

// A host let go while its DHT still has a request out: the request ends later (it holds
// the service), and neither the lookup that sent it nor the event handler hears of it,
// since what they would call into may be gone with the host.
TEST_F(HostTest, AHostLetGoHearsNothingMoreFromItsDht) {
  auto& a = node(std::nullopt, false);
  auto& b = node(kad::Mode::Server, false);
  connect(a, b);
  auto gone = std::make_shared<bool>(false);
  auto late_events = std::make_shared<int>(0);
  // Both counters count only calls made after the host is let go, when gone is true.
  a.host->kad->set_event_handler([gone, late_events](const kad::Event&) { *late_events += *gone; });
  auto late_answers = std::make_shared<int>(0);
  // The lookup is still under way when the host is reset below.
  a.host->kad->node().find_node(b.id(), [gone, late_answers](auto) { *late_answers += *gone; });
  // Watches the service without keeping it alive; expiry shows the pending request dropped the
  // last reference.
  std::weak_ptr<kad::Service> dht = a.host->kad;
  // The Node stays in nodes with an empty host, which TearDown's clear() handles.
  a.host.reset();
  *gone = true;
  ASSERT_TRUE(run_until([&] { return dht.expired(); })) << "the request under way ended";
  EXPECT_EQ(*late_answers, 0);
  EXPECT_EQ(*late_events, 0);
}

}  // namespace
}  // namespace kelvo::net
