#pragma once
// The application's only connection to a swarm node: unbounded channels carrying the
// four records each way, query responses routed to whoever asked, and the node's status.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/records.h"
#include "util/channel.h"
#include "util/doorbell.h"

namespace kelvo::p2p {

// What the node tells the application about itself; only the node writes it.
struct P2pStatus {
  std::string peer_id;  // empty until the identity is loaded
  std::vector<std::string> listen_addrs;
  std::vector<std::string> external_addrs;
  std::size_t peers = 0;
  bool operator==(const P2pStatus&) const = default;
};

// P2pStatus behind one read/write lock. A writer that fails half-way leaves the lock
// marked broken, and readers then treat the status as unavailable.
class SharedStatus {
 public:
  std::optional<P2pStatus> read() const {
    std::shared_lock lock(mutex_);
    if (broken_) return std::nullopt;
    return status_;
  }
  bool broken() const {
    std::shared_lock lock(mutex_);
    return broken_;
  }
  template <class Update>
  void write(Update&& update) {
    std::unique_lock lock(mutex_);
    try {
      update(status_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  P2pStatus status_;
  bool broken_ = false;
};

class ResponseWaiter;

// Received query responses, handed only to the asker that registered their request id;
// a response nobody waits for is dropped, so concurrent askers never take each other's
// answers and nothing piles up.
class ResponseRouter : public std::enable_shared_from_this<ResponseRouter> {
 public:
  // Responses held for one request before further ones are dropped; an asker drains
  // its queue while it waits, so only a flood reaches this.
  static constexpr std::size_t MAX_QUEUED_PER_REQUEST = 64;

  using Time = std::chrono::steady_clock::time_point;
  // Node side: false when the response was dropped.
  bool deliver(SwarmQueryResponse response);
  // A query held in the node's send queue waits at most this long for its turn.
  static constexpr std::chrono::milliseconds MAX_SEND_WAIT{10'000};
  // Node side: the query of this request id waits in the send queue.
  void mark_queued(const std::string& request_id);
  // Node side: the query of this request id has left the node now.
  void mark_sent(const std::string& request_id, Time when = std::chrono::steady_clock::now());
  // Application side: none for an empty id or one that is already awaited.
  std::optional<ResponseWaiter> expect(const std::string& request_id);
  std::size_t waiting_requests() const;

 private:
  friend class ResponseWaiter;
  struct Awaited {
    std::deque<SwarmQueryResponse> responses;
    bool queued = false;
    std::optional<Time> sent;
    std::shared_ptr<util::Doorbell> arrived = std::make_shared<util::Doorbell>();
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Awaited> queues_;
};

// One asker's claim on the responses to its request id, released when it goes away.
class ResponseWaiter {
 public:
  ResponseWaiter(ResponseWaiter&& o) noexcept = default;
  ResponseWaiter& operator=(ResponseWaiter&& o) noexcept;
  ResponseWaiter(const ResponseWaiter&) = delete;
  ResponseWaiter& operator=(const ResponseWaiter&) = delete;
  ~ResponseWaiter();
  std::optional<SwarmQueryResponse> try_recv();
  // Rung by every response delivered to this asker, so it can wait instead of polling.
  util::Doorbell& arrivals() const { return *arrived_; }
  const std::string& request_id() const { return request_id_; }
  // When the query left the node; none while it waits to be sent.
  std::optional<ResponseRouter::Time> sent_at() const;
  // Whether answers may still come at now: the window counts from when the query left
  // the node; while the node still holds it, the asker waits (at most MAX_SEND_WAIT
  // more); a query no node took counts from when it was asked.
  bool window_open(ResponseRouter::Time asked, std::chrono::milliseconds window,
                   ResponseRouter::Time now = std::chrono::steady_clock::now()) const;

 private:
  friend class ResponseRouter;
  ResponseWaiter(std::shared_ptr<ResponseRouter> router, std::string id, std::shared_ptr<util::Doorbell> arrived)
      : router_(std::move(router)), request_id_(std::move(id)), arrived_(std::move(arrived)) {}
  void release();
  std::shared_ptr<ResponseRouter> router_;
  std::string request_id_;
  std::shared_ptr<util::Doorbell> arrived_;
};

// Wakes a node's loop from any thread: the application's sends and a stop ring it, so
// the loop sleeps while nothing is asked of it. The node says what a ring does while it
// runs and clears that before it ends; a ring meanwhile does nothing.
class NodeBell {
 public:
  void ring() const {
    std::lock_guard lock(mutex_);
    if (on_ring_) on_ring_();
  }
  void answer_with(std::function<void()> on_ring) {
    std::lock_guard lock(mutex_);
    on_ring_ = std::move(on_ring);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> on_ring_;
};

// How long stopping a node may take before its thread is let go unfinished.
inline constexpr std::chrono::milliseconds NODE_STOP_BOUND{2000};

// The node's thread, owned by its handles: the last copy of a handle to go stops it.
class NodeRunner {
 public:
  NodeRunner(std::shared_ptr<std::atomic<bool>> stop_requested, std::shared_ptr<NodeBell> bell, std::thread thread,
             std::future<void> finished);
  ~NodeRunner();
  NodeRunner(const NodeRunner&) = delete;
  NodeRunner& operator=(const NodeRunner&) = delete;
  // Asks the loop to end (it then deletes its port mappings and closes its connections)
  // and waits for the thread at most bound; true when it ended in time. Idempotent.
  bool stop(std::chrono::milliseconds bound = NODE_STOP_BOUND);

 private:
  std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> stop_requested_;
  std::shared_ptr<NodeBell> bell_;
  std::thread thread_;
  std::future<void> finished_;
  std::optional<bool> outcome_;
};

// The application's side, owned by the front end that started the node.
struct P2pHandle {
  util::Sender<SwarmInferenceMessage> inference_tx;  // own answers to sign and publish
  util::Sender<SwarmTombstoneMessage> tombstone_tx;  // retractions to sign and publish
  util::Sender<SwarmQueryRequest> query_tx;          // queries to sign and publish
  util::Sender<SwarmQueryResponse> response_tx;      // responses to sign and publish
  // Never sends: keeps inference_rx from reporting closed while the handle lives.
  util::Sender<SwarmInferenceMessage> inference_loop_tx;
  util::Receiver<SwarmInferenceMessage> inference_rx;  // peers' checked inferences
  util::Receiver<SwarmTombstoneMessage> tombstone_rx;  // peers' checked retractions
  std::shared_ptr<ResponseRouter> responses;           // peers' checked responses, by request id
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<NodeRunner> runner;                  // none for channels without a node

  // Stops the node (see NodeRunner::stop); without a node, true at once.
  bool stop() const { return runner ? runner->stop() : true; }
  // Sent only when the trimmed question has at least 3 bytes; otherwise, or when the
  // node is gone, dropped. The node signs it.
  void send_query(SwarmQueryRequest request) const;
  // Sent only when not truncated, the trimmed content has at least 10 bytes and the
  // trimmed question at least 3; the node adds the proof of work and the signature.
  void publish_inference(SwarmInferenceMessage record) const;
  // Register before send_query, so no response can arrive unclaimed.
  std::optional<ResponseWaiter> expect_responses(const std::string& request_id) const;
};

// The node's side: what it publishes, where it hands received records, its status.
struct P2pNodeEnds {
  util::Receiver<SwarmInferenceMessage> publish_inferences;
  util::Receiver<SwarmTombstoneMessage> publish_tombstones;
  util::Receiver<SwarmQueryRequest> publish_queries;
  util::Receiver<SwarmQueryResponse> publish_responses;
  util::Sender<SwarmInferenceMessage> received_inferences;
  util::Sender<SwarmTombstoneMessage> received_tombstones;
  std::shared_ptr<ResponseRouter> received_responses;
  std::shared_ptr<SharedStatus> status;
  // Raised by the handle's stop, which then rings the bell; the loop looks at it on
  // every drain.
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  // Rung by every record the application hands to the four publish channels.
  std::shared_ptr<NodeBell> bell = std::make_shared<NodeBell>();
};

// A fresh status and channel set: the handle for the application, the ends for a node.
std::pair<P2pHandle, P2pNodeEnds> make_p2p_channels();

// The node's peer id in base58; empty before the identity is loaded or when the
// status lock is broken.
std::string local_peer_id(const P2pHandle& handle);

}  // namespace kelvo::p2p
