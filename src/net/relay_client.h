#pragma once
// Circuit relay v2, the client's side: reserving a slot on a relay (checking the signed
// voucher and renewing before the slot runs out), dialling peers through a relay (the
// swarm's transport for /p2p-circuit addresses) and accepting the circuits a relay hands
// us on the stop protocol. Both ends of a circuit then run Noise and yamux over it like
// any connection. Runs on the swarm's strand.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "net/relay_message.h"
#include "net/swarm.h"

namespace kelvo::net::relay {

// A slot is renewed when this fraction of its lifetime is left.
inline constexpr double RENEW_WHEN_LEFT = 0.25;
// How long the relay has to answer a reservation or circuit request.
inline constexpr std::chrono::seconds HOP_TIMEOUT{30};
// How long a dial to a relay we are not yet connected to may take.
inline constexpr std::chrono::seconds RELAY_DIAL_TIMEOUT{20};

struct ClientConfig {
  std::chrono::milliseconds hop_timeout = HOP_TIMEOUT;
  std::chrono::milliseconds relay_dial_timeout = RELAY_DIAL_TIMEOUT;
};

struct ReservationAcceptedByRelay {
  PeerId relay;
  bool renewal;
  std::uint64_t expire;  // unix seconds
  Limit limit;
};
struct ReservationFailed {
  PeerId relay;
  std::string error;
};
struct OutboundCircuitEstablished {
  PeerId relay;
  PeerId target;
  Limit limit;
};
struct InboundCircuitEstablished {
  PeerId relay;
  PeerId src;
  Limit limit;
};
using ClientEvent =
    std::variant<ReservationAcceptedByRelay, ReservationFailed, OutboundCircuitEstablished, InboundCircuitEstablished>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> create(std::shared_ptr<Swarm> swarm, ClientConfig config = {});
  // Installs the stop handler and the swarm's circuit transport.
  void start();
  void add_event_listener(std::function<void(const ClientEvent&)> l) { listeners_.push_back(std::move(l)); }
  // Reserves a slot on a connected relay and keeps renewing it while the connection
  // lasts; the outcome arrives as an event.
  void reserve(const PeerId& relay);
  bool has_reservation(const PeerId& relay) const { return slots_.count(relay) > 0; }
  // Our addresses through the relays that hold a slot for us.
  std::vector<Multiaddr> circuit_addresses() const;
  std::optional<Multiaddr> circuit_address(const PeerId& relay) const;
  // Lets a slot go: it is no longer renewed, its connection may close when idle, and
  // circuits through that relay are refused from now on.
  void release(const PeerId& relay);

 private:
  Client(std::shared_ptr<Swarm> swarm, ClientConfig config);
  struct Slot {
    ConnectionId connection;
    std::uint64_t expire;
    Multiaddr relay_address;  // the relay's address, ending in /p2p/<relay>
    std::shared_ptr<asio::steady_timer> renew;
  };
  void emit(const ClientEvent& e);
  void on_swarm_event(const SwarmEvent& e);
  Task<void> run_reservation(PeerId relay, bool renewal);
  Task<util::Result<std::shared_ptr<ByteStream>>> dial_circuit(Multiaddr address);
  Task<util::Status> ensure_connected(const Multiaddr& relay_address, const PeerId& relay);
  Task<void> serve_stop(std::shared_ptr<Stream> s);

  std::shared_ptr<Swarm> swarm_;
  ClientConfig config_;
  std::vector<std::function<void(const ClientEvent&)>> listeners_;
  struct RelayDial;
  std::map<PeerId, Slot> slots_;
  std::vector<std::shared_ptr<RelayDial>> relay_dials_;
};

}  // namespace kelvo::net::relay
