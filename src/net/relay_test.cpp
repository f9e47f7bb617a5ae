/*
 * Exercises the relay at three levels: the hop and stop message codec, the signed reservation
 * voucher, and whole circuits between in-process swarms. The RelayTest fixture attaches a relay
 * Server to one node and a relay Client with an echo handler to others, and logs every server and
 * client event so tests can filter them by type once run_until has driven the io context. A
 * typical test reserves a slot for a target at the relay, dials the target's circuit address from
 * a third node, then checks events, limits or refusals on both ends.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "net/autonat.h"
#include "net/envelope.h"
#include "net/gossipsub_framing.h"
#include "net/identify_service.h"
#include "net/relay_client.h"
#include "net/relay_server.h"
#include "net/swarm_fixture.h"

namespace kelvo::net::relay {
namespace {

using kelvo::net::testing::run_task;
// The protocol each client node serves: its handler writes back every read until end of stream or
// an error, then half-closes.
const std::string ECHO = "/test/echo/1.0.0";

// Re-encoding the decoded message must give the original bytes, so one comparison covers every
// field at once; each malformed input below must be refused outright rather than partly decoded.
TEST(RelayMessage, HopAndStopRoundTripAndMalformedInput) {
  HopMessage h;
  h.type = static_cast<std::uint64_t>(HopType::Status);
  h.status = static_cast<std::uint64_t>(Status::Ok);
  h.reservation = Reservation{1234, {Bytes{1, 2}}, Bytes{9, 9}};
  h.limit = Limit{120, 1 << 20};
  auto back = decode_hop(encode(h));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(encode(*back), encode(h));
  EXPECT_EQ(back->reservation->voucher, (Bytes{9, 9}));
  EXPECT_EQ(back->limit->data, 1u << 20);

  StopMessage s;
  s.type = static_cast<std::uint64_t>(StopType::Connect);
  s.peer = Peer{Bytes{0, 1, 2}, {}};
  auto sb = decode_stop(encode(s));
  ASSERT_TRUE(sb) << sb.error();
  EXPECT_EQ(sb->peer->id, s.peer->id);

  struct Bad {
    const char* name;
    Bytes bytes;
  } bad[] = {
      {"no type", {0x28, 0x64}},
      {"peer without id", {0x08, 0x01, 0x12, 0x02, 0x12, 0x00}},
      {"limit duration over 32 bits", {0x08, 0x02, 0x22, 0x06, 0x08, 0x80, 0x80, 0x80, 0x80, 0x10}},
      {"truncated", {0x08}},
      {"over the size limit", Bytes(MAX_MESSAGE_BYTES + 1, 0)},
  };
  // Only decode_hop is tried; streaming the case name makes a failure say which input was wrongly
  // accepted.
  for (const auto& b : bad) EXPECT_FALSE(decode_hop(b.bytes)) << b.name;
}

// open_voucher must check the signer against the relay id, the voucher's peer against the one
// given, the envelope domain, the payload type and the signature over the payload; each case
// breaks one of these and must be refused, with the expected text found inside the error.
TEST(RelayVoucher, OnlyTheRelaysSignatureForThisPeerIsAccepted) {
  auto relay_key = Keypair::generate();
  auto other_key = Keypair::generate();
  auto relay = PeerId::from_public_key(relay_key.public_key());
  auto peer = PeerId::from_public_key(Keypair::generate().public_key());
  auto stranger = PeerId::from_public_key(other_key.public_key());
  Voucher v{relay, peer, 1'900'000'000};
  auto good = seal_voucher(relay_key, v);
  auto opened = open_voucher(good, relay, peer);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->expiration, v.expiration);

  auto tampered = good;
  tampered[tampered.size() - 70] ^= 1;  // inside the payload
  struct Case {
    const char* name;
    Bytes envelope;
    PeerId relay, peer;
    const char* error;
  } cases[] = {
      {"signed by another key", seal_voucher(other_key, v), relay, peer, "not signed by the relay"},
      {"for another peer", good, relay, stranger, "names another peer"},
      {"another domain", seal_envelope(relay_key, "libp2p-peer-record", VOUCHER_PAYLOAD_TYPE, encode(v)), relay, peer,
       "does not verify"},
      {"another payload type", seal_envelope(relay_key, VOUCHER_DOMAIN, std::array<std::uint8_t, 2>{3, 1}, encode(v)),
       relay, peer, "does not hold a voucher"},
      {"tampered", tampered, relay, peer, ""},
      {"not an envelope", Bytes{1, 2, 3}, relay, peer, ""},
  };
  // ASSERT_FALSE stops at the first case that opens, so a wrongly accepted envelope is reported by
  // name before its error text is read.
  for (const auto& c : cases) {
    auto r = open_voucher(c.envelope, c.relay, c.peer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

// Keeps servers, clients and their event logs alive for the whole test, so listeners that capture
// `this` or a raw Relayed pointer never outlive what they write to.
class RelayTest : public kelvo::net::testing::SwarmFixture {
 protected:
  // Heap-allocated and owned by `relayed`, so the raw pointer held by the event listener and the
  // reference returned by client() stay valid while the vector grows.
  struct Relayed {
    Node* node;
    std::shared_ptr<Client> client;
    std::vector<ClientEvent> events;
  };

  // Starts a relay on n with config c, logs its events into server_events and keeps it in servers,
  // so servers[0] is the first relay made in a test.
  std::shared_ptr<Server> relay_server(Node& n, ServerConfig c = {}) {
    auto s = Server::create(n.swarm, n.key, c);
    s->add_event_listener([this](const ServerEvent& e) { server_events.push_back(e); });
    s->start();
    servers.push_back(s);
    return s;
  }
  // Turns n into a relay client: creates and starts a Client, logs its events into the new
  // Relayed, and installs the echo handler used by echo().
  Relayed& client(Node& n) {
    auto r = std::make_unique<Relayed>();
    r->node = &n;
    r->client = Client::create(n.swarm);
    auto* raw = r.get();
    r->client->add_event_listener([raw](const ClientEvent& e) { raw->events.push_back(e); });
    r->client->start();
    // The reply ends only when the reader sees end of stream or an error, so the dialling side
    // gets end of stream once its own write side is closed and all data has come back.
    n.swarm->set_stream_handler(ECHO, [](std::shared_ptr<Stream> s) -> Task<void> {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto r = co_await s->read_some(buf);
        if (!r || *r == 0) break;
        if (!co_await s->write(std::span(buf).first(*r))) break;
      }
      co_await s->close_write();
    });
    relayed.push_back(std::move(r));
    return *raw;
  }
  template <class E>
  static std::vector<E> of_client(const Relayed& r) {
    std::vector<E> out;
    for (const auto& e : r.events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  template <class E>
  std::vector<E> of_server() const {
    std::vector<E> out;
    for (const auto& e : server_events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  // Connects to the relay first when needed, then waits for exactly one new client event and
  // treats the latest one as the answer; false on a failed connect, on run_until giving up, or on
  // any answer but ReservationAcceptedByRelay, with a ReservationFailed's error printed so a
  // failed assertion shows why.
  bool reserve(Relayed& r, Node& relay) {
    if (!r.node->swarm->is_connected(relay.id()) && !connect(*r.node, relay)) return false;
    // Counting events before the request lets the same client reserve again, as a renewal, and
    // still wait for the new answer.
    auto before = r.events.size();
    r.client->reserve(relay.id());
    if (!run_until([&] { return r.events.size() > before; })) return false;
    if (auto* f = std::get_if<ReservationFailed>(&r.events.back())) std::cerr << "reservation failed: " << f->error << "\n";
    return std::holds_alternative<ReservationAcceptedByRelay>(r.events.back());
  }
  // The relay's address, then the circuit marker, then /p2p/ with the target's id last, the shape
  // start_dial requires of a circuit address.
  static Multiaddr circuit(const Node& relay, const Node& target) {
    return relay.addr.with(Component::of(Proto::P2pCircuit)).with_p2p(target.id());
  }
  // Sends data through an echo stream and returns what came back before the stream ended.
  Bytes echo(Node& from, const PeerId& to, const Bytes& data) {
    // Writing runs in a detached coroutine while the read loop below runs, so a payload larger
    // than the stream buffers cannot stall with both sides blocked on writes; the write side is
    // closed only after a successful write.
    auto s = run_task(io, from.swarm->open_stream(to, ECHO));
    EXPECT_TRUE(s) << s.error();
    if (!s) return {};
    auto stream = *s;
    asio::co_spawn(io, [stream, &data]() -> Task<void> {
      if (co_await stream->write(data)) co_await stream->close_write();
    }, asio::detached);
    // Reading stops on end of stream or on an error such as a reset and returns what arrived so
    // far, which lets the byte-limit test see a short echo.
    return run_task(io, [stream]() -> Task<Bytes> {
      Bytes got;
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto r = co_await stream->read_some(buf);
        if (!r || *r == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
      }
      co_return got;
    }());
  }

  std::vector<ServerEvent> server_events;
  std::vector<std::shared_ptr<Server>> servers;
  std::vector<std::unique_ptr<Relayed>> relayed;
};

// The full path: a slot at r for a, then a circuit from b to a, then traffic over it, then a
// renewal.
TEST_F(RelayTest, ReservationThenCircuitCarriesAConnection) {
  auto& r = node();
  auto& a = node();
  auto& b = node();
  relay_server(r);
  auto& ca = client(a);
  auto& cb = client(b);
  ASSERT_TRUE(reserve(ca, r));
  auto acc = of_client<ReservationAcceptedByRelay>(ca);
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_FALSE(acc[0].renewal);
  // The limits the client reports come from the relay's defaults: 1 << 20 bytes and 120 seconds.
  EXPECT_EQ(acc[0].limit.data, MAX_CIRCUIT_BYTES);
  EXPECT_EQ(acc[0].limit.duration, MAX_CIRCUIT_DURATION.count());
  ASSERT_EQ(of_server<ReservationAccepted>().size(), 1u);
  EXPECT_EQ(ca.client->circuit_addresses().at(0), circuit(r, a));

  // b dials a through r; the connection must then stand at both ends.
  ASSERT_TRUE(b.swarm->dial(circuit(r, a)));
  ASSERT_TRUE(run_until([&] { return b.swarm->is_connected(a.id()) && a.swarm->is_connected(b.id()); }));
  auto est = of<ConnectionEstablished>(a);
  ASSERT_FALSE(est.empty());
  EXPECT_TRUE(is_relayed(est.back().remote_address));
  // a sees the connection as inbound (dialer false), with the circuit through r to b as its remote
  // address.
  EXPECT_EQ(est.back().remote_address, circuit(r, b));
  EXPECT_FALSE(est.back().dialer);
  EXPECT_EQ(of_client<OutboundCircuitEstablished>(cb).size(), 1u);
  EXPECT_EQ(of_client<InboundCircuitEstablished>(ca).size(), 1u);
  EXPECT_TRUE(run_task(io, ping(*b.swarm, a.id())));
  // 200 000 bytes out and the same back make 400 000, well under the 1 048 576-byte circuit limit,
  // so the echo must come back whole; i * 13 truncated to a byte gives a varying pattern that
  // shows lost or reordered chunks.
  Bytes data(200'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  EXPECT_EQ(echo(b, a.id(), data), data);

  // A second request renews the slot.
  ASSERT_TRUE(reserve(ca, r));
  EXPECT_TRUE(of_client<ReservationAcceptedByRelay>(ca).back().renewal);
  EXPECT_TRUE(of_server<ReservationAccepted>().back().renewal);
}

// A node that turned public lets its slot go: no circuit address, and the relay's
// circuits to it are refused from then on.
TEST_F(RelayTest, ReleasedSlotGivesNoAddressAndRefusesCircuits) {
  auto& r = node();
  auto& a = node();
  auto& b = node();
  relay_server(r);
  auto& ca = client(a);
  client(b);
  ASSERT_TRUE(reserve(ca, r));
  EXPECT_EQ(ca.client->circuit_address(r.id()), circuit(r, a));
  ca.client->release(r.id());
  EXPECT_FALSE(ca.client->has_reservation(r.id()));
  EXPECT_EQ(ca.client->circuit_address(r.id()), std::nullopt);
  EXPECT_TRUE(ca.client->circuit_addresses().empty());
  // With the slot released the relay refuses the circuit, so b's dial ends in an
  // OutgoingConnectionError and a never gets an inbound circuit.
  ASSERT_TRUE(b.swarm->dial(circuit(r, a)));
  ASSERT_TRUE(run_until([&] { return !of<OutgoingConnectionError>(b).empty(); }));
  EXPECT_FALSE(a.swarm->is_connected(b.id()));
  EXPECT_TRUE(of_client<InboundCircuitEstablished>(ca).empty());
}

TEST_F(RelayTest, CircuitDialledFromAnEventListenerDialsTheRelayFirst) {
  auto& r = node();
  auto& a = node();
  auto& b = node();
  relay_server(r);
  auto& ca = client(a);
  client(b);
  ASSERT_TRUE(reserve(ca, r));
  // Members dial from inside swarm events; the relay dial must not disturb the emit
  // (four listeners fill the list's capacity, so one more would move them all while the
  // third runs).
  bool dialled = false;
  // The first candidate event dials a through r from inside the emit loop; b has no connection to
  // r yet, so the dial must reach the relay first.
  b.swarm->add_event_listener([&](const SwarmEvent& e) {
    if (std::holds_alternative<ExternalAddrCandidate>(e) && !dialled) {
      dialled = true;
      EXPECT_TRUE(b.swarm->dial(circuit(r, a)));
    }
  });
  b.swarm->add_event_listener([](const SwarmEvent&) {});
  // Eight candidate events, but the flag lets only the first one dial.
  for (int i = 0; i < 8; ++i) b.swarm->add_external_address_candidate(b.addr.without_p2p());
  ASSERT_TRUE(run_until([&] { return b.swarm->is_connected(a.id()); }));
  // The connection to the relay, made on the way, stays up.
  EXPECT_TRUE(b.swarm->is_connected(r.id()));
}

TEST_F(RelayTest, IdentifyOverACircuitYieldsNoAddressCandidate) {
  auto& r = node();
  auto& a = node();
  auto& b = node();
  relay_server(r);
  auto& ca = client(a);
  client(b);
  // One identify service per node, so a and b identify each other over the circuit and each of
  // them identifies r directly.
  std::vector<std::shared_ptr<identify::Service>> ids;
  for (auto* n : {&r, &a, &b}) {
    ids.push_back(identify::Service::create(n->swarm, n->key, {"t/1", "t/1"}));
    ids.back()->start();
  }
  ASSERT_TRUE(reserve(ca, r));
  ASSERT_TRUE(b.swarm->dial(circuit(r, a)));
  // ids[1] belongs to a and ids[2] to b: each must have identified the other, which can only have
  // happened over the circuit.
  ASSERT_TRUE(run_until([&] { return ids[1]->info(b.id()) && ids[2]->info(a.id()); }));
  // The relay's view of each is a candidate; the circuit's is not.
  for (auto* n : {&a, &b}) {
    auto candidates = of<ExternalAddrCandidate>(*n);
    ASSERT_FALSE(candidates.empty());
    // Every candidate must be a direct address; one seen over a circuit is the relay's address,
    // not the node's own.
    for (const auto& c : candidates) EXPECT_FALSE(is_relayed(c.address)) << c.address.to_string();
  }
}

TEST_F(RelayTest, SlotIsRenewedBeforeItRunsOutAndEndsWithItsConnection) {
  auto& r = node();
  auto& a = node();
  ServerConfig c;
  // A 4-second slot, so the client's renewal falls inside the 6-second wait below.
  c.reservation_duration = std::chrono::seconds(4);
  relay_server(r, c);
  auto& ca = client(a);
  ASSERT_TRUE(reserve(ca, r));
  // Renewed with a quarter of the lifetime left, about 3 s on.
  ASSERT_TRUE(run_until([&] { return of_client<ReservationAcceptedByRelay>(ca).size() == 2; }, std::chrono::seconds(6)));
  EXPECT_TRUE(of_client<ReservationAcceptedByRelay>(ca).back().renewal);
  EXPECT_TRUE(of_server<ReservationAccepted>().back().renewal);
  EXPECT_EQ(servers[0]->reservation_count(), 1u);
  // Dropping the connection the slot belongs to must end the slot at the relay and at the client
  // without waiting for its lifetime to run out.
  a.swarm->disconnect(r.id());
  ASSERT_TRUE(run_until([&] { return !of_server<ReservationExpired>().empty(); }));
  EXPECT_EQ(servers[0]->reservation_count(), 0u);
  EXPECT_FALSE(ca.client->has_reservation(r.id()));
}

TEST_F(RelayTest, ByteLimitEndsTheCircuitWithAReset) {
  auto& r = node();
  auto& a = node();
  auto& b = node();
  relay_server(r);
  auto& ca = client(a);
  client(b);
  ASSERT_TRUE(reserve(ca, r));
  ASSERT_TRUE(b.swarm->dial(circuit(r, a)));
  ASSERT_TRUE(run_until([&] { return b.swarm->is_connected(a.id()); }));
  // 2 MiB of data, twice the circuit limit.
  Bytes data(2 * MAX_CIRCUIT_BYTES, 7);
  auto got = echo(b, a.id(), data);
  // The limit counts both directions, so what returns to b is under the limit even though b sent
  // twice as much.
  EXPECT_LT(got.size(), MAX_CIRCUIT_BYTES);
  ASSERT_TRUE(run_until([&] { return !of_server<CircuitClosed>().empty(); }));
  auto closed = of_server<CircuitClosed>()[0];
  // The relay stops counting exactly at the limit: the closed circuit reports 1 << 20 bytes.
  EXPECT_EQ(closed.bytes, MAX_CIRCUIT_BYTES);
  EXPECT_EQ(closed.error, "relayed byte limit reached");
  // The reset ends the relayed connection between b and a.
  ASSERT_TRUE(run_until([&] { return !b.swarm->is_connected(a.id()); }));
}

TEST_F(RelayTest, TimeLimitEndsTheCircuit) {
  auto& r = node();
  auto& a = node();
  auto& b = node();
  ServerConfig c;
  // A one-second circuit, so the time limit ends it long before any byte limit could.
  c.max_circuit_duration = std::chrono::seconds(1);
  relay_server(r, c);
  auto& ca = client(a);
  client(b);
  ASSERT_TRUE(reserve(ca, r));
  ASSERT_TRUE(b.swarm->dial(circuit(r, a)));
  ASSERT_TRUE(run_until([&] { return b.swarm->is_connected(a.id()); }));
  ASSERT_TRUE(run_until([&] { return !of_server<CircuitClosed>().empty(); }));
  EXPECT_EQ(of_server<CircuitClosed>()[0].error, "circuit time limit reached");
}

TEST_F(RelayTest, RefusalsCarryTheirStatus) {
  auto& r = node();
  auto& a = node();
  auto& b = node();
  auto& c = node();
  ServerConfig cfg;
  // One slot in total and one circuit per target, so each refusal below can be provoked with few
  // nodes.
  cfg.max_reservations = 1;
  cfg.max_circuits_per_peer = 1;
  relay_server(r, cfg);
  auto& ca = client(a);
  client(b);
  auto& cc = client(c);

  // No slot for c yet: a circuit to it is refused.
  ASSERT_TRUE(connect(b, r));
  // c holds no slot yet, so the relay answers NO_RESERVATION and b's dial fails with that status
  // in its error.
  ASSERT_TRUE(b.swarm->dial(circuit(r, c)));
  ASSERT_TRUE(run_until([&] { return !of<OutgoingConnectionError>(b).empty(); }));
  EXPECT_NE(of<OutgoingConnectionError>(b)[0].error.find("NO_RESERVATION"), std::string::npos);

  ASSERT_TRUE(reserve(ca, r));
  EXPECT_FALSE(reserve(cc, r));  // the relay holds only one slot
  auto failed = of_client<ReservationFailed>(cc);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].error.find("RESERVATION_REFUSED"), std::string::npos) << failed[0].error;

  // One circuit per peer: the second to a is refused.
  ASSERT_TRUE(b.swarm->dial(circuit(r, a)));
  ASSERT_TRUE(run_until([&] { return b.swarm->is_connected(a.id()); }));
  ASSERT_TRUE(connect(c, r));
  // b's circuit to a is still open, so c's circuit to a is the second for that target and is
  // refused.
  ASSERT_TRUE(c.swarm->dial(circuit(r, a)));
  ASSERT_TRUE(run_until([&] { return !of<OutgoingConnectionError>(c).empty(); }));
  EXPECT_NE(of<OutgoingConnectionError>(c)[0].error.find("RESOURCE_LIMIT_EXCEEDED"), std::string::npos);
}

TEST_F(RelayTest, ReservationInAnotherPeersNameIsRefused) {
  auto& r = node();
  auto& a = node();
  relay_server(r);
  ASSERT_TRUE(connect(a, r));
  auto other = PeerId::from_public_key(Keypair::generate().public_key());
  // Sends a raw Reserve that names another peer than the one on the stream; any failure to get a
  // status, or an answer without one, yields 0.
  auto status = run_task(io, [&]() -> Task<std::uint64_t> {
    auto s = co_await a.swarm->open_stream(r.id(), std::string(HOP_PROTOCOL_ID));
    if (!s) co_return 0;
    HopMessage m;
    m.type = static_cast<std::uint64_t>(HopType::Reserve);
    m.peer = Peer{other.bytes(), {}};
    co_await write_frame(**s, encode(m));
    auto f = co_await read_single_frame(**s, MAX_MESSAGE_BYTES);
    if (!f) co_return 0;
    auto h = decode_hop(*f);
    co_return h && h->status ? *h->status : 0;
  }());
  EXPECT_EQ(status, static_cast<std::uint64_t>(Status::PermissionDenied));
  // The relay refuses the request but keeps a's connection: it still holds just that one.
  EXPECT_EQ(r.swarm->connection_count(), 1u);
  EXPECT_TRUE(of_server<ReservationAccepted>().empty());
}

TEST_F(RelayTest, AutonatRefusesDialBackOverARelayedConnection) {
  auto& r = node();
  auto& a = node();
  auto& b = node();
  relay_server(r);
  auto& ca = client(a);
  client(b);
  // a runs only the autonat server side and accepts any address, so the refusal below can only
  // come from the connection being relayed.
  autonat::Config ac;
  ac.client = false;
  ac.only_global_ips = false;
  auto server = autonat::Service::create(a.swarm, ac);
  server->start();
  ASSERT_TRUE(reserve(ca, r));
  ASSERT_TRUE(b.swarm->dial(circuit(r, a)));
  ASSERT_TRUE(run_until([&] { return b.swarm->is_connected(a.id()); }));
  auto answer = run_task(io, [&]() -> Task<std::optional<autonat::DialResponse>> {
    auto s = co_await b.swarm->open_stream(a.id(), std::string(autonat::PROTOCOL_ID));
    if (!s) co_return std::nullopt;
    autonat::Message m;
    m.type = static_cast<std::uint64_t>(autonat::MessageType::Dial);
    // b asks a to dial back b's own direct address over the relayed connection.
    m.dial_peer = autonat::PeerInfo{b.id().bytes(), {b.addr.without_p2p().bytes()}};
    co_await write_frame(**s, autonat::encode(m));
    auto f = co_await read_single_frame(**s, autonat::MAX_MESSAGE_BYTES);
    if (!f) co_return std::nullopt;
    auto d = autonat::decode(*f);
    if (!d || !d->response) co_return std::nullopt;
    co_return d->response;
  }());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, static_cast<std::uint64_t>(autonat::ResponseStatus::DialRefused));
  EXPECT_EQ(of<ConnectionEstablished>(b).size(), 2u);  // the relay and the circuit: no dial-back
}

}  // namespace
}  // namespace kelvo::net::relay
