#pragma once
// The full node's reach over its swarm: the bootstrap peers and their dials, redialling
// with backoff (bootstrap peers, recent peers while alone, peers whose relayed circuit
// ended), the NAT stance (a node behind NAT advertises no direct address), relay
// reservations and the circuit addresses they give, and dialling peers the node newly
// meets. It runs on the node's loop and acts only through the behaviour's members.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/multiaddr.h"
#include "net/peer_id.h"
#include "net/swarm.h"
#include "p2p/behaviour.h"
#include "p2p/redial.h"

namespace kelvo::p2p {

// Peers recently connected, remembered so a node left alone can dial them back.
inline constexpr std::size_t MAX_RECENT_PEERS = 32;
// Relays a node behind NAT holds a slot on at once.
inline constexpr std::size_t MAX_RELAYS = 2;
// A relay that refused or failed a reservation is asked again after this long.
inline constexpr std::chrono::seconds RELAY_RETRY_DELAY{30};
// A peer we reached through a relay is dialled there again for this long after its
// circuit ended (the relay ends circuits after 120 s or 1 MiB).
inline constexpr std::chrono::minutes CIRCUIT_REDIAL_WINDOW{10};
// Peers dialled through relays, remembered for redialling.
inline constexpr std::size_t MAX_CIRCUIT_PEERS = 32;
// Beyond its periodic walk, the node walks the DHT for new peers at most this often.
inline constexpr std::chrono::seconds MIN_WALK_GAP{10};
// After a hole punch, the relayed connections to the peer close this long after the
// direct one stood, once gossip has moved its streams to it.
inline constexpr std::chrono::seconds RELAYED_CLOSE_DELAY{2};
// A peer that enters the routing table is dialled at once while the node has fewer
// connections than this.
inline constexpr std::size_t WANTED_PEERS = 8;

// What the relays on offer mean for the slots held or asked for: while private, those
// held that are still on offer stay and further ones are asked for in order, up to max;
// while not private, every one held is let go.
struct RelayChoice {
  std::vector<net::PeerId> reserve;
  std::vector<net::PeerId> release;
  bool operator==(const RelayChoice&) const = default;
};
RelayChoice choose_relays(bool nat_private, const std::vector<net::PeerId>& on_offer,
                          const std::set<net::PeerId>& held, std::size_t max = MAX_RELAYS);

class Connectivity {
 public:
  using Log = std::function<void(const std::string&)>;
  // on_listen hears every circuit address the node newly listens on.
  Connectivity(NodeBehaviour& behaviour, net::PeerId self, Log log, std::function<void(const std::string&)> on_listen);

  // The rendezvous peers, as resolved. At start-up every one is dialled and dials that
  // cannot start are logged; later only those not connected, quietly.
  void set_bootstrap(std::vector<net::Multiaddr> addrs);
  void dial_bootstrap(bool at_start);
  // A peer found on the local network, dialled back while the node is alone.
  void remember_peer(const net::PeerId& peer, const net::Multiaddr& address);

  void on_swarm_event(const net::SwarmEvent& e);
  void on_identify(const IdentifyReceived& e);
  void on_nat(const net::autonat::Event& e);
  void on_relay(const net::relay::ClientEvent& e);
  void on_dcutr(const net::dcutr::Outcome& o);
  void on_kad(const net::kad::Event& e);
  // Redials, relay slots due, relayed connections to close, a walk held back. The loop
  // runs it soon after every event, and then at next_due().
  void tick();
  // When tick() next has work of its own; none while only an event can give it some.
  std::optional<SteadyTime> next_due() const;

  std::size_t peer_count() const { return connected_.size(); }
  bool nat_private() const { return nat_ == net::autonat::NatKind::Private; }

 private:
  void redial(SteadyTime now);
  void reconsider_relays();
  std::vector<net::PeerId> relays_on_offer() const;
  void drop_relay(const net::PeerId& relay);
  void on_candidate(const net::Multiaddr& candidate);
  void walk(const char* why);
  void close_relayed(SteadyTime now);

  NodeBehaviour& behaviour_;
  net::PeerId self_;
  Log log_;
  std::function<void(const std::string&)> on_listen_;
  std::set<net::PeerId> connected_;
  std::map<net::PeerId, net::Multiaddr> connected_from_;  // a peer's first connection's remote address
  // Redialling: the bootstrap list, peers recently connected (oldest first) and the backoff.
  std::vector<net::Multiaddr> bootstrap_addrs_;
  std::deque<std::pair<net::PeerId, net::Multiaddr>> recent_peers_;
  RedialBackoff backoff_;
  std::optional<SteadyTime> next_redial_;
  // NAT and relays.
  net::autonat::NatKind nat_ = net::autonat::NatKind::Unknown;
  std::vector<net::Multiaddr> held_candidates_;  // on the listen port, while the status is unknown
  struct Relay {
    bool held = false;
    std::optional<net::Multiaddr> circuit;  // our address through it
  };
  std::map<net::PeerId, Relay> relays_;  // asked or held
  std::map<net::PeerId, SteadyTime> relay_retry_at_;
  std::set<net::PeerId> hop_peers_;  // connected peers that speak the relay's hop protocol
  // Peers we dialled through a relay, and since when they are lost.
  struct CircuitPeer {
    net::Multiaddr address;
    std::optional<SteadyTime> lost;
  };
  std::map<net::PeerId, CircuitPeer> circuit_peers_;
  // Relayed connections by peer, and when those of a peer a punch reached directly close.
  std::map<net::PeerId, std::set<net::ConnectionId>> relayed_;
  std::map<net::PeerId, SteadyTime> close_relayed_at_;
  std::optional<SteadyTime> last_walk_;
  bool walk_due_ = false;
};

}  // namespace kelvo::p2p
