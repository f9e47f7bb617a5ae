#pragma once
// Circuit relay v2, the relay's side: peers reserve a slot (the answer carries a voucher
// signed by our key), and peers with a slot can be reached through us; each circuit is
// the two streams spliced together, ended with a reset once its byte or time limit is
// reached. Runs on the swarm's strand.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <variant>

#include "net/relay_message.h"
#include "net/swarm.h"

namespace kelvo::net::relay {

inline constexpr std::size_t MAX_RESERVATIONS = 256;
inline constexpr std::size_t MAX_RESERVATIONS_PER_PEER = 1;
inline constexpr std::size_t MAX_CIRCUITS = 64;
inline constexpr std::size_t MAX_CIRCUITS_PER_PEER = 4;
inline constexpr std::uint64_t MAX_CIRCUIT_BYTES = 1 << 20;  // both directions together
inline constexpr std::chrono::seconds RESERVATION_DURATION{3600};
inline constexpr std::chrono::seconds MAX_CIRCUIT_DURATION{120};
// Requests per window that one peer, or one IP address, may make for reservations and
// for circuits.
inline constexpr std::size_t RATE_LIMIT_PER_PEER = 30;
inline constexpr std::chrono::seconds RATE_WINDOW_PER_PEER{120};
inline constexpr std::size_t RATE_LIMIT_PER_IP = 60;
inline constexpr std::chrono::seconds RATE_WINDOW_PER_IP{60};
// How long the target has to accept a circuit.
inline constexpr std::chrono::seconds STOP_TIMEOUT{30};

struct ServerConfig {
  std::size_t max_reservations = MAX_RESERVATIONS;
  std::size_t max_reservations_per_peer = MAX_RESERVATIONS_PER_PEER;
  std::size_t max_circuits = MAX_CIRCUITS;
  std::size_t max_circuits_per_peer = MAX_CIRCUITS_PER_PEER;
  std::uint64_t max_circuit_bytes = MAX_CIRCUIT_BYTES;
  std::chrono::seconds reservation_duration = RESERVATION_DURATION;
  std::chrono::seconds max_circuit_duration = MAX_CIRCUIT_DURATION;
  std::size_t rate_limit_per_peer = RATE_LIMIT_PER_PEER;
  std::chrono::milliseconds rate_window_per_peer = RATE_WINDOW_PER_PEER;
  std::size_t rate_limit_per_ip = RATE_LIMIT_PER_IP;
  std::chrono::milliseconds rate_window_per_ip = RATE_WINDOW_PER_IP;
  std::chrono::milliseconds stop_timeout = STOP_TIMEOUT;
};

struct ReservationAccepted {
  PeerId peer;
  bool renewal;
};
struct ReservationDenied {
  PeerId peer;
  Status status;
};
struct ReservationExpired {
  PeerId peer;
};
struct CircuitAccepted {
  PeerId src;
  PeerId dst;
};
struct CircuitDenied {
  PeerId src;
  std::optional<PeerId> dst;
  Status status;
};
struct CircuitClosed {
  PeerId src;
  PeerId dst;
  std::uint64_t bytes;  // relayed, both directions
  std::string error;    // empty when both ends closed it
};
using ServerEvent =
    std::variant<ReservationAccepted, ReservationDenied, ReservationExpired, CircuitAccepted, CircuitDenied, CircuitClosed>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> create(std::shared_ptr<Swarm> swarm, const Keypair& key, ServerConfig config = {});
  void start();
  void add_event_listener(std::function<void(const ServerEvent&)> l) { listeners_.push_back(std::move(l)); }
  std::size_t reservation_count() const { return reservations_.size(); }
  std::size_t circuit_count() const { return circuits_; }

 private:
  Server(std::shared_ptr<Swarm> swarm, const Keypair& key, ServerConfig config);
  struct Slot {
    ConnectionId connection;
    std::chrono::steady_clock::time_point expires;
  };
  class RateLimiter;
  void emit(const ServerEvent& e);
  void on_swarm_event(const SwarmEvent& e);
  Limit limit() const;
  Task<void> serve_hop(std::shared_ptr<Stream> s);
  Task<void> reserve(std::shared_ptr<Stream> s, const HopMessage& m, const Multiaddr& remote);
  Task<void> connect(std::shared_ptr<Stream> s, const HopMessage& m, const Multiaddr& remote);
  Task<void> splice(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b, PeerId src, PeerId dst);
  bool has_slot(const PeerId& peer);

  std::shared_ptr<Swarm> swarm_;
  Keypair key_;
  ServerConfig config_;
  std::vector<std::function<void(const ServerEvent&)>> listeners_;
  std::map<PeerId, Slot> reservations_;
  std::map<PeerId, std::size_t> circuits_of_;
  std::size_t circuits_ = 0;
  std::shared_ptr<RateLimiter> reserve_limits_;
  std::shared_ptr<RateLimiter> circuit_limits_;
};

}  // namespace kelvo::net::relay
