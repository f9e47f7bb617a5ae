/*
 * Bridges the application and the node. ResponseRouter keeps one queue per request id under a
 * mutex. The node delivers into that queue and marks when the query was queued and sent, while the
 * ResponseWaiter from expect() drains it, reads those times and erases the entry when it goes
 * away. NodeRunner stops the node's thread once and remembers the result. make_p2p_channels builds
 * every channel pair, splits the ends between the handle and the node, and makes the node's
 * publish receivers ring its bell.
 */
#include "p2p/handle.h"

#include "p2p/signing.h"
#include "util/text.h"

namespace kelvo::p2p {

bool ResponseRouter::deliver(SwarmQueryResponse response) {
  std::shared_ptr<util::Doorbell> arrived;
  {
    std::lock_guard lock(mutex_);
    const auto it = queues_.find(response.request_id);
    // A response is dropped and reported as false when nobody awaits its request id (never
    // registered, or its waiter already released) or when that queue is full.
    if (it == queues_.end() || it->second.responses.size() >= MAX_QUEUED_PER_REQUEST) return false;
    it->second.responses.push_back(std::move(response));
    arrived = it->second.arrived;
  }
  // The bell rings after the lock is let go, through a copied pointer that keeps the bell alive
  // even if the waiter releases its entry meanwhile.
  arrived->ring();
  return true;
}

void ResponseRouter::mark_queued(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  if (auto it = queues_.find(request_id); it != queues_.end()) it->second.queued = true;
}

void ResponseRouter::mark_sent(const std::string& request_id, Time when) {
  std::lock_guard lock(mutex_);
  // Only the first send is recorded, so a later mark does not push the answer window back.
  if (auto it = queues_.find(request_id); it != queues_.end() && !it->second.sent) it->second.sent = when;
}

std::optional<ResponseWaiter> ResponseRouter::expect(const std::string& request_id) {
  if (request_id.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto [it, added] = queues_.try_emplace(request_id);
  // A second claim on an id that is already awaited gets nothing, so only one asker takes its
  // responses.
  if (!added) return std::nullopt;
  // shared_from_this needs the router to be owned by a shared_ptr, as make_p2p_channels makes it;
  // the waiter's copy keeps the router alive.
  return ResponseWaiter(shared_from_this(), request_id, it->second.arrived);
}

std::size_t ResponseRouter::waiting_requests() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

ResponseWaiter& ResponseWaiter::operator=(ResponseWaiter&& o) noexcept {
  if (this != &o) {
    // The target first gives up its own claim, erasing its queue, before it takes the other's; the
    // moved-from waiter has a null router and releases nothing.
    release();
    router_ = std::move(o.router_);
    request_id_ = std::move(o.request_id_);
    arrived_ = std::move(o.arrived_);
  }
  return *this;
}

ResponseWaiter::~ResponseWaiter() { release(); }

void ResponseWaiter::release() {
  if (!router_) return;
  std::lock_guard lock(router_->mutex_);
  // Once the entry is erased, deliver drops any later response to this id.
  router_->queues_.erase(request_id_);
  router_.reset();
}

std::optional<SwarmQueryResponse> ResponseWaiter::try_recv() {
  if (!router_) return std::nullopt;
  std::lock_guard lock(router_->mutex_);
  const auto it = router_->queues_.find(request_id_);
  if (it == router_->queues_.end() || it->second.responses.empty()) return std::nullopt;
  SwarmQueryResponse r = std::move(it->second.responses.front());
  it->second.responses.pop_front();
  return r;
}

std::optional<ResponseRouter::Time> ResponseWaiter::sent_at() const {
  if (!router_) return std::nullopt;
  std::lock_guard lock(router_->mutex_);
  const auto it = router_->queues_.find(request_id_);
  return it == router_->queues_.end() ? std::nullopt : it->second.sent;
}

bool ResponseWaiter::window_open(ResponseRouter::Time asked, std::chrono::milliseconds window,
                                 ResponseRouter::Time now) const {
  if (!router_) return false;
  bool queued = false;
  std::optional<ResponseRouter::Time> sent;
  {
    std::lock_guard lock(router_->mutex_);
    const auto it = router_->queues_.find(request_id_);
    if (it == router_->queues_.end()) return false;
    queued = it->second.queued;
    sent = it->second.sent;
  }
  // With a 5000 ms window and the query asked at t: sent at t+2s, it stays open until t+7s; still
  // queued, until t+15s; neither, until t+5s.
  if (sent) return now < *sent + window;
  if (queued) return now < asked + ResponseRouter::MAX_SEND_WAIT + window;
  return now < asked + window;
}

NodeRunner::NodeRunner(std::shared_ptr<std::atomic<bool>> stop_requested, std::shared_ptr<NodeBell> bell,
                       std::thread thread, std::future<void> finished)
    : stop_requested_(std::move(stop_requested)),
      bell_(std::move(bell)),
      thread_(std::move(thread)),
      finished_(std::move(finished)) {}

NodeRunner::~NodeRunner() { stop(); }

bool NodeRunner::stop(std::chrono::milliseconds bound) {
  std::lock_guard lock(mutex_);
  // A later call, even with another bound, returns the first outcome; the mutex makes concurrent
  // callers wait for it.
  if (outcome_) return *outcome_;
  stop_requested_->store(true);
  if (bell_) bell_->ring();
  // A future without a shared state counts as ended.
  const bool ended = !finished_.valid() || finished_.wait_for(bound) == std::future_status::ready;
  if (thread_.joinable()) {
    // A thread that did not end in time is let go; the process may still exit.
    if (ended)
      thread_.join();
    else
      thread_.detach();
  }
  outcome_ = ended;
  return ended;
}

void P2pHandle::send_query(SwarmQueryRequest request) const {
  // The trimmed length is checked, but the request is sent untrimmed.
  if (util::trim_white_space(request.question).size() < MIN_QUESTION_BYTES) return;
  query_tx.send(std::move(request));
}

void P2pHandle::publish_inference(SwarmInferenceMessage record) const {
  if (record.is_truncated) return;
  if (util::trim_white_space(record.content).size() < MIN_CONTENT_BYTES) return;
  if (util::trim_white_space(record.question).size() < MIN_QUESTION_BYTES) return;
  inference_tx.send(std::move(record));
}

std::optional<ResponseWaiter> P2pHandle::expect_responses(const std::string& request_id) const {
  return responses->expect(request_id);
}

std::pair<P2pHandle, P2pNodeEnds> make_p2p_channels() {
  auto status = std::make_shared<SharedStatus>();
  auto router = std::make_shared<ResponseRouter>();
  auto [received_inf_tx, received_inf_rx] = util::channel<SwarmInferenceMessage>();
  auto [received_tomb_tx, received_tomb_rx] = util::channel<SwarmTombstoneMessage>();
  auto [pub_inf_tx, pub_inf_rx] = util::channel<SwarmInferenceMessage>();
  auto [pub_tomb_tx, pub_tomb_rx] = util::channel<SwarmTombstoneMessage>();
  auto [query_tx, query_rx] = util::channel<SwarmQueryRequest>();
  auto [pub_resp_tx, pub_resp_rx] = util::channel<SwarmQueryResponse>();

  P2pHandle handle;
  handle.inference_tx = std::move(pub_inf_tx);
  handle.tombstone_tx = std::move(pub_tomb_tx);
  handle.query_tx = std::move(query_tx);
  handle.response_tx = std::move(pub_resp_tx);
  handle.inference_loop_tx = received_inf_tx;
  handle.inference_rx = std::move(received_inf_rx);
  handle.tombstone_rx = std::move(received_tomb_rx);
  handle.responses = router;
  handle.status = status;

  P2pNodeEnds ends;
  ends.publish_inferences = std::move(pub_inf_rx);
  ends.publish_tombstones = std::move(pub_tomb_rx);
  ends.publish_queries = std::move(query_rx);
  ends.publish_responses = std::move(pub_resp_rx);
  ends.received_inferences = std::move(received_inf_tx);
  ends.received_tombstones = std::move(received_tomb_tx);
  ends.received_responses = std::move(router);
  ends.status = std::move(status);
  // A send wakes the node's loop, which otherwise sleeps until its next timer.
  auto ring = [bell = ends.bell] { bell->ring(); };
  ends.publish_inferences.on_send(ring);
  ends.publish_tombstones.on_send(ring);
  ends.publish_queries.on_send(ring);
  ends.publish_responses.on_send(ring);
  return {std::move(handle), std::move(ends)};
}

std::string local_peer_id(const P2pHandle& handle) {
  if (!handle.status) return {};
  const auto s = handle.status->read();
  return s ? s->peer_id : std::string();
}

}  // namespace kelvo::p2p
