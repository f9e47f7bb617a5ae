// The rendezvous node: start-up, its loop and its log lines.
#include "p2p/rendezvous.h"

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <future>
#include <set>

#include "p2p/bootstrap.h"
#include "p2p/fill.h"
#include "p2p/node.h"
#include "p2p/turn_loop.h"
#include "store/log.h"

namespace kelvo::p2p {

namespace {
void log(const std::string& message) { store::bootstrap_log_line(message); }

using RendezvousEvent =
    std::variant<net::SwarmEvent, IdentifyReceived, net::kad::Event, net::autonat::Event, net::relay::ServerEvent>;
}  // namespace

util::Result<BootstrapBehaviour> build_bootstrap_behaviour(asio::any_io_executor strand, const net::Keypair& key) {
  net::ProtocolHostConfig c;
  c.identify = {std::string(IDENTIFY_PROTOCOL_VERSION), std::string(BOOTSTRAP_AGENT_VERSION)};
  c.kad.protocol = std::string(KAD_PROTOCOL);
  c.kad_mode = net::kad::Mode::Server;  // answers DHT requests from the start, whatever its reachability
  c.with_gossipsub = false;
  c.swarm.limits = {RENDEZVOUS_MAX_PENDING_INCOMING, RENDEZVOUS_MAX_PENDING_OUTGOING, RENDEZVOUS_MAX_PER_PEER,
                    RENDEZVOUS_MAX_ESTABLISHED};
  c.swarm.idle_timeout = IDLE_CONNECTION_TIMEOUT;
  try {
    BootstrapBehaviour b;
    b.host = net::ProtocolHost::create(std::move(strand), key, c);
    b.autonat = net::autonat::Service::create(b.host->swarm);
    net::relay::ServerConfig relay;
    relay.max_reservations = RELAY_MAX_RESERVATIONS;
    relay.max_reservations_per_peer = RELAY_MAX_RESERVATIONS_PER_PEER;
    relay.max_circuits = RELAY_MAX_CIRCUITS;
    relay.max_circuits_per_peer = RELAY_MAX_CIRCUITS_PER_PEER;
    relay.max_circuit_bytes = RELAY_MAX_CIRCUIT_BYTES;
    b.relay_server = net::relay::Server::create(b.host->swarm, key, relay);
    advertise_protocols(b.host, {std::string(net::autonat::PROTOCOL_ID), std::string(net::relay::HOP_PROTOCOL_ID)});
    return b;
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
}

net::Task<util::Status> run_bootstrap_node(NodeIdentity identity) {
  auto ex = co_await asio::this_coro::executor;
  const net::PeerId own = identity.peer_id();
  auto built = build_bootstrap_behaviour(ex, identity.keypair);
  if (!built) co_return util::fail("swarm construction: " + built.error());
  BootstrapBehaviour behaviour = std::move(*built);
  net::Swarm& swarm = *behaviour.host->swarm;
  net::kad::Service& kad = *behaviour.host->kad;

  enum : std::size_t { REBOOTSTRAP, STATUS };
  // The swarm may still report events while it closes after the loop has ended.
  auto sources = std::make_shared<TurnLoop<RendezvousEvent>>(
      ex, std::vector<std::chrono::steady_clock::duration>{REBOOTSTRAP_PERIOD, RENDEZVOUS_STATUS_PERIOD}, 1);
  auto& loop = *sources;
  std::weak_ptr<TurnLoop<RendezvousEvent>> weak = sources;
  swarm.add_event_listener([weak](const net::SwarmEvent& e) {
    if (auto l = weak.lock()) l->push(e);
  });
  behaviour.host->identify->add_received_listener([weak](const net::PeerId& peer, const net::identify::Info& info) {
    if (auto l = weak.lock()) l->push(IdentifyReceived{peer, info});
  });
  kad.set_event_handler([weak](const net::kad::Event& e) {
    if (auto l = weak.lock()) l->push(e);
  });
  behaviour.autonat->add_event_listener([weak](const net::autonat::Event& e) {
    if (auto l = weak.lock()) l->push(e);
  });
  behaviour.relay_server->add_event_listener([weak](const net::relay::ServerEvent& e) {
    if (auto l = weak.lock()) l->push(e);
  });
  behaviour.autonat->start();
  behaviour.relay_server->start();

  const std::uint16_t port = listen_port();
  const std::string fixed = fill("/ip4/0.0.0.0/tcp/{}", port);
  if (auto l = swarm.listen(*net::Multiaddr::parse(fixed)); l) {
    log(fill("listening on {}", fixed));
  } else {
    log(fill("fixed port {} unavailable ({}); using ephemeral", port, l.error()));
    if (auto e = swarm.listen(*net::Multiaddr::parse("/ip4/0.0.0.0/tcp/0")); !e) co_return util::fail("listen: " + e.error());
  }

  const BootstrapAddrs found = resolve_bootstrap_addrs();
  log(fill("bootstrap source: {} with {} address(es)", bootstrap_source_name(found.source), found.addrs.size()));
  for (const auto& addr : found.addrs) {
    const auto peer = first_p2p(addr);
    if (!peer || *peer != own) continue;
    std::vector<net::Component> kept;
    for (const auto& c : addr.components())
      if (c.proto != net::Proto::P2p) kept.push_back(c);
    const auto self = net::Multiaddr::from_components(std::move(kept));
    swarm.add_external_address(self);
    log(fill("self external address confirmed: {}", self.to_string()));
  }
  for (const auto& addr : found.addrs) {
    const auto peer = first_p2p(addr);
    if (!peer || *peer == own) continue;
    kad.node().add_address(*peer, addr);
    if (auto d = swarm.dial(addr); !d) log(fill("sibling dial failed {}: {}", addr.to_string(), d.error()));
  }
  if (auto b = kad.node().bootstrap(); b)
    log("Kademlia bootstrap query started");
  else
    log(fill("Kademlia bootstrap deferred: {}", b.error()));
  kad.dispatch();

  asio::signal_set interrupt(ex, SIGINT);
  interrupt.async_wait([weak](const std::error_code&, int) {
    if (auto l = weak.lock()) l->raise(0);  // a failed listener counts the same
  });  // a failed listener counts the same

  std::set<net::PeerId> known_dht_peers;
  for (;;) {
    const std::size_t source = co_await loop.next();
    if (source == loop.flag_source(0)) {
      log("shutdown signal received");
      break;
    }
    if (source == REBOOTSTRAP) {
      (void)kad.node().bootstrap();
      kad.dispatch();
      continue;
    }
    if (source == STATUS) {
      log(fill("status: connections={} known_dht_peers={}", swarm.connected_peers().size(), known_dht_peers.size()));
      continue;
    }
    const RendezvousEvent event = loop.take_event();
    try {
      if (const auto* s = std::get_if<net::SwarmEvent>(&event)) {
        if (const auto* c = std::get_if<net::ConnectionEstablished>(s)) {
          log(fill("peer connected: {}", c->peer.to_base58()));
        } else if (const auto* c = std::get_if<net::ConnectionClosed>(s)) {
          known_dht_peers.erase(c->peer);
          log(fill("peer disconnected: {}", c->peer.to_base58()));
        } else if (const auto* f = std::get_if<net::OutgoingConnectionError>(s)) {
          log(fill("dial failed: {}", f->error));
        } else if (const auto* l = std::get_if<net::NewListenAddr>(s)) {
          log(fill("listening on {}", l->address.to_string()));
        }
      } else if (const auto* i = std::get_if<IdentifyReceived>(&event)) {
        for (const auto& a : i->info.listen_addrs)
          if (is_public_addr(a)) kad.node().add_address(i->peer, a);
        kad.dispatch();
      } else if (const auto* n = std::get_if<net::autonat::Event>(&event)) {
        if (const auto* changed = std::get_if<net::autonat::StatusChanged>(n)) {
          const auto& status = changed->new_status;
          if (status.kind != net::autonat::NatKind::Public) {
            log(fill("NAT status: {}", net::autonat::to_string(status.kind)));
          } else if (status.address && has_tcp_port(*status.address, port)) {
            log(fill("NAT status: PUBLIC ({})", status.address->to_string()));
            swarm.add_external_address(*status.address);
          } else {
            log(fill("NAT probe verified a non-listen port ({}) \u2014 not advertising",
                     status.address ? status.address->to_string() : std::string()));
          }
        }
      } else if (const auto* r = std::get_if<net::relay::ServerEvent>(&event)) {
        if (const auto* accepted = std::get_if<net::relay::ReservationAccepted>(r))
          log(fill("relay reservation: {} (renewal: {})", accepted->peer.to_base58(),
                   accepted->renewal ? "true" : "false"));
      } else if (const auto* k = std::get_if<net::kad::Event>(&event)) {
        if (const auto* r = std::get_if<net::kad::RoutingUpdatedEvent>(k); r && r->is_new) {
          known_dht_peers.insert(r->peer);
          log(fill("DHT routing table: +{}", r->peer.to_base58()));
        }
      }
    } catch (const std::exception& e) {
      log(fill("event handling failed: {}", e.what()));
    }
  }
  interrupt.cancel();
  co_return util::Status{};
}

util::Status bootstrap_main() {
  NodeIdentity identity = load_or_create_identity();
  log(fill("bootstrap node starting \u2014 peer id: {} (advertise this in bootstrap.json)",
           identity.peer_id().to_base58()));
  std::optional<net::Runtime> runtime;
  try {
    runtime.emplace(2, "kelvo-bootstrap");
  } catch (const std::exception& e) {
    return util::fail(std::string("failed to build the asio runtime: ") + e.what());
  }
  std::promise<util::Status> done;
  auto result = done.get_future();
  asio::co_spawn(runtime->make_strand(), run_bootstrap_node(std::move(identity)),
                 [&done](std::exception_ptr e, util::Status r) {
                   if (e)
                     done.set_exception(e);
                   else
                     done.set_value(std::move(r));
                 });
  util::Status r = result.get();
  runtime->stop();
  return r;
}

}  // namespace kelvo::p2p
