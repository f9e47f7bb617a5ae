// One node of the NAT suite, run in a network namespace by tests/nat/run: a relay on
// the public segment, or a node behind a NAT, with the members the flags name. It
// prints a line for every event the suite looks for and runs until it is stopped.
//   kelvo_nat_driver [--seed N] [--listen ADDR] [--relay-server] [--autonat-server]
//                    [--autonat-client] [--dcutr] [--dial ADDR] [--reserve]
//                    [--circuit ADDR] [--echo-bytes N]
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/autonat.h"
#include "net/dcutr.h"
#include "net/identify_service.h"
#include "net/ping.h"
#include "net/relay_client.h"
#include "net/relay_server.h"
#include "net/swarm.h"

using namespace kelvo::net;

namespace {
// Protocol id of the echo test stream, served by the handler in main and opened by echo_through.
const std::string ECHO = "/kelvo-nat/echo/1.0.0";
// Set during static initialisation, so every t= value counts from process start.
auto start_time = std::chrono::steady_clock::now();

// Prints one event line with the milliseconds since start appended. It flushes so that a reader on
// a pipe sees the line at once.
void say(const std::string& line) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_time);
  std::printf("%s t=%lldms\n", line.c_str(), static_cast<long long>(ms.count()));
  std::fflush(stdout);
}

// Command-line settings; an empty string or a zero means the option was not given.
struct Options {
  int seed = 0;
  std::string listen;
  bool relay_server = false, autonat_server = false, autonat_client = false, dcutr = false, reserve = false;
  std::string dial, circuit;
  std::vector<std::string> also_dial;  // further peers, dialled like the first
  std::size_t echo_bytes = 0;
  std::size_t per_peer = 0;  // established connections per peer; 0: no limit
  int redial_ms = 0;         // dial every address again this long after start (a node's re-resolve)
};

// Opens an echo stream to peer and writes bytes of 0x5a from a separate coroutine while this one
// counts what comes back. It then reports the count and how the read ended.
Task<void> echo_through(std::shared_ptr<Swarm> swarm, PeerId peer, std::size_t bytes) {
  auto s = co_await swarm->open_stream(peer, ECHO);
  if (!s) {
    say("ECHO failed " + s.error());
    co_return;
  }
  auto stream = *s;
  // The writer runs on its own so reading starts at once rather than after everything is sent. A
  // write error stops the writer without close_write.
  asio::co_spawn(swarm->executor(), [stream, bytes]() -> Task<void> {
    Bytes chunk(64 * 1024, 0x5a);
    std::size_t sent = 0;
    while (sent < bytes) {
      // With 100000 bytes, the writes are 65536 and then 34464 bytes.
      std::size_t n = std::min(chunk.size(), bytes - sent);
      if (!co_await stream->write(std::span(chunk).first(n))) co_return;
      sent += n;
    }
    // Closing the write side lets the echo handler see end of stream and close its own side, which
    // ends the read loop below.
    co_await stream->close_write();
  }, asio::detached);
  std::size_t got = 0;
  std::string how = "end of stream";
  Bytes buf(64 * 1024);
  for (;;) {
    auto r = co_await stream->read_some(buf);
    if (!r) {
      how = r.error();
      break;
    }
    if (*r == 0) break;
    got += *r;
  }
  // Prints the count with either "end of stream" or the read error, so a path that cut the echo
  // short shows a smaller count.
  say("ECHO got=" + std::to_string(got) + " (" + how + ")");
}
}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the option's value. A missing value yields an empty string, which atoi and strtoull
    // turn into 0.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--seed") o.seed = std::atoi(next().c_str());
    else if (a == "--listen") o.listen = next();
    else if (a == "--relay-server") o.relay_server = true;
    else if (a == "--autonat-server") o.autonat_server = true;
    else if (a == "--autonat-client") o.autonat_client = true;
    else if (a == "--dcutr") o.dcutr = true;
    else if (a == "--dial") o.dial = next();
    else if (a == "--reserve") o.reserve = true;
    else if (a == "--circuit") o.circuit = next();
    else if (a == "--echo-bytes") o.echo_bytes = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--also-dial") o.also_dial.push_back(next());
    else if (a == "--per-peer") o.per_peer = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--redial-ms") o.redial_ms = std::atoi(next().c_str());
    else {
      // Any unrecognised argument ends the program with code 2 before anything starts.
      std::fprintf(stderr, "kelvo_nat_driver: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // These three addresses are parsed again later and dereferenced without a check, so they are
  // validated here first.
  for (const auto* a : {&o.listen, &o.dial, &o.circuit})
    if (!a->empty() && !Multiaddr::parse(*a)) {
      std::fprintf(stderr, "kelvo_nat_driver: not a multiaddr: %s\n", a->c_str());
      return 2;
    }
  // With a nonzero --seed the key comes from a fixed 32-byte array, so the same seed gives the
  // same peer id on every run. Only the low 8 bits of the seed are used (1 and 257 give the same
  // key), and seed 0 means a random key.
  std::array<std::uint8_t, 32> seed{};
  seed[0] = static_cast<std::uint8_t>(o.seed);
  seed[1] = 0x4b;
  Keypair key = o.seed ? *Keypair::from_seed(seed) : Keypair::generate();

  asio::io_context io;
  SwarmConfig sc;
  // A per-peer value of 0 keeps the SwarmConfig default limit.
  if (o.per_peer) sc.limits.max_established_per_peer = o.per_peer;
  // A single io_context runs every handler on the thread that calls io.run, so the listeners below
  // run one at a time and can capture main's locals by reference.
  auto swarm = Swarm::create(io.get_executor(), key, sc);
  say("PEERID " + swarm->local_peer_id().to_base58());
  install_ping(*swarm);
  // Echo handler: writes back each read as it arrives, and closes its write side after end of
  // stream, an error or a failed write.
  swarm->set_stream_handler(ECHO, [](std::shared_ptr<Stream> s) -> Task<void> {
    Bytes buf(64 * 1024);
    for (;;) {
      auto r = co_await s->read_some(buf);
      if (!r || *r == 0) break;
      if (!co_await s->write(std::span(buf).first(*r))) break;
    }
    co_await s->close_write();
  });
  auto identify = identify::Service::create(swarm, key, {"ipfs/0.1.0", "kelvo-nat-driver"});
  identify->start();

  std::shared_ptr<relay::Server> relay_server;
  // Only with --relay-server; otherwise relay_server stays null and no RELAY lines are printed.
  if (o.relay_server) {
    relay_server = relay::Server::create(swarm, key);
    relay_server->add_event_listener([](const relay::ServerEvent& e) {
      if (auto* r = std::get_if<relay::ReservationAccepted>(&e))
        say("RELAY reservation " + r->peer.to_base58() + " renewal=" + (r->renewal ? "true" : "false"));
      if (auto* c = std::get_if<relay::CircuitAccepted>(&e)) say("RELAY circuit " + c->src.to_base58() + " -> " + c->dst.to_base58());
      if (auto* c = std::get_if<relay::CircuitClosed>(&e))
        say("RELAY circuit-closed bytes=" + std::to_string(c->bytes) + " error=" + c->error);
    });
    relay_server->start();
  }
  std::shared_ptr<autonat::Service> autonat_service;
  if (o.autonat_server || o.autonat_client) {
    autonat::Config c;
    c.server = o.autonat_server;
    c.client = o.autonat_client;
    // The suite runs in seconds: probe soon, and give a dial-back little time.
    c.boot_delay = std::chrono::milliseconds(500);
    c.retry_interval = std::chrono::seconds(1);
    c.throttle_server_period = std::chrono::milliseconds(0);
    c.throttle_peer_max = 100;
    c.dial_back_timeout = std::chrono::seconds(3);
    autonat_service = autonat::Service::create(swarm, c);
    autonat_service->add_event_listener([](const autonat::Event& e) {
      if (auto* s = std::get_if<autonat::StatusChanged>(&e))
        say("NAT " + autonat::to_string(s->new_status.kind) +
            (s->new_status.address ? " " + s->new_status.address->to_string() : std::string()));
      if (auto* p = std::get_if<autonat::OutboundProbe>(&e))
        say("PROBE " + p->server.to_base58() + " " + (p->address ? p->address->to_string() : "error " + p->error));
      if (auto* p = std::get_if<autonat::InboundProbe>(&e))
        say("PROBED " + p->client.to_base58() + " " + (p->address ? p->address->to_string() : "error " + p->error));
    });
    autonat_service->start();
  }
  // The relay client runs on every node, but it reserves only when --reserve is given and a
  // matching connection below calls reserve.
  auto relay_client = relay::Client::create(swarm);
  relay_client->add_event_listener([](const relay::ClientEvent& e) {
    if (auto* r = std::get_if<relay::ReservationAcceptedByRelay>(&e))
      say("RESERVED " + r->relay.to_base58() + " renewal=" + (r->renewal ? "true" : "false"));
    if (auto* f = std::get_if<relay::ReservationFailed>(&e)) say("RESERVATION-FAILED " + f->error);
  });
  relay_client->start();
  std::shared_ptr<dcutr::Service> dcutr_service;
  if (o.dcutr) {
    dcutr_service = dcutr::Service::create(swarm);
    dcutr_service->add_event_listener(
        [](const dcutr::Outcome& r) { say("DCUTR " + r.remote.to_base58() + " " + r.describe()); });
    dcutr_service->start();
  }

  // The relay is taken to be the peer named in the --dial address; the reservation below targets
  // it.
  std::optional<PeerId> relay_peer;
  if (!o.dial.empty()) relay_peer = Multiaddr::parse(o.dial)->peer_id();
  bool have_candidate = false, circuit_dialled = false;
  // Called from the candidate handler; circuit_dialled makes every later candidate do nothing, so
  // --circuit is dialled at most once.
  auto maybe_dial_circuit = [&] {
    if (o.circuit.empty() || circuit_dialled || !have_candidate) return;
    circuit_dialled = true;
    if (auto d = swarm->dial(*Multiaddr::parse(o.circuit)); !d) say("CIRCUIT-FAILED " + d.error());
  };
  swarm->add_event_listener([&](const SwarmEvent& e) {
    if (auto* l = std::get_if<NewListenAddr>(&e)) say("LISTEN " + l->address.to_string());
    if (auto* c = std::get_if<ExternalAddrCandidate>(&e)) {
      // Relayed candidates are neither printed nor counted toward the circuit dial.
      if (is_relayed(c->address)) return;
      say("CANDIDATE " + c->address.to_string());
      have_candidate = true;
      maybe_dial_circuit();
    }
    if (auto* up = std::get_if<ConnectionEstablished>(&e)) {
      say("CONNECTED " + up->peer.to_base58() + " " + up->remote_address.to_string());
      // num_established == 1 limits the reservation to the first connection to the relay, so a
      // second connection does not reserve again.
      if (o.reserve && relay_peer && up->peer == *relay_peer && up->num_established == 1)
        relay_client->reserve(*relay_peer);
      // Runs the echo over each relayed connection when --circuit and --echo-bytes are both given.
      // It is spawned so that the listener returns at once.
      if (!o.circuit.empty() && is_relayed(up->remote_address) && o.echo_bytes > 0)
        asio::co_spawn(io, echo_through(swarm, up->peer, o.echo_bytes), asio::detached);
    }
    if (auto* err = std::get_if<OutgoingConnectionError>(&e)) say("DIAL-FAILED " + err->address.to_string() + " " + err->error);
    if (auto* err = std::get_if<IncomingConnectionError>(&e)) say("INCOMING-FAILED " + err->error);
  });
  // A listen failure ends the run with code 1 before any dial.
  if (!o.listen.empty())
    if (auto l = swarm->listen(*Multiaddr::parse(o.listen)); !l) {
      say("LISTEN-FAILED " + l.error());
      return 1;
    }
  // The --dial address is dialled first, then each --also-dial address in order.
  std::vector<std::string> dials = o.also_dial;
  if (!o.dial.empty()) dials.insert(dials.begin(), o.dial);
  auto dial_all = [&] {
    for (const auto& a : dials)
      if (auto d = swarm->dial(*Multiaddr::parse(a)); !d) say("DIAL-FAILED " + d.error());
  };
  dial_all();
  asio::steady_timer redial(io);
  // With --redial-ms, every address is dialled once more after that delay; a cancelled wait
  // (nonzero ec) skips the redial.
  if (o.redial_ms > 0) {
    redial.expires_after(std::chrono::milliseconds(o.redial_ms));
    redial.async_wait([&](std::error_code ec) {
      if (!ec) dial_all();
    });
  }
  // Runs all handlers on this thread and returns only when the io_context has no work left.
  io.run();
  return 0;
}
