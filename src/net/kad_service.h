#pragma once
// The DHT on a swarm: requests leave on a fresh stream of the DHT protocol (dialling the
// peer first when no connection exists), and in server mode inbound streams are
// answered. Runs on the swarm's strand.
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "net/kad.h"
#include "net/swarm.h"

namespace kelvo::net::kad {

// One request, from dialling to the answer.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{10};

class Service : public Transport, public std::enable_shared_from_this<Service> {
 public:
  using EventHandler = std::function<void(const Event&)>;
  static std::shared_ptr<Service> create(std::shared_ptr<Swarm> swarm, Config config);
  ~Service() override;
  void start();
  // Ends the service for good: its handlers are dropped, so nothing its owner gave it runs
  // again, though requests still under way finish later (they hold the service).
  void stop();
  Node& node() { return *node_; }
  // Node events, after the service has acted on mode changes (the stream handler follows
  // the mode; protocols_changed then runs so identify can push).
  void set_event_handler(EventHandler h) { handler_ = std::move(h); }
  void set_protocols_changed(std::function<void()> f) { protocols_changed_ = std::move(f); }
  // Runs queued node events; call after driving the node directly.
  void dispatch();

  void send(const Contact& to, Message request, std::function<void(util::Result<Message>)> done) override;

 private:
  explicit Service(std::shared_ptr<Swarm> swarm, Config config);
  void on_swarm_event(const SwarmEvent& e);
  Task<bool> connect(const Contact& to, std::chrono::steady_clock::time_point deadline);
  Task<util::Result<Message>> request(Contact to, Message m);
  Task<void> serve(std::shared_ptr<Stream> s);
  void follow_mode();
  Task<void> bootstrap_loop();

  std::shared_ptr<Swarm> swarm_;
  std::unique_ptr<Node> node_;
  EventHandler handler_;
  std::function<void()> protocols_changed_;
  bool serving_ = false;
  bool stopped_ = false;
  std::shared_ptr<asio::steady_timer> bootstrap_timer_;
  std::map<PeerId, std::vector<std::shared_ptr<asio::steady_timer>>> waiting_;
};

}  // namespace kelvo::net::kad
