#pragma once
// Port mapping on a UPnP Internet gateway device (miniupnpc): once the swarm listens on
// an IPv4 TCP port, the gateway is looked for over SSDP, and when its external address
// is globally routable that port is mapped to us for a lease that is renewed before it
// ends; every mapping is deleted at shutdown. A working mapping becomes a confirmed
// external address of the swarm. miniupnpc blocks, so every gateway call runs on a
// thread of the member's own and only its outcome comes back to the swarm's strand.
#include <asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "net/multiaddr.h"
#include "net/swarm.h"

namespace kelvo::net::upnp {

// go-libp2p's lease on a mapping, renewed every third of it.
inline constexpr std::chrono::seconds LEASE_DURATION{60};
inline constexpr std::chrono::seconds RENEW_INTERVAL{20};
// How long one SSDP search waits for gateways to answer (go-libp2p's MX of 2 s).
inline constexpr std::chrono::seconds SSDP_WAIT{2};
// SSDP's multicast TTL, as miniupnpc's own client sends it.
inline constexpr unsigned char SSDP_TTL = 2;
inline constexpr std::string_view MAPPING_DESCRIPTION = "libp2p";

struct Config {
  std::chrono::seconds lease = LEASE_DURATION;
  std::chrono::milliseconds renew_interval = RENEW_INTERVAL;
  std::chrono::milliseconds ssdp_wait = SSDP_WAIT;
};

// A mapping works: the gateway's external address with the mapped port.
struct NewExternalAddr {
  Multiaddr address;
};
// No Internet gateway device answered the search.
struct GatewayNotFound {};
// A mapping that worked could not be renewed; its address is no longer ours.
struct ExpiredExternalAddr {
  Multiaddr address;
};
// The gateway's own external address is not globally routable (a NAT behind a NAT).
struct NonRoutableGateway {};
using Event = std::variant<NewExternalAddr, GatewayNotFound, ExpiredExternalAddr, NonRoutableGateway>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  using Listener = std::function<void(const Event&)>;
  static std::shared_ptr<Service> create(std::shared_ptr<Swarm> swarm, Config config = {});
  // Deletes any mapping still held (blocking, as at shutdown) and ends the gateway thread.
  ~Service();
  void start();
  void add_event_listener(Listener l) { listeners_.push_back(std::move(l)); }
  // Deletes every mapping off the strand, then runs done (when given) on the strand.
  void shutdown(std::function<void()> done = {});

 private:
  struct Gateway;
  struct Mapping {
    std::optional<Multiaddr> external;  // set while the mapping works
    std::shared_ptr<asio::steady_timer> renew;
  };
  enum class State { Idle, Searching, Ready, NotFound, NonRoutable, ShutDown };

  Service(std::shared_ptr<Swarm> swarm, Config config);
  void on_swarm_event(const SwarmEvent& e);
  void search();
  void map(std::uint16_t port);
  void mapped(std::uint16_t port, bool ok);
  void emit(const Event& e);
  // Runs job on the gateway thread, then its result on the strand (while we live).
  void off_strand(std::function<std::function<void(Service&)>()> job);
  void worker_loop();

  std::shared_ptr<Swarm> swarm_;
  Config config_;
  State state_ = State::Idle;
  std::shared_ptr<Gateway> gateway_;
  std::map<std::uint16_t, Mapping> mappings_;
  std::vector<Listener> listeners_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace kelvo::net::upnp
