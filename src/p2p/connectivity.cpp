#include "p2p/connectivity.h"

#include <algorithm>
#include <utility>

#include "net/address_policy.h"
#include "net/relay_message.h"
#include "p2p/fill.h"
#include "p2p/identity.h"

namespace kelvo::p2p {

namespace {

bool same_ip(const net::Multiaddr& a, const net::Multiaddr& b) {
  const auto x = net::first_ip(a);
  const auto y = net::first_ip(b);
  return x && y && *x == *y;
}

}  // namespace

RelayChoice choose_relays(bool nat_private, const std::vector<net::PeerId>& on_offer,
                          const std::set<net::PeerId>& held, std::size_t max) {
  RelayChoice out;
  if (!nat_private) {
    out.release.assign(held.begin(), held.end());
    return out;
  }
  std::size_t kept = 0;
  for (const auto& h : held) {
    if (std::find(on_offer.begin(), on_offer.end(), h) != on_offer.end() && kept < max)
      ++kept;
    else
      out.release.push_back(h);
  }
  for (const auto& p : on_offer) {
    if (kept >= max) break;
    if (held.contains(p) || std::find(out.reserve.begin(), out.reserve.end(), p) != out.reserve.end()) continue;
    out.reserve.push_back(p);
    ++kept;
  }
  return out;
}

Connectivity::Connectivity(NodeBehaviour& behaviour, net::PeerId self, Log log,
                           std::function<void(const std::string&)> on_listen)
    : behaviour_(behaviour), self_(std::move(self)), log_(std::move(log)), on_listen_(std::move(on_listen)) {}

// ---- bootstrap and redialling ----

void Connectivity::set_bootstrap(std::vector<net::Multiaddr> addrs) { bootstrap_addrs_ = std::move(addrs); }

void Connectivity::dial_bootstrap(bool at_start) {
  auto& kad = behaviour_.kademlia();
  for (const auto& addr : bootstrap_addrs_) {
    const auto peer = addr.peer_id();
    if (peer && *peer == self_) continue;
    if (peer) kad.node().add_address(*peer, addr);
    if (!at_start && peer && behaviour_.swarm().is_connected(*peer)) continue;
    if (auto d = behaviour_.swarm().dial(addr); !d && at_start)
      log_(fill("[Kelvo P2P] bootstrap dial failed {}: {}", addr.to_string(), d.error()));
  }
  kad.dispatch();
}

void Connectivity::remember_peer(const net::PeerId& peer, const net::Multiaddr& address) {
  if (peer == self_) return;
  std::erase_if(recent_peers_, [&](const auto& e) { return e.first == peer; });
  recent_peers_.emplace_back(peer, address.without_p2p().with_p2p(peer));
  if (recent_peers_.size() > MAX_RECENT_PEERS) recent_peers_.pop_front();
}

// Bootstrap peers not connected, peers whose circuit ended, and when the node is alone
// its recent peers too, are dialled again with backoff until one connects.
void Connectivity::redial(SteadyTime now) {
  const bool alone = connected_.empty();
  std::vector<net::Multiaddr> targets;
  std::set<net::PeerId> named;
  for (const auto& addr : bootstrap_addrs_) {
    const auto peer = addr.peer_id();
    if (peer && *peer == self_) continue;
    if (peer ? !behaviour_.swarm().is_connected(*peer) : alone) targets.push_back(addr);
    if (peer) named.insert(*peer);
  }
  std::erase_if(circuit_peers_, [&](const auto& kv) {
    return kv.second.lost && now - *kv.second.lost >= CIRCUIT_REDIAL_WINDOW;
  });
  for (const auto& [peer, c] : circuit_peers_)
    if (c.lost && !named.contains(peer) && !behaviour_.swarm().is_connected(peer)) {
      targets.push_back(c.address);
      named.insert(peer);
    }
  if (alone)
    for (const auto& [peer, addr] : recent_peers_)
      if (!named.contains(peer)) targets.push_back(addr);
  if (targets.empty()) {
    backoff_.reset();
    next_redial_.reset();
    return;
  }
  if (!next_redial_) {
    next_redial_ = now + backoff_.next_delay();
    return;
  }
  if (now < *next_redial_) return;
  next_redial_ = now + backoff_.next_delay();
  for (const auto& addr : targets) {
    const auto peer = addr.peer_id();
    // A peer whose dial is still under way (a slow handshake outlasts the first delay)
    // waits for its outcome: a second dial would only cost both ends a slot of the
    // per-peer limit.
    if (peer && behaviour_.swarm().is_dialling(*peer)) continue;
    if (peer) behaviour_.kademlia().node().add_address(*peer, addr);
    (void)behaviour_.swarm().dial(addr);  // the outcome arrives as an event
  }
  behaviour_.kademlia().dispatch();
}

void Connectivity::tick() {
  const SteadyTime now = SteadyClock::now();
  redial(now);
  for (auto it = relay_retry_at_.begin(); it != relay_retry_at_.end();)
    it = now >= it->second ? relay_retry_at_.erase(it) : std::next(it);
  reconsider_relays();
  close_relayed(now);
  if (walk_due_ && (!last_walk_ || now - *last_walk_ >= MIN_WALK_GAP)) walk("new peers");
}

std::optional<SteadyTime> Connectivity::next_due() const {
  std::optional<SteadyTime> due = next_redial_;
  auto by = [&](SteadyTime t) { due = due ? std::min(*due, t) : t; };
  for (const auto& [_, at] : relay_retry_at_) by(at);
  for (const auto& [_, at] : close_relayed_at_) by(at);
  if (walk_due_) by(last_walk_ ? *last_walk_ + MIN_WALK_GAP : SteadyTime{});
  return due;
}

void Connectivity::walk(const char* why) {
  const SteadyTime now = SteadyClock::now();
  if (last_walk_ && now - *last_walk_ < MIN_WALK_GAP) {
    walk_due_ = true;
    return;
  }
  walk_due_ = false;
  last_walk_ = now;
  auto& kad = behaviour_.kademlia();
  if (auto r = kad.node().bootstrap(); r)
    log_(fill("[Kelvo P2P] Kademlia walk started ({})", why));
  kad.dispatch();
}

// ---- events ----

void Connectivity::on_swarm_event(const net::SwarmEvent& event) {
  const SteadyTime now = SteadyClock::now();
  if (const auto* c = std::get_if<net::ConnectionEstablished>(&event)) {
    connected_.insert(c->peer);
    connected_from_.try_emplace(c->peer, c->remote_address);
    if (c->dialer) remember_peer(c->peer, c->remote_address);
    // Only the dialling side redials, so the two ends do not cross.
    if (net::is_relayed(c->remote_address) && c->dialer) {
      circuit_peers_.insert_or_assign(c->peer, CircuitPeer{c->remote_address.without_p2p().with_p2p(c->peer), {}});
      if (circuit_peers_.size() > MAX_CIRCUIT_PEERS) circuit_peers_.erase(circuit_peers_.begin());
    }
    if (auto it = circuit_peers_.find(c->peer); it != circuit_peers_.end()) it->second.lost.reset();
    if (net::is_relayed(c->remote_address)) relayed_[c->peer].insert(c->connection);
    reconsider_relays();
  } else if (const auto* c = std::get_if<net::ConnectionClosed>(&event)) {
    if (auto it = relayed_.find(c->peer); it != relayed_.end() && it->second.erase(c->connection) && it->second.empty())
      relayed_.erase(it);
    if (c->num_established == 0) {
      connected_.erase(c->peer);
      connected_from_.erase(c->peer);
      hop_peers_.erase(c->peer);
      if (auto it = circuit_peers_.find(c->peer); it != circuit_peers_.end()) {
        it->second.lost = now;
        log_(fill("[Kelvo P2P] relayed connection to {} ended; dialling it through the relay again",
                  c->peer.to_base58()));
      }
    }
    // A slot lives on the relay's direct connection and ends with it.
    if (relays_.contains(c->peer) && !behaviour_.swarm().has_direct_connection(c->peer)) drop_relay(c->peer);
    reconsider_relays();
  } else if (const auto* x = std::get_if<net::ExternalAddrCandidate>(&event)) {
    on_candidate(x->address);
  }
}

// A peer that dialled us is reached back at its own listen address on the IP it came from.
void Connectivity::on_identify(const IdentifyReceived& e) {
  const auto& protocols = e.info.protocols;
  if (std::find(protocols.begin(), protocols.end(), net::relay::HOP_PROTOCOL_ID) != protocols.end())
    hop_peers_.insert(e.peer);
  else
    hop_peers_.erase(e.peer);
  reconsider_relays();
  const auto from = connected_from_.find(e.peer);
  if (from == connected_from_.end() || net::is_relayed(from->second)) return;
  for (const auto& a : e.info.listen_addrs)
    if (same_ip(a, from->second)) {
      remember_peer(e.peer, a);
      return;
    }
}

// A candidate on the listen port is advertised only once AutoNAT has found the node
// reachable: behind a NAT that keeps the source port, a peer sees that same address,
// and every dial to it would be dropped.
void Connectivity::on_candidate(const net::Multiaddr& candidate) {
  if (nat_private()) {
    log_(fill("[Kelvo P2P] ignoring external address candidate (NAT status private): {}", candidate.to_string()));
    return;
  }
  const std::uint16_t port = listen_port();
  for (const auto& c : candidate.components()) {
    if (c.proto != net::Proto::Tcp || c.port() != port) continue;
    if (!net::is_public_addr(candidate)) break;
    if (nat_ == net::autonat::NatKind::Public) {
      log_(fill("[Kelvo P2P] external address candidate confirmed: {}", candidate.to_string()));
      behaviour_.swarm().add_external_address(candidate);
    } else if (std::find(held_candidates_.begin(), held_candidates_.end(), candidate) == held_candidates_.end()) {
      held_candidates_.push_back(candidate);
      log_(fill("[Kelvo P2P] external address candidate held until the NAT status is known: {}",
                candidate.to_string()));
    }
    return;
  }
  log_(fill("[Kelvo P2P] ignoring external address candidate (not our listen port or not public): {}",
            candidate.to_string()));
}

// Behind NAT a direct address only draws dials that the NAT drops: the node stops
// advertising it, and is reached through its relays instead.
void Connectivity::on_nat(const net::autonat::Event& e) {
  const auto* changed = std::get_if<net::autonat::StatusChanged>(&e);
  if (!changed) return;
  nat_ = changed->new_status.kind;
  auto held = std::exchange(held_candidates_, {});
  if (nat_ == net::autonat::NatKind::Public)
    for (const auto& a : held) on_candidate(a);
  if (nat_private())
    for (const auto& a : behaviour_.swarm().external_addresses()) {
      if (net::is_relayed(a)) continue;
      log_(fill("[Kelvo P2P] no longer advertising {} (NAT status private)", a.to_string()));
      behaviour_.swarm().remove_external_address(a);
    }
  reconsider_relays();
}

// ---- relays ----

// The rendezvous peers first, then peers that speak the hop protocol, each over a
// direct connection (a slot is never taken through another relay).
std::vector<net::PeerId> Connectivity::relays_on_offer() const {
  std::vector<net::PeerId> out;
  auto offer = [&](const net::PeerId& p) {
    if (p == self_ || !behaviour_.swarm().has_direct_connection(p)) return;
    if (relay_retry_at_.contains(p) && !relays_.contains(p)) return;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& addr : bootstrap_addrs_)
    if (auto p = addr.peer_id()) offer(*p);
  for (const auto& p : hop_peers_) offer(p);
  return out;
}

void Connectivity::reconsider_relays() {
  std::set<net::PeerId> held;
  for (const auto& [p, r] : relays_) held.insert(p);
  if (held.empty() && !nat_private()) return;
  const auto choice = choose_relays(nat_private(), relays_on_offer(), held);
  for (const auto& p : choice.release) {
    if (relays_[p].held) log_(fill("[Kelvo P2P] relay reservation released at {}", p.to_base58()));
    behaviour_.relay_client->release(p);
    drop_relay(p);
  }
  for (const auto& p : choice.reserve) {
    relays_[p] = Relay{};
    behaviour_.relay_client->reserve(p);
  }
}

void Connectivity::drop_relay(const net::PeerId& relay) {
  auto it = relays_.find(relay);
  if (it == relays_.end()) return;
  if (it->second.circuit) behaviour_.swarm().remove_external_address(*it->second.circuit);
  relays_.erase(it);
}

void Connectivity::on_relay(const net::relay::ClientEvent& e) {
  if (const auto* ok = std::get_if<net::relay::ReservationAcceptedByRelay>(&e)) {
    auto it = relays_.find(ok->relay);
    if (it == relays_.end()) {
      // Asked for before the node turned public or the relay went away.
      behaviour_.relay_client->release(ok->relay);
      return;
    }
    it->second.held = true;
    const auto circuit = behaviour_.relay_client->circuit_address(ok->relay);
    if (!circuit || circuit == it->second.circuit) return;
    if (it->second.circuit) behaviour_.swarm().remove_external_address(*it->second.circuit);
    it->second.circuit = circuit;
    // Identify's listen addresses and the DHT carry it from here; the DHT walk lets the
    // peers already in the swarm learn it, and us learn theirs.
    const std::string text = circuit->to_string();
    if (on_listen_) on_listen_(text);
    behaviour_.swarm().add_external_address(*circuit);
    behaviour_.identify().push();
    walk("circuit address");
  } else if (const auto* f = std::get_if<net::relay::ReservationFailed>(&e)) {
    log_(fill("[Kelvo P2P] relay reservation failed at {}: {}", f->relay.to_base58(), f->error));
    if (auto it = relays_.find(f->relay); it != relays_.end() && !behaviour_.relay_client->has_reservation(f->relay))
      drop_relay(f->relay);
    else if (it != relays_.end())
      it->second.held = true;  // a renewal failed; the slot stands until it ends
    relay_retry_at_[f->relay] = SteadyClock::now() + RELAY_RETRY_DELAY;
  }
}

void Connectivity::on_dcutr(const net::dcutr::Outcome& o) {
  // New streams take the direct connection, and the relayed ones close shortly (they
  // would end by the relay's limits anyway); they are not dialled again.
  if (!o.success()) return;
  circuit_peers_.erase(o.remote);
  if (relayed_.contains(o.remote)) close_relayed_at_.try_emplace(o.remote, SteadyClock::now() + RELAYED_CLOSE_DELAY);
}

void Connectivity::close_relayed(SteadyTime now) {
  for (auto it = close_relayed_at_.begin(); it != close_relayed_at_.end();) {
    if (now < it->second) {
      ++it;
      continue;
    }
    const auto peer = it->first;
    it = close_relayed_at_.erase(it);
    auto r = relayed_.find(peer);
    if (r == relayed_.end() || !behaviour_.swarm().has_direct_connection(peer)) continue;
    log_(fill("[Kelvo P2P] closing the relayed connection to {}: the hole punch gave a direct one", peer.to_base58()));
    for (const auto id : std::set<net::ConnectionId>(r->second)) behaviour_.swarm().close_connection(id);
  }
}

// A peer that enters the routing table joins the mesh now, not at the next walk. One
// already being dialled (a neighbour mDNS found enters the table as it is dialled) is
// left to that dial: a second one would only cost both ends a slot of the per-peer limit.
void Connectivity::on_kad(const net::kad::Event& e) {
  const auto* r = std::get_if<net::kad::RoutingUpdatedEvent>(&e);
  if (!r || !r->is_new || r->peer == self_ || behaviour_.swarm().is_connected(r->peer)) return;
  if (behaviour_.swarm().is_dialling(r->peer)) return;
  if (connected_.size() >= WANTED_PEERS) return;
  const auto* contact = behaviour_.kademlia().node().table().find(r->peer);
  if (!contact) return;
  for (const auto& a : contact->addrs)
    if (behaviour_.swarm().dial(a.without_p2p().with_p2p(r->peer))) return;
}

}  // namespace kelvo::p2p
