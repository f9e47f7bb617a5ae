#pragma once
// gossipsub on a swarm: one outbound meshsub stream per peer carries what the router
// queues for it, every inbound meshsub stream feeds the router, and a timer beats the
// heartbeat. Everything runs on the swarm's strand.
#include <asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>

#include "net/gossipsub.h"
#include "net/swarm.h"

namespace kelvo::net::gossipsub {

// A frame over the transmit size is dropped and its stream read on, up to this length;
// a longer one resets the stream (the peer may open another).
inline constexpr std::size_t MAX_SKIPPED_FRAME_BYTES = 4 * 1024 * 1024;

class Service : public std::enable_shared_from_this<Service> {
 public:
  using EventHandler = std::function<void(const Event&)>;
  // Signing and signature checks run on the service's own threads, named
  // verify_thread_name (at most 15 bytes).
  static std::shared_ptr<Service> create(std::shared_ptr<Swarm> swarm, const Keypair& key, Config config,
                                         std::uint64_t first_seqno, std::string verify_thread_name);
  ~Service();
  // Registers the stream handlers and the connection listener and starts the heartbeat.
  void start();
  void stop();

  PublishOutcome publish(const std::string& topic, std::span<const std::uint8_t> data);
  bool subscribe(const std::string& topic);
  bool unsubscribe(const std::string& topic);
  void set_event_handler(EventHandler h) { handler_ = std::move(h); }
  Router& router() { return router_; }
  // The connection our stream to the peer runs on, while one is open.
  std::optional<ConnectionId> stream_connection(const PeerId& peer) const;

 private:
  struct Link {
    std::shared_ptr<Stream> out;
    std::shared_ptr<Signal> wake;
    bool opening = false;
    ConnectionId connection = 0;  // the one out runs on
  };
  Service(std::shared_ptr<Swarm> swarm, const Keypair& key, Config config, std::uint64_t first_seqno,
          std::string verify_thread_name);
  asio::io_context& verify_pool();
  void spawn_open_outbound(const PeerId& peer);
  void on_swarm_event(const SwarmEvent& e);
  void ensure_peer(const PeerId& peer, Version v);
  struct Batch;
  struct Pipeline;
  Task<void> inbound(std::shared_ptr<Stream> s);
  Task<void> take_batches(PeerId peer, Version v, std::shared_ptr<Pipeline> pipe);
  // Checks the batch's signatures, here or on the verification threads; sets ready (at
  // once, or later on the strand, notifying done).
  void check_signatures(const std::shared_ptr<Batch>& batch, const std::shared_ptr<Signal>& done, bool here);
  Task<void> open_outbound(PeerId peer);
  Task<void> writer(PeerId peer, std::shared_ptr<Stream> s);
  Task<void> heartbeat_loop();
  void dispatch();

  std::shared_ptr<Swarm> swarm_;
  Router router_;
  EventHandler handler_;
  std::map<PeerId, Link> links_;
  std::map<PeerId, bool> dialed_;  // whether we dialled the peer's first connection
  std::unique_ptr<asio::steady_timer> heartbeat_;
  bool stopped_ = false;
  std::string verify_thread_name_;
  std::unique_ptr<Runtime> verify_pool_;  // declared last: its threads stop first
};

}  // namespace kelvo::net::gossipsub
