/*
 * Connects the I/O-free DHT node to a swarm. Each Transport::send spawns a coroutine that dials if
 * needed, opens a stream, writes one frame, reads one answer under a single deadline, then hands
 * the result back to the node and dispatches the events it queued. In server mode an inbound
 * stream handler answers requests through the node. Mode-change events add or remove that handler,
 * and a timer bootstraps the node every interval. The service must be created through create and
 * then started, because start, send and serve all depend on shared_from_this.
 */
#include "net/kad_service.h"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "net/fault.h"
#include "net/gossipsub_framing.h"

namespace kelvo::net::kad {

std::shared_ptr<Service> Service::create(std::shared_ptr<Swarm> swarm, Config config) {
  // The constructor is private so every Service is owned by a shared_ptr, which shared_from_this
  // requires.
  return std::shared_ptr<Service>(new Service(std::move(swarm), std::move(config)));
}

Service::Service(std::shared_ptr<Swarm> swarm, Config config) : swarm_(std::move(swarm)) {
  auto local = swarm_->local_peer_id();
  // The node keeps a reference to this service as its Transport; node_ is a member, so the node
  // never outlives the service.
  node_ = std::make_unique<Node>(local, std::move(config), *this);
}

Service::~Service() {
  // Cancelling makes the pending wait in bootstrap_loop complete with an error, so the loop
  // returns.
  if (bootstrap_timer_) bootstrap_timer_->cancel();
}

void Service::start() {
  // Only a weak pointer is captured, so the swarm's listener does not keep the service alive.
  std::weak_ptr<Service> weak = shared_from_this();
  swarm_->add_event_listener([weak](const SwarmEvent& e) {
    if (auto self = weak.lock()) self->on_swarm_event(e);
  });
  // Picks up a mode the node already holds, such as one forced through node() before start.
  follow_mode();
  bootstrap_timer_ = std::make_shared<asio::steady_timer>(swarm_->executor());
  asio::co_spawn(swarm_->executor(), bootstrap_loop(),
                 FaultReporter(swarm_->fault_log(), [] { return std::string("DHT bootstrap timer"); }));
}

void Service::stop() {
  // Checked by dispatch, follow_mode, the bootstrap loop and each request's completion, so nothing
  // runs the owner's handlers after this.
  stopped_ = true;
  handler_ = {};
  protocols_changed_ = {};
  if (bootstrap_timer_) bootstrap_timer_->cancel();
  // A connect coroutine woken by this cancel finds no connection and returns false.
  for (auto& [_, timers] : waiting_)
    for (auto& t : timers) t->cancel();
  waiting_.clear();
  if (serving_) swarm_->remove_stream_handler(node_->config().protocol);
  serving_ = false;
}

// A bootstrap that cannot start (an empty table) waits for the next tick.
Task<void> Service::bootstrap_loop() {
  std::weak_ptr<Service> weak = shared_from_this();
  // Copies the timer pointer so the timer outlives the service while a wait is pending; the
  // service itself is relocked on each tick.
  const auto timer = bootstrap_timer_;
  const auto interval = node_->config().bootstrap_interval;
  for (;;) {
    timer->expires_after(interval);
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    // ec is set when stop or the destructor cancelled the timer.
    if (!self || ec || self->stopped_) co_return;
    (void)self->node_->bootstrap();
    self->dispatch();
  }
}

void Service::follow_mode() {
  if (stopped_) return;
  bool server = node_->mode() == Mode::Server;
  // Acts only on a real switch, so the handler is set or removed and protocols_changed_ runs once
  // per change.
  if (server == serving_) return;
  serving_ = server;
  const auto& protocol = node_->config().protocol;
  if (server) {
    std::weak_ptr<Service> weak = shared_from_this();
    swarm_->set_stream_handler(protocol, [weak](std::shared_ptr<Stream> s) -> Task<void> {
      // A stream arriving after the service is gone is dropped without an answer.
      if (auto self = weak.lock()) co_await self->serve(std::move(s));
    });
  } else {
    swarm_->remove_stream_handler(protocol);
  }
  if (protocols_changed_) protocols_changed_();
}

void Service::dispatch() {
  // Events are taken even after stop so the node's queue does not keep growing.
  auto events = node_->take_events();
  if (stopped_) return;  // whoever listened may be gone
  for (auto& e : events) {
    // follow_mode runs before the handler, so the handler already sees the stream handler matching
    // the new mode.
    if (std::holds_alternative<ModeChangedEvent>(e)) follow_mode();
    if (handler_) handler_(e);
  }
}

void Service::on_swarm_event(const SwarmEvent& e) {
  const PeerId* peer = nullptr;
  // Both a new connection and a failed outgoing dial to a known peer end a wait in connect.
  if (const auto* up = std::get_if<ConnectionEstablished>(&e)) peer = &up->peer;
  if (const auto* err = std::get_if<OutgoingConnectionError>(&e); err && err->peer) peer = &*err->peer;
  if (const auto* c = std::get_if<ExternalAddrConfirmed>(&e)) {
    node_->add_external_address(c->address);
    dispatch();
  }
  if (const auto* x = std::get_if<ExternalAddrExpired>(&e)) {
    node_->remove_external_address(x->address);
    dispatch();
  }
  if (!peer) return;
  if (auto it = waiting_.find(*peer); it != waiting_.end()) {
    // Cancelling completes each timer's wait with an error, which connect reads as "woken by an
    // event".
    for (auto& t : it->second) t->cancel();
    waiting_.erase(it);
  }
}

Task<bool> Service::connect(const Contact& to, std::chrono::steady_clock::time_point deadline) {
  if (swarm_->is_connected(to.id)) co_return true;
  bool started = false;
  for (const auto& a : to.addrs)
    if (swarm_->dial(a.without_p2p().with_p2p(to.id))) {
      started = true;
      break;
    }
  if (!started) co_return false;
  while (!swarm_->is_connected(to.id)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    // Expires at the deadline; it is registered in waiting_ so a connection event for this peer
    // can wake it sooner.
    auto timer = std::make_shared<asio::steady_timer>(swarm_->executor(), deadline);
    waiting_[to.id].push_back(timer);
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return swarm_->is_connected(to.id);  // the deadline passed
    // Woken by a connection event for this peer: established, or the dial failed.
    if (!swarm_->is_connected(to.id)) co_return false;
  }
  co_return true;
}

Task<util::Result<Message>> Service::request(Contact to, Message m) {
  // Holds the service across every suspension below.
  auto self = shared_from_this();
  // One deadline covers the dial, the stream opening, the write and the read.
  auto deadline = std::chrono::steady_clock::now() + REQUEST_TIMEOUT;
  if (!co_await connect(to, deadline)) co_return util::fail("could not reach " + to.id.to_base58());
  std::vector<std::string> protocol{node_->config().protocol};
  auto s = co_await swarm_->open_stream(to.id, std::move(protocol));
  if (!s) co_return util::fail(s.error());
  auto stream = *s;
  asio::steady_timer guard(swarm_->executor(), deadline);
  // If the deadline passes first, closing the stream makes the pending write or read fail.
  guard.async_wait([stream](std::error_code ec) {
    if (!ec) stream->close();
  });
  if (auto w = co_await write_frame(*stream, encode(m)); !w) co_return util::fail(w.error());
  FrameReader reader(*stream, MAX_MESSAGE_BYTES);
  auto frame = co_await reader.next();
  guard.cancel();
  (void)co_await stream->close_write();
  stream->close();
  if (!frame) co_return util::fail(frame.error());
  // A frame result without a frame means the stream ended cleanly before any answer.
  if (!*frame) co_return util::fail("the peer closed the stream without an answer");
  co_return decode(**frame);
}

void Service::send(const Contact& to, Message request_message, std::function<void(util::Result<Message>)> done) {
  auto self = shared_from_this();
  // The lookup that asked is told once, also when the request ended by an exception.
  auto answer = std::make_shared<std::function<void(util::Result<Message>)>>(std::move(done));
  std::weak_ptr<Service> weak = self;
  asio::co_spawn(
      swarm_->executor(),
      [self, to, request_message = std::move(request_message), answer]() mutable -> Task<void> {
        auto r = co_await self->request(to, std::move(request_message));
        // A stopped service's lookups end unanswered: what asked may be gone.
        if (self->stopped_) co_return;
        if (auto f = std::exchange(*answer, {})) f(std::move(r));
        // done usually drives the node further, so the events it queued are dispatched right
        // after.
        self->dispatch();
      },
      FaultReporter(swarm_->fault_log(), [peer = to.id] { return "Kademlia request to " + peer.to_base58(); },
                    [weak, answer] {
                      auto self = weak.lock();
                      if (!self || self->stopped_) return;
                      // Reached when the request coroutine ended by an exception; the lookup still
                      // gets an error.
                      if (auto f = std::exchange(*answer, {})) f(util::fail("the request failed with an internal error"));
                      self->dispatch();
                    }));
}

Task<void> Service::serve(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  FrameReader reader(*s, MAX_MESSAGE_BYTES);
  // A peer may send several requests on one stream, one after the other.
  for (;;) {
    auto frame = co_await reader.next();
    // Ends on a read error or once the peer closes its side.
    if (!frame || !*frame) break;
    auto req = decode(**frame);
    // A request that fails to decode ends the stream without an answer.
    if (!req) break;
    auto answer = node_->handle_request(s->peer(), *req);
    // Runs whatever events handling the request queued.
    dispatch();
    // No answer (client mode or an unserved kind) ends the stream.
    if (!answer) break;
    if (!co_await write_frame(*s, encode(*answer))) break;
  }
  // Half-closes so the peer reads end of stream; if that fails, the stream is closed outright.
  if (!co_await s->close_write()) s->close();
}

}  // namespace kelvo::net::kad
