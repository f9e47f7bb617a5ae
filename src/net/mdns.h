#pragma once
// Peer discovery on the local network over multicast DNS: queries for `_p2p._udp.local`
// PTR go to 224.0.0.251:5353 on every multicast interface, and every query (our own
// included, so that others discover us passively) is answered with a PTR to our random
// peer name and a TXT record of `dnsaddr=<listen address>/p2p/<us>` strings. Peers found
// in answers are reported once each as (peer, address) and again as expired when their
// records' TTL runs out. `Core` is the part without I/O; `Service` runs it on a swarm's
// strand with one UDP socket.
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "net/dns_message.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"
#include "net/swarm.h"

namespace kelvo::net::mdns {

inline constexpr std::string_view SERVICE_NAME = "_p2p._udp.local";
inline constexpr std::string_view DNSADDR_PREFIX = "dnsaddr=";
inline constexpr std::uint16_t PORT = 5353;
inline constexpr std::string_view IPV4_GROUP = "224.0.0.251";
// A random lower-case alphanumeric peer name of 32 to 63 characters (one DNS label).
inline constexpr std::size_t PEER_NAME_MIN = 32;
inline constexpr std::size_t PEER_NAME_MAX = 63;
// The TTL we give our records (go-libp2p's, through its zeroconf responder).
inline constexpr std::chrono::seconds RECORD_TTL{3200};
// The first query goes out at once, the next after 4 s, then each gap grows 1.5 to 2.5
// times up to 60 s (go-libp2p's browsing schedule).
inline constexpr std::chrono::seconds FIRST_QUERY_GAP{4};
inline constexpr std::chrono::seconds MAX_QUERY_GAP{60};
// How often the interfaces are looked at again, to join the group on new ones.
inline constexpr std::chrono::seconds INTERFACE_POLL{5};

struct Config {
  std::chrono::seconds ttl = RECORD_TTL;
  std::chrono::milliseconds first_query_gap = FIRST_QUERY_GAP;
  std::chrono::milliseconds max_query_gap = MAX_QUERY_GAP;
  std::chrono::milliseconds interface_poll = INTERFACE_POLL;
};

using PeerAddresses = std::vector<std::pair<PeerId, Multiaddr>>;
struct Discovered {
  PeerAddresses peers;  // each pair new to us; the addresses carry no /p2p
};
struct Expired {
  PeerAddresses peers;
};
using Event = std::variant<Discovered, Expired>;

std::string random_peer_name(std::mt19937_64& rng);

class Core {
 public:
  using Clock = std::chrono::steady_clock;
  Core(PeerId self, std::string peer_name, std::chrono::seconds ttl = RECORD_TTL);
  const std::string& peer_name() const { return peer_name_; }

  std::vector<std::uint8_t> query() const;
  // Our answer listing addresses (each gets /p2p/<us>); addresses that do not fit in one
  // TXT string or in the packet are left out. Empty when none is left.
  std::vector<std::uint8_t> response(const std::vector<Multiaddr>& addresses) const;

  struct Outcome {
    bool asked = false;  // a query for the service: send our response
    std::optional<Discovered> discovered;
  };
  // A packet as it arrived. Packets that fail to decode (over the size limit, pointer
  // loops, truncation) are dropped whole; records about our own peer id are ignored.
  Outcome on_packet(std::span<const std::uint8_t> packet, Clock::time_point now);
  std::optional<Expired> expire(Clock::time_point now);
  std::optional<Clock::time_point> next_expiry() const;
  std::size_t known() const { return expiry_.size(); }

 private:
  PeerId self_;
  std::string peer_name_;
  std::string instance_;  // <peer name>._p2p._udp.local
  std::chrono::seconds ttl_;
  struct KeyLess {
    bool operator()(const std::pair<PeerId, Multiaddr>& a, const std::pair<PeerId, Multiaddr>& b) const {
      if (a.first != b.first) return a.first < b.first;
      return a.second.bytes() < b.second.bytes();
    }
  };
  std::map<std::pair<PeerId, Multiaddr>, Clock::time_point, KeyLess> expiry_;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  using Listener = std::function<void(const Event&)>;
  // Fails when the multicast socket cannot be opened or bound.
  static util::Result<std::shared_ptr<Service>> create(std::shared_ptr<Swarm> swarm, Config config = {});
  // Sends the first query and starts answering.
  void start();
  void stop();
  void add_event_listener(Listener l) { listeners_.push_back(std::move(l)); }
  const Core& core() const { return core_; }

 private:
  Service(std::shared_ptr<Swarm> swarm, Config config, asio::ip::udp::socket socket, std::string peer_name);
  void poll_interfaces(bool query_new);
  void send(const std::vector<std::uint8_t>& packet);
  void announce();
  void emit(const Event& e);
  void arm_expiry();
  Task<void> receive_loop();
  Task<void> query_loop();
  Task<void> interface_loop();

  std::shared_ptr<Swarm> swarm_;
  Config config_;
  asio::ip::udp::socket socket_;
  Core core_;
  std::mt19937_64 rng_;
  std::set<asio::ip::address_v4> joined_;
  asio::steady_timer expiry_timer_;
  asio::steady_timer query_timer_;
  asio::steady_timer interface_timer_;
  std::vector<Listener> listeners_;
  bool stopped_ = false;
};

}  // namespace kelvo::net::mdns
