#pragma once
// identify on a swarm: every new connection asks the peer who it is, every inbound
// identify stream is answered with our message, pushes are taken in and sent on demand
// (when the protocols we accept change). Runs on the swarm's strand.
#include <asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>

#include "net/identify.h"
#include "net/swarm.h"

namespace kelvo::net::identify {

// Our message goes to every connected peer this often, changed or not.
inline constexpr std::chrono::seconds PUSH_INTERVAL{300};
// Peers whose listen addresses stay known after they disconnect, most recent first.
inline constexpr std::size_t MAX_CACHED_PEERS = 100;

struct ServiceConfig {
  std::string protocol_version;
  std::string agent_version;
  std::chrono::milliseconds push_interval = PUSH_INTERVAL;
};

// Asks of one peer in a row while its connections close under them.
inline constexpr std::size_t MAX_ASK_ATTEMPTS = 3;

class Service : public std::enable_shared_from_this<Service> {
 public:
  using Received = std::function<void(const PeerId&, const Info&)>;
  using Protocols = std::function<std::vector<std::string>()>;
  static std::shared_ptr<Service> create(std::shared_ptr<Swarm> swarm, const Keypair& key, ServiceConfig config);
  void start();
  // What we advertise; asked afresh for every message.
  void set_protocols(Protocols p) { protocols_ = std::move(p); }
  // Each listener runs for every accepted identify or push, with the peer's key and
  // addresses; a message whose key does not belong to the authenticated peer never
  // gets here.
  void add_received_listener(Received r) { on_received_.push_back(std::move(r)); }
  // Sends our current message to every connected peer.
  void push();
  // Ends the periodic push.
  void stop();
  std::optional<Info> info(const PeerId& peer) const;  // connected peers
  // The listen addresses a peer last reported, kept for the MAX_CACHED_PEERS most recent.
  std::vector<Multiaddr> cached_listen_addrs(const PeerId& peer) const;

 private:
  Service(std::shared_ptr<Swarm> swarm, const Keypair& key, ServiceConfig config);
  Message ours(std::optional<ConnectionId> conn) const;
  void on_swarm_event(const SwarmEvent& e);
  void take(const PeerId& peer, const Message& m);
  Task<void> answer(std::shared_ptr<Stream> s);
  Task<void> receive_push(std::shared_ptr<Stream> s);
  Task<void> ask(PeerId peer);
  Task<bool> ask_once(const PeerId& peer);  // false when the stream failed before an answer
  Task<void> send_push(PeerId peer);
  Task<void> push_loop();
  void remember(const PeerId& peer, const std::vector<Multiaddr>& addrs);

  std::shared_ptr<Swarm> swarm_;
  Keypair key_;
  ServiceConfig config_;
  Protocols protocols_;
  std::vector<Received> on_received_;
  std::map<PeerId, Info> infos_;
  std::map<ConnectionId, Multiaddr> remote_;
  std::set<PeerId> asking_;  // peers with an ask under way
  std::deque<std::pair<PeerId, std::vector<Multiaddr>>> cache_;  // most recent first
  std::unique_ptr<asio::steady_timer> push_timer_;
  bool stopped_ = false;
};

}  // namespace kelvo::net::identify
