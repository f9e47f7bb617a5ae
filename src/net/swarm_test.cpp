#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/multistream.h"
#include "net/netns_test_support.h"
#include "net/noise.h"
#include "net/ping.h"
#include "net/swarm.h"
#include "net/tcp.h"
#include "net/test_support.h"
#include "test_env.h"
#include "wait.h"

namespace kelvo::net {
namespace {

using kelvo::net::testing::run_task;
using namespace std::chrono_literals;
const std::string ECHO = "/test/echo/1.0.0";
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::uint16_t port_of(const Multiaddr& m) { return *m.components().at(1).port(); }

// Several swarms on one single-threaded context, with every event they emit recorded.
class SwarmTest : public kelvo::testing::TempHomeTest {
 protected:
  struct Node {
    std::shared_ptr<Swarm> swarm;
    std::vector<SwarmEvent> events;
    Multiaddr addr;  // its loopback listen address with /p2p
  };

  Node& node(SwarmConfig config = {}, bool listen = true) {
    auto n = std::make_unique<Node>();
    n->swarm = Swarm::create(io.get_executor(), Keypair::generate(), config);
    Node* raw = n.get();
    n->swarm->add_event_listener([raw](const SwarmEvent& e) { raw->events.push_back(e); });
    install_ping(*n->swarm);
    n->swarm->set_stream_handler(ECHO, [](std::shared_ptr<Stream> s) -> Task<void> {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto r = co_await s->read_some(buf);
        if (!r || *r == 0) break;
        if (!co_await s->write(std::span(buf).first(*r))) break;
      }
      co_await s->close_write();
    });
    if (listen) {
      auto id = n->swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
      EXPECT_TRUE(id) << id.error();
      n->addr = n->swarm->listen_addresses().at(0).with_p2p(n->swarm->local_peer_id());
    }
    nodes.push_back(std::move(n));
    return *raw;
  }

  template <class E>
  std::vector<E> of(const Node& n) {
    std::vector<E> out;
    for (const auto& e : n.events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }

  template <class P>
  bool run_until(P pred, std::chrono::seconds guard = std::chrono::seconds(20)) {
    return kelvo::net::testing::run_until(io, pred, guard);
  }

  void TearDown() override {
    for (auto& n : nodes) n->swarm->shutdown();
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(SwarmTest, DialUpgradePingAndEcho) {
  auto& a = node();
  auto& b = node();
  ASSERT_TRUE(b.swarm->dial(a.addr));
  ASSERT_TRUE(run_until([&] { return !of<ConnectionEstablished>(a).empty() && !of<ConnectionEstablished>(b).empty(); }));
  auto est_b = of<ConnectionEstablished>(b);
  ASSERT_EQ(est_b.size(), 1u);
  EXPECT_TRUE(est_b[0].dialer);
  EXPECT_EQ(est_b[0].peer, a.swarm->local_peer_id());
  EXPECT_EQ(est_b[0].num_established, 1u);
  EXPECT_EQ(est_b[0].remote_address, a.addr);
  auto est_a = of<ConnectionEstablished>(a);
  ASSERT_EQ(est_a.size(), 1u);
  EXPECT_FALSE(est_a[0].dialer);
  // b dialled from its listen port, so a sees the port b listens on.
  EXPECT_EQ(est_a[0].remote_address, b.addr.without_p2p());

  EXPECT_TRUE(run_task(io, ping(*b.swarm, a.swarm->local_peer_id())));
  EXPECT_TRUE(run_task(io, ping(*a.swarm, b.swarm->local_peer_id())));

  // One stream, several windows' worth each way.
  auto s = run_task(io, b.swarm->open_stream(a.swarm->local_peer_id(), {"/nope/1", ECHO}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->protocol(), ECHO);
  std::vector<std::uint8_t> data(3 * 1024 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 1000);
  std::vector<std::uint8_t> got;
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await (*s)->write(data);
    co_await (*s)->close_write();
  }, asio::detached);
  run_task(io, [&]() -> Task<int> {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto r = co_await (*s)->read_some(buf);
      if (!r || *r == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    co_return 0;
  }());
  EXPECT_EQ(got, data);
  EXPECT_FALSE(run_task(io, b.swarm->open_stream(a.swarm->local_peer_id(), std::string("/nope/1"))));
}

TEST_F(SwarmTest, DialRefusesTheWrongPeerAndBadAddresses) {
  auto& a = node();
  auto& b = node();
  auto stranger = PeerId::from_public_key(Keypair::generate().public_key());
  auto wrong = a.addr.without_p2p().with_p2p(stranger);
  ASSERT_TRUE(b.swarm->dial(wrong));
  ASSERT_TRUE(run_until([&] { return !of<OutgoingConnectionError>(b).empty(); }));
  auto err = of<OutgoingConnectionError>(b)[0];
  EXPECT_EQ(err.peer, stranger);
  EXPECT_EQ(err.address, wrong);
  EXPECT_NE(err.error.find("dialled"), std::string::npos) << err.error;
  EXPECT_EQ(b.swarm->connection_count(), 0u);

  for (const char* bad : {"/ip4/127.0.0.1/udp/1/quic-v1", "/dnsaddr/example.com", "/ip4/127.0.0.1/tcp/1/ws"})
    EXPECT_FALSE(b.swarm->dial(*Multiaddr::parse(bad))) << bad;
  EXPECT_FALSE(b.swarm->dial(b.addr));  // ourselves
  // Without /p2p any peer is accepted.
  ASSERT_TRUE(b.swarm->dial(a.addr.without_p2p()));
  ASSERT_TRUE(run_until([&] { return b.swarm->is_connected(a.swarm->local_peer_id()); }));
}

TEST_F(SwarmTest, EstablishedLimitsAtTheirBoundary) {
  struct Case {
    std::string name;
    ConnectionLimits limits;
    std::size_t targets;      // distinct peers dialled
    std::size_t per_target;   // dials to each
    std::size_t allowed;
    std::string error;
    bool named;  // dial /p2p/<peer> (a connected one is reused) or the bare address
  } cases[] = {
      {"per peer", {.max_established_per_peer = 2}, 1, 3, 2, "at most 2 established connections per peer", false},
      {"total", {.max_established_total = 2}, 3, 1, 2, "at most 2 established connections", true},
  };
  for (const auto& c : cases) {
    SwarmConfig cfg;
    cfg.limits = c.limits;
    auto& dialer = node(cfg);
    std::vector<Node*> targets;
    for (std::size_t i = 0; i < c.targets; ++i) targets.push_back(&node());
    std::size_t dials = 0;
    for (auto* t : targets)
      for (std::size_t k = 0; k < c.per_target; ++k) {
        ASSERT_TRUE(dialer.swarm->dial(c.named ? t->addr : t->addr.without_p2p()));
        ++dials;
        // One at a time, so the refused one is always the last.
        ASSERT_TRUE(run_until([&] {
          return of<ConnectionEstablished>(dialer).size() + of<OutgoingConnectionError>(dialer).size() == dials;
        }));
      }
    EXPECT_EQ(dialer.swarm->connection_count(), c.allowed) << c.name;
    auto errors = of<OutgoingConnectionError>(dialer);
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_NE(errors[0].error.find(c.error), std::string::npos) << c.name << ": " << errors[0].error;
    if (c.named) {
      EXPECT_EQ(errors[0].peer, targets.back()->swarm->local_peer_id());
    }
  }
}

// Two nodes that met through a relay by dialling each other at once hold two relayed
// connections, a per-peer limit of two; the hole punch's direct connection still stands
// on both ends (the relayed ones then close), while a further relayed one is refused.
TEST_F(SwarmTest, TheFirstDirectConnectionFitsBesideRelayedOnesAtTheLimit) {
  SwarmConfig cfg;
  cfg.limits.max_established_per_peer = 2;
  auto& a = node(cfg);
  auto& b = node(cfg);
  const PeerId a_id = a.swarm->local_peer_id(), b_id = b.swarm->local_peer_id();
  // A stand-in relay: each circuit a dials is a loopback TCP connection that b takes in
  // as a circuit from a.
  auto relay = std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Multiaddr relay_addr = to_multiaddr(relay->local_endpoint()).with_p2p(PeerId::from_public_key(Keypair::generate().public_key()));
  const Multiaddr circuit_to_b = *Multiaddr::parse(relay_addr.to_string() + "/p2p-circuit/p2p/" + b_id.to_base58());
  const Multiaddr circuit_from_a = *Multiaddr::parse(relay_addr.to_string() + "/p2p-circuit/p2p/" + a_id.to_base58());
  asio::co_spawn(
      io,
      [&, relay]() -> Task<void> {
        for (;;) {
          auto [ec, socket] = co_await relay->async_accept(use_tuple);
          if (ec) co_return;
          b.swarm->accept_circuit(std::make_shared<TcpStream>(std::move(socket)), circuit_from_a, a_id);
        }
      },
      asio::detached);
  const auto relay_ep = relay->local_endpoint();
  a.swarm->set_circuit_dialer([this, relay_ep](Multiaddr) -> Task<util::Result<std::shared_ptr<ByteStream>>> {
    auto raw = std::make_shared<TcpStream>(asio::ip::tcp::socket(io));
    auto [ec] = co_await raw->socket().async_connect(relay_ep, use_tuple);
    if (ec) co_return util::fail(ec.message());
    raw->connected();
    co_return std::shared_ptr<ByteStream>(raw);
  });
  const auto both_hold = [&](std::size_t n) {
    return a.swarm->connection_count(b_id) == n && b.swarm->connection_count(a_id) == n;
  };
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a.swarm->dial(circuit_to_b));
  ASSERT_TRUE(run_until([&] { return both_hold(2); }));
  EXPECT_FALSE(a.swarm->has_direct_connection(b_id));

  ASSERT_TRUE(a.swarm->dial(b.addr, DialRole::Initiator));  // the hole punch
  ASSERT_TRUE(run_until([&] { return both_hold(3) || !of<OutgoingConnectionError>(a).empty(); }));
  EXPECT_TRUE(of<OutgoingConnectionError>(a).empty()) << of<OutgoingConnectionError>(a).at(0).error;
  EXPECT_TRUE(of<IncomingConnectionError>(b).empty()) << of<IncomingConnectionError>(b).at(0).error;
  EXPECT_TRUE(a.swarm->has_direct_connection(b_id));
  EXPECT_TRUE(b.swarm->has_direct_connection(a_id));

  // The extra slot is the direct connection's alone.
  ASSERT_TRUE(a.swarm->dial(circuit_to_b));
  ASSERT_TRUE(run_until([&] { return !of<OutgoingConnectionError>(a).empty(); }));
  EXPECT_NE(of<OutgoingConnectionError>(a).at(0).error.find("at most 2 established connections per peer"),
            std::string::npos);
  EXPECT_EQ(a.swarm->connection_count(b_id), 3u);
  relay->close();
}

// Two nodes keep one connection however often either dials the other, so an AutoNAT
// dial-back, the second, fits under a per-peer limit of one only while it is expected.
TEST_F(SwarmTest, ADialOfAConnectedPeerReusesItsConnectionAndADialBackFits) {
  SwarmConfig cfg;
  cfg.limits.max_established_per_peer = 1;
  auto& a = node(cfg);
  auto& b = node(cfg);
  const auto a_id = a.swarm->local_peer_id();
  ASSERT_TRUE(a.swarm->dial(b.addr));
  ASSERT_TRUE(run_until([&] { return b.swarm->connection_count() == 1 && a.swarm->connection_count() == 1; }));
  ASSERT_TRUE(a.swarm->dial(b.addr));  // the start-up dial, then the re-resolve one
  ASSERT_TRUE(b.swarm->dial(a.addr));  // and the other end's
  // Neither call started a dial, so no second connection can follow.
  EXPECT_FALSE(a.swarm->is_dialling(b.swarm->local_peer_id()));
  EXPECT_FALSE(b.swarm->is_dialling(a_id));
  io.poll();
  EXPECT_EQ(a.swarm->connection_count(), 1u);
  EXPECT_EQ(b.swarm->connection_count(), 1u);
  EXPECT_TRUE(of<OutgoingConnectionError>(a).empty());
  EXPECT_TRUE(of<IncomingConnectionError>(b).empty());

  // Unasked, b refuses the second connection.
  ASSERT_TRUE(a.swarm->dial_back(b.addr));
  ASSERT_TRUE(run_until([&] { return !of<IncomingConnectionError>(b).empty(); }));
  EXPECT_NE(of<IncomingConnectionError>(b)[0].error.find("per peer"), std::string::npos);
  // Asked, it takes it.
  b.swarm->expect_dial_back(a_id, true);
  ASSERT_TRUE(a.swarm->dial_back(b.addr));
  ASSERT_TRUE(run_until([&] { return b.swarm->connection_count(a_id) == 2; }));
  b.swarm->expect_dial_back(a_id, false);
  EXPECT_EQ(of<IncomingConnectionError>(b).size(), 1u);
}

TEST_F(SwarmTest, PendingLimitsAtTheirBoundary) {
  SwarmConfig out_cfg;
  out_cfg.limits.max_pending_outgoing = 1;
  auto& a = node();
  auto& b = node(out_cfg);
  ASSERT_TRUE(b.swarm->dial(a.addr));
  auto refused = b.swarm->dial(a.addr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("at most 1 pending outgoing connections"), std::string::npos) << refused.error();
  ASSERT_TRUE(run_until([&] { return b.swarm->connection_count() == 1; }));
  EXPECT_TRUE(b.swarm->dial(a.addr));  // the slot is free again

  SwarmConfig in_cfg;
  in_cfg.limits.max_pending_incoming = 2;
  auto& c = node(in_cfg);
  auto port = *c.addr.components()[1].port();
  // Raw TCP connections that never start a handshake stay pending.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> raws;
  for (int i = 0; i < 3; ++i) {
    raws.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    raws.back()->connect({asio::ip::make_address("127.0.0.1"), port});
  }
  ASSERT_TRUE(run_until([&] { return !of<IncomingConnectionError>(c).empty(); }));
  EXPECT_EQ(c.swarm->pending_incoming(), 2u);
  auto errors = of<IncomingConnectionError>(c);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].error.find("at most 2 pending incoming connections"), std::string::npos) << errors[0].error;
}

TEST_F(SwarmTest, IdleConnectionsCloseAndClosedEventsCountTheRest) {
  SwarmConfig idle;
  idle.idle_timeout = std::chrono::milliseconds(50);
  auto& a = node();
  auto& b = node(idle);
  ASSERT_TRUE(b.swarm->dial(a.addr));
  ASSERT_TRUE(run_until([&] { return !of<ConnectionClosed>(b).empty(); }));
  EXPECT_NE(of<ConnectionClosed>(b)[0].cause.find("idle"), std::string::npos);
  ASSERT_TRUE(run_until([&] { return !of<ConnectionClosed>(a).empty(); }));

  auto& c = node();
  ASSERT_TRUE(a.swarm->dial(c.addr));
  ASSERT_TRUE(a.swarm->dial(c.addr));
  ASSERT_TRUE(run_until([&] { return of<ConnectionEstablished>(a).size() == 3; }));
  EXPECT_EQ(of<ConnectionEstablished>(a).back().num_established, 2u);
  a.swarm->disconnect(c.swarm->local_peer_id());
  ASSERT_TRUE(run_until([&] { return of<ConnectionClosed>(a).size() == 3; }));
  auto closed = of<ConnectionClosed>(a);
  EXPECT_EQ(closed[1].num_established, 1u);
  EXPECT_EQ(closed[2].num_established, 0u);
}

TEST_F(SwarmTest, AddressEvents) {
  auto& a = node({}, false);
  auto any = a.swarm->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
  ASSERT_TRUE(any);
  auto ext = *Multiaddr::parse("/ip4/203.0.113.5/tcp/37777");
  a.swarm->add_external_address_candidate(ext);
  a.swarm->add_external_address(ext);
  a.swarm->remove_external_address(ext);
  ASSERT_TRUE(run_until([&] { return !of<ExternalAddrExpired>(a).empty(); }));
  EXPECT_EQ(of<ExternalAddrCandidate>(a).at(0).address, ext);
  EXPECT_EQ(of<ExternalAddrConfirmed>(a).at(0).address, ext);
  EXPECT_TRUE(a.swarm->external_addresses().empty());
  // Learnt once bare and once naming this node, an external address is listed once.
  a.swarm->add_external_address(ext);
  a.swarm->add_external_address(ext.with_p2p(a.swarm->local_peer_id()));
  EXPECT_EQ(a.swarm->external_addresses(), std::vector<Multiaddr>{ext});
  ASSERT_TRUE(run_until([&] { return of<ExternalAddrConfirmed>(a).size() == 3; }));
  EXPECT_EQ(of<ExternalAddrConfirmed>(a).at(2).address, ext);
  a.swarm->remove_external_address(ext.with_p2p(a.swarm->local_peer_id()));
  EXPECT_TRUE(a.swarm->external_addresses().empty());
  // The unspecified address expands to the interfaces' addresses, loopback among them.
  auto listen = of<NewListenAddr>(a);
  ASSERT_FALSE(listen.empty());
  bool has_loopback = false;
  for (const auto& l : listen) has_loopback |= l.address.to_string().starts_with("/ip4/127.0.0.1/tcp/");
  EXPECT_TRUE(has_loopback);
  EXPECT_FALSE(a.swarm->listen(*Multiaddr::parse("/dns4/example.com/tcp/1")));
}

// A second node cannot take a port another listens on (the kernel would split incoming
// connections between them), while dials still leave from the listen port.
TEST_F(SwarmTest, AListenPortIsNotSharedWithAnotherNode) {
  auto& a = node({}, false);
  ASSERT_TRUE(a.swarm->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0")));
  const auto port = std::to_string(*a.swarm->listen_addresses().at(0).components().at(1).port());
  auto& b = node({}, false);
  for (const std::string host : {"0.0.0.0", "127.0.0.1"}) {
    auto taken = b.swarm->listen(*Multiaddr::parse("/ip4/" + host + "/tcp/" + port));
    EXPECT_FALSE(taken) << host << " " << port << ": a second node listens on a taken port";
  }
  auto& c = node();
  ASSERT_TRUE(a.swarm->dial(c.addr));
  ASSERT_TRUE(run_until([&] { return !of<ConnectionEstablished>(c).empty(); }));
  EXPECT_TRUE(of<ConnectionEstablished>(c).at(0).remote_address.to_string().ends_with("/tcp/" + port))
      << of<ConnectionEstablished>(c).at(0).remote_address.to_string();
}

TEST_F(SwarmTest, AHandlerEndedByAnExceptionIsLoggedAndResetsOnlyItsStream) {
  std::vector<std::string> faults;
  SwarmConfig config;
  config.fault_log = [&](const std::string& line) { faults.push_back(line); };
  auto& a = node(config);
  auto& b = node();
  const std::string THROWS = "/test/throws/1.0.0";
  a.swarm->set_stream_handler(THROWS, [](std::shared_ptr<Stream> s) -> Task<void> {
    std::uint8_t byte;
    (void)co_await s->read_some({&byte, 1});
    throw std::runtime_error("handler fault");
  });
  ASSERT_TRUE(b.swarm->dial(a.addr));
  ASSERT_TRUE(run_until([&] { return b.swarm->is_connected(a.swarm->local_peer_id()); }));
  auto s = run_task(io, b.swarm->open_stream(a.swarm->local_peer_id(), THROWS));
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(run_task(io, (*s)->write(as_bytes("x"))));
  std::uint8_t buf[4];
  auto r = run_task(io, (*s)->read_some(buf));
  EXPECT_FALSE(r && *r > 0) << "the stream of the failed handler is reset";
  ASSERT_TRUE(run_until([&] { return !faults.empty(); }));
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("inbound stream on connection"), std::string::npos) << faults[0];
  EXPECT_NE(faults[0].find(b.swarm->local_peer_id().to_base58()), std::string::npos) << faults[0];
  EXPECT_NE(faults[0].find("handler fault"), std::string::npos) << faults[0];

  // The connection and its other streams go on.
  auto echo = run_task(io, b.swarm->open_stream(a.swarm->local_peer_id(), ECHO));
  ASSERT_TRUE(echo) << echo.error();
  ASSERT_TRUE(run_task(io, (*echo)->write(as_bytes("ok"))));
  Bytes back(2);
  ASSERT_TRUE(run_task(io, read_exact(**echo, back)));
  EXPECT_EQ(std::string(back.begin(), back.end()), "ok");
  EXPECT_EQ(a.swarm->connection_count(), 1u);
  EXPECT_TRUE(of<ConnectionClosed>(a).empty());
  EXPECT_EQ(faults.size(), 1u);
}

// Every TCP socket of this process whose peer is on port, with its TCP_NODELAY setting.
std::vector<int> nodelay_of_sockets_to(std::uint16_t port) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != port) continue;
    int on = -1;
    socklen_t olen = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &olen) == 0) out.push_back(on);
  }
  return out;
}

TEST_F(SwarmTest, BothEndsSendSmallWritesAtOnce) {
  // A dialled socket is made before it connects; its options must still be set, or each
  // window update waits out the peer's delayed acknowledgement.
  auto& a = node();
  auto& b = node();
  ASSERT_TRUE(b.swarm->dial(a.addr));
  ASSERT_TRUE(run_until([&] { return a.swarm->connection_count() == 1 && b.swarm->connection_count() == 1; }));
  auto dialler = nodelay_of_sockets_to(port_of(a.addr));
  auto acceptor = nodelay_of_sockets_to(port_of(b.addr));
  ASSERT_EQ(dialler.size(), 1u);
  ASSERT_EQ(acceptor.size(), 1u);
  EXPECT_NE(dialler[0], 0) << "the dialler's socket delays small writes";
  EXPECT_NE(acceptor[0], 0) << "the accepted socket delays small writes";
}

// What a peer that is dialling us at the same moment does on the connection our dial
// made: it proposes Noise too and sends the first handshake message.
Task<void> act_as_dialler(std::shared_ptr<TcpStream> raw, noise::LocalIdentity identity) {
  const std::vector<std::string> security = {std::string(noise::PROTOCOL_ID)};
  if (co_await multistream::select_outbound(*raw, security)) co_await noise::secure_outbound(raw, identity, std::nullopt);
  raw->close();
}

// A peer that accepts and never answers, until the dialler hangs up.
Task<void> stay_silent(std::shared_ptr<TcpStream> raw) {
  std::uint8_t buf[256];
  for (;;) {
    auto r = co_await raw->read_some(buf);
    if (!r || *r == 0) break;
  }
  raw->close();
}

// Two neighbours that dial each other from their listen ports at the same instant have
// their SYNs cross: TCP joins both dials into one connection on which both act as the
// dialler. Here a fake peer plays that connection (the first one it accepts) as planned,
// and hands every later one to a real swarm, which answers as its listener would.
TEST_F(SwarmTest, ADialThatMetACrossedDialTriesOnceMoreFromAnEphemeralPort) {
  enum class First { Dialler, Silent, AnotherPeer };
  struct Case {
    const char* name;
    First first;
    bool hole_punch;  // dialled with a role, as DCUtR does
    bool dialler_listens;
    std::chrono::milliseconds upgrade_timeout;
    const char* error;  // empty when the dial meets the peer
  } cases[] = {
      {"a crossed dial meets the peer from an ephemeral port", First::Dialler, false, true, 20s, ""},
      {"a hole punch keeps its crossed connection", First::Dialler, true, true, 20s,
       "noise: handshake message too short"},
      {"a dial from an ephemeral port has nothing to try again", First::Dialler, false, false, 20s,
       "noise: handshake message too short"},
      {"a silent peer costs one upgrade timeout, not two", First::Silent, false, true, 300ms,
       "connection upgrade timed out"},
      {"another peer at the address is not asked twice", First::AnotherPeer, false, true, 20s, "but reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwarmConfig config;
    config.upgrade_timeout = c.upgrade_timeout;
    auto& dialler = node(config, c.dialler_listens);
    auto& peer = node({}, false);
    auto& impostor = node({}, false);
    const PeerId dialler_id = dialler.swarm->local_peer_id();
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto from_ports = std::make_shared<std::vector<std::uint16_t>>();
    asio::co_spawn(
        io,
        [&, acceptor, from_ports, first = c.first, dialler_id]() -> Task<void> {
          for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
            if (ec) co_return;
            const auto remote = socket.remote_endpoint();
            from_ports->push_back(remote.port());
            auto raw = std::make_shared<TcpStream>(std::move(socket));
            if (from_ports->size() > 1) peer.swarm->accept_circuit(raw, to_multiaddr(remote), dialler_id);
            else if (first == First::AnotherPeer) impostor.swarm->accept_circuit(raw, to_multiaddr(remote), dialler_id);
            else if (first == First::Silent) asio::co_spawn(io, stay_silent(raw), asio::detached);
            else asio::co_spawn(io, act_as_dialler(raw, noise::LocalIdentity::make(Keypair::generate())), asio::detached);
          }
        },
        asio::detached);
    const Multiaddr address = to_multiaddr(acceptor->local_endpoint()).with_p2p(peer.swarm->local_peer_id());
    ASSERT_TRUE(c.hole_punch ? dialler.swarm->dial(address, DialRole::Initiator) : dialler.swarm->dial(address));
    ASSERT_TRUE(run_until([&] {
      return !of<ConnectionEstablished>(dialler).empty() || !of<OutgoingConnectionError>(dialler).empty();
    }));
    const auto errors = of<OutgoingConnectionError>(dialler);
    if (*c.error == '\0') {
      EXPECT_TRUE(errors.empty()) << "the failed first connection was reported: " << errors.at(0).error;
      const auto established = of<ConnectionEstablished>(dialler);
      ASSERT_EQ(established.size(), 1u);
      EXPECT_EQ(established[0].peer, peer.swarm->local_peer_id());
      ASSERT_EQ(from_ports->size(), 2u);
      EXPECT_EQ(from_ports->at(0), port_of(dialler.addr)) << "the first connection left from the listen port";
      EXPECT_NE(from_ports->at(1), port_of(dialler.addr)) << "the second connection left from the listen port";
    } else {
      EXPECT_TRUE(of<ConnectionEstablished>(dialler).empty());
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].error.find(c.error), std::string::npos) << errors[0].error;
      EXPECT_EQ(from_ports->size(), 1u) << "the dial tried again";
      if (c.dialler_listens) {
        EXPECT_EQ(from_ports->at(0), port_of(dialler.addr));
      }
    }
    acceptor->close();
  }
}

// The TCP sockets of this thread's network namespace that wait in SYN-SENT.
std::size_t connects_waiting() {
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  std::size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "02") ++n;
  }
  return n;
}

// Two nodes dial each other at the same moment, each from its listen port, and the SYNs
// cross for real: held back until both connects wait, the retransmitted ones each meet
// the other's connecting socket, and TCP makes one connection of the two dials.
TEST_F(SwarmTest, NodesWhoseDialsCrossStillMeet) {
  KELVO_ENTER_PRIVATE_NETWORK();
  if (std::system("nft add table inet crossing && "
                  "nft add chain inet crossing out '{ type filter hook output priority 0; }' && "
                  "nft add rule inet crossing out 'tcp flags & (syn | ack) == syn drop'") != 0)
    GTEST_SKIP() << "no nftables in this namespace";
  auto& a = node();
  auto& b = node();
  ASSERT_TRUE(a.swarm->dial(b.addr));
  ASSERT_TRUE(b.swarm->dial(a.addr));
  io.restart();
  ASSERT_TRUE(kelvo::testing::wait_until([&] {
    io.poll();
    return connects_waiting() == 2;
  }));
  ASSERT_EQ(std::system("nft delete table inet crossing"), 0);
  // Each meets the other, and the dials tried again from ephemeral ports, so neither
  // listener saw a connection from the other's listen port.
  auto inbound = [&](const Node& n) {
    std::vector<ConnectionEstablished> out;
    for (const auto& e : of<ConnectionEstablished>(n))
      if (!e.dialer) out.push_back(e);
    return out;
  };
  auto outbound = [&](const Node& n) {
    std::size_t k = 0;
    for (const auto& e : of<ConnectionEstablished>(n)) k += e.dialer;
    return k;
  };
  auto settled = [&](const Node& n) {
    return !of<OutgoingConnectionError>(n).empty() || (outbound(n) > 0 && !inbound(n).empty());
  };
  ASSERT_TRUE(run_until([&] { return settled(a) && settled(b); }, 60s));
  for (const auto* n : {&a, &b}) {
    const auto* other = n == &a ? &b : &a;
    const auto errors = of<OutgoingConnectionError>(*n);
    EXPECT_TRUE(errors.empty()) << errors.at(0).error;
    EXPECT_TRUE(n->swarm->is_connected(other->swarm->local_peer_id()));
    for (const auto& e : inbound(*n))
      EXPECT_NE(port_of(e.remote_address), port_of(other->addr)) << "the SYNs did not cross";
  }
}

}  // namespace
}  // namespace kelvo::net
