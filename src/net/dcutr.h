#pragma once
// DCUtR: turning a relayed connection into a direct one by hole punching. The peer
// that accepted the relayed connection exchanges CONNECT messages carrying both sides'
// observed addresses over it, measures the round trip, sends SYNC and dials half a
// round trip later; the other peer dials as SYNC arrives. Both TCP dials leave from the
// listen port, so the crossing SYNs open the NAT mappings; the punch's initiator takes
// the initiator's side of the handshakes and the other peer the responder's. New
// streams then prefer the direct connection. Two peers punch one hole at a time: when
// each accepted a relayed connection from the other and both start, the one with the
// lower peer id goes on and the other answers it. Runs on the swarm's strand.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>

#include "net/swarm.h"
#include "util/result.h"

namespace kelvo::net::dcutr {

inline constexpr std::string_view PROTOCOL_ID = "/libp2p/dcutr";
// A longer message is refused (the published limit).
inline constexpr std::size_t MAX_MESSAGE_BYTES = 4096;
// The initiator tries this often before it gives up (the first try and two retries).
inline constexpr int MAX_ATTEMPTS = 3;
// How long one punch may take to yield a direct connection.
inline constexpr std::chrono::seconds PUNCH_TIMEOUT{5};
// How long the peer may take to answer a message of the exchange.
inline constexpr std::chrono::seconds STREAM_TIMEOUT{60};
// Observed addresses we keep and send.
inline constexpr std::size_t MAX_OBSERVED_ADDRS = 8;

enum class Type : std::uint64_t { Connect = 100, Sync = 300 };
struct Message {
  std::optional<std::uint64_t> type;
  std::vector<Bytes> obs_addrs;
};
Bytes encode(const Message& m);
// Refuses malformed protobuf and known fields of the wrong wire type.
util::Result<Message> decode(std::span<const std::uint8_t> in);

// The outcome of one hole punch with a peer, on either side.
struct Outcome {
  PeerId remote;
  bool initiator;                  // we sent SYNC
  std::optional<Multiaddr> address;  // the direct connection's address on success
  std::string error;               // on failure
  bool success() const { return address.has_value(); }
  std::string describe() const;   // "direct connection via <addr>" or "failed: <error>"
};

struct Config {
  std::chrono::milliseconds punch_timeout = PUNCH_TIMEOUT;
  std::chrono::milliseconds stream_timeout = STREAM_TIMEOUT;
  int max_attempts = MAX_ATTEMPTS;  // rounds we start as initiator, and answer as responder
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> create(std::shared_ptr<Swarm> swarm, Config config = {});
  void start();
  void add_event_listener(std::function<void(const Outcome&)> l) { listeners_.push_back(std::move(l)); }
  // What we tell peers they may reach us at: confirmed external addresses, then what
  // peers reported seeing (newest first), each public one after the same address on our
  // listen port.
  std::vector<Multiaddr> observed_addresses() const;

 private:
  Service(std::shared_ptr<Swarm> swarm, Config config);
  struct Waiter;
  // Our part in the punch under way with a peer; an initiation another peer's took
  // over from is yielded and ends quietly.
  struct Punch {
    bool initiator = false;
    bool yielded = false;
  };
  void emit(const Outcome& o);
  void on_swarm_event(const SwarmEvent& e);
  std::optional<Multiaddr> direct_connection(const PeerId& peer) const;
  std::vector<Multiaddr> usable(const Message& m, const PeerId& peer) const;
  std::optional<Multiaddr> on_listen_port(const Multiaddr& address) const;
  Task<util::Result<Multiaddr>> punch(PeerId peer, std::vector<Multiaddr> addrs, DialRole role);
  Task<void> initiate(PeerId peer, std::shared_ptr<Punch> mine);
  void end_punch(const PeerId& peer, const std::shared_ptr<Punch>& mine);
  Task<void> serve(std::shared_ptr<Stream> s);

  std::shared_ptr<Swarm> swarm_;
  Config config_;
  std::vector<std::function<void(const Outcome&)>> listeners_;
  std::deque<Multiaddr> observed_;
  std::map<ConnectionId, std::pair<PeerId, Multiaddr>> direct_;  // open direct connections
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::map<PeerId, std::shared_ptr<Punch>> punching_;
};

}  // namespace kelvo::net::dcutr
