/*
 * Runs the identify protocol over a Swarm: it answers requests with our signed message, takes
 * pushed messages, asks each newly connected peer once and pushes to every connected peer on a
 * timer. start() must follow create(), since it and the coroutines use shared_from_this(). Swarm
 * handlers and the push loop hold only weak pointers, while each running coroutine keeps the
 * service alive. infos_ holds accepted info per connected peer and is dropped when the last
 * connection closes. cache_ keeps listen addresses beyond that in a bounded most-recent-first
 * list. remote_ maps each connection to its remote address for the observed field, and asking_
 * keeps a peer from being asked twice at once.
 */
#include "net/identify_service.h"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "net/gossipsub_framing.h"

namespace kelvo::net::identify {

// Built inside a shared_ptr, which start() and the coroutines need for shared_from_this().
std::shared_ptr<Service> Service::create(std::shared_ptr<Swarm> swarm, const Keypair& key, ServiceConfig config) {
  return std::shared_ptr<Service>(new Service(std::move(swarm), key, std::move(config)));
}

Service::Service(std::shared_ptr<Swarm> swarm, const Keypair& key, ServiceConfig config)
    : swarm_(std::move(swarm)), key_(key), config_(std::move(config)) {}

void Service::start() {
  std::weak_ptr<Service> weak = shared_from_this();
  // The handlers capture a weak pointer, so the swarm does not keep the service alive; a stream
  // arriving after the service is gone is not answered.
  swarm_->set_stream_handler(std::string(PROTOCOL_ID), [weak](std::shared_ptr<Stream> s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->answer(std::move(s));
  });
  swarm_->set_stream_handler(std::string(PUSH_PROTOCOL_ID), [weak](std::shared_ptr<Stream> s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->receive_push(std::move(s));
  });
  swarm_->add_event_listener([weak](const SwarmEvent& e) {
    if (auto self = weak.lock()) self->on_swarm_event(e);
  });
  push_timer_ = std::make_unique<asio::steady_timer>(swarm_->executor());
  // Faults thrown by the loop go to the swarm's fault log under this label.
  asio::co_spawn(swarm_->executor(), push_loop(),
                 FaultReporter(swarm_->fault_log(), [] { return std::string("identify push timer"); }));
}

void Service::stop() {
  stopped_ = true;
  // Cancelling makes the pending wait finish with an error, which ends push_loop.
  if (push_timer_) push_timer_->cancel();
}

// Holds the service strongly only between waits, so the service can be destroyed while the timer
// runs. The first push comes one interval after start, not at once.
Task<void> Service::push_loop() {
  std::weak_ptr<Service> weak = shared_from_this();
  asio::steady_timer* timer = push_timer_.get();
  for (;;) {
    {
      auto self = weak.lock();
      if (!self || self->stopped_) co_return;
      timer->expires_after(config_.push_interval);
    }
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    // A cancelled wait sets ec, which ends the loop.
    if (!self || self->stopped_ || ec) co_return;
    push();
  }
}

// Linear search over the bounded cache; an unknown peer gives an empty list.
std::vector<Multiaddr> Service::cached_listen_addrs(const PeerId& peer) const {
  for (const auto& [p, addrs] : cache_)
    if (p == peer) return addrs;
  return {};
}

void Service::remember(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  // Removing any old entry first keeps at most one entry per peer and moves the updated one to the
  // front; trimming from the back evicts the least recently updated peer.
  std::erase_if(cache_, [&](const auto& e) { return e.first == peer; });
  cache_.emplace_front(peer, addrs);
  while (cache_.size() > MAX_CACHED_PEERS) cache_.pop_back();
}

std::optional<Info> Service::info(const PeerId& peer) const {
  auto it = infos_.find(peer);
  if (it == infos_.end()) return std::nullopt;
  return it->second;
}

// Listen addresses come first, then external ones, with /p2p stripped and duplicates dropped: X
// and X/p2p/<id> end up as one X. observed is what we see as the remote address of the connection
// the message goes out on.
Message Service::ours(std::optional<ConnectionId> conn) const {
  std::vector<Multiaddr> addrs;
  auto add = [&](const Multiaddr& a) {
    auto bare = a.without_p2p();
    if (std::find(addrs.begin(), addrs.end(), bare) == addrs.end()) addrs.push_back(std::move(bare));
  };
  for (const auto& a : swarm_->listen_addresses()) add(a);
  for (const auto& a : swarm_->external_addresses()) add(a);
  std::optional<Multiaddr> observed;
  if (conn)
    if (auto it = remote_.find(*conn); it != remote_.end()) observed = it->second;
  // With no protocols callback set, the message lists no protocols.
  std::vector<std::string> protocols = protocols_ ? protocols_() : std::vector<std::string>{};
  return make_message(key_, config_.protocol_version, config_.agent_version, addrs, protocols, observed);
}

void Service::on_swarm_event(const SwarmEvent& e) {
  if (const auto* up = std::get_if<ConnectionEstablished>(&e)) {
    remote_[up->connection] = up->remote_address;
    // One identify per peer is enough; a later connection asks only when no answer came.
    if (!infos_.count(up->peer) && asking_.insert(up->peer).second) {
      // The insert into asking_ keeps a second connection from starting a parallel ask. ask()
      // clears it when it ends, and the completion handler clears it when ask throws.
      std::weak_ptr<Service> weak = shared_from_this();
      asio::co_spawn(swarm_->executor(), ask(up->peer),
                     FaultReporter(swarm_->fault_log(), [p = up->peer] { return "identify of " + p.to_base58(); },
                                   [weak, p = up->peer] {
                                     if (auto self = weak.lock()) self->asking_.erase(p);
                                   }));
    }
  } else if (const auto* down = std::get_if<ConnectionClosed>(&e)) {
    remote_.erase(down->connection);
    // Only the last closing connection drops the info; cache_ keeps the addresses.
    if (down->num_established == 0) infos_.erase(down->peer);
  }
}

void Service::take(const PeerId& peer, const Message& m) {
  auto prev = infos_.find(peer);
  // accept() checks the message against the previous info; when it refuses, nothing changes and no
  // listener runs.
  auto info = accept(m, peer, prev == infos_.end() ? nullptr : &prev->second);
  if (!info) return;
  infos_[peer] = *info;
  remember(peer, info->listen_addrs);
  // Listeners run after the info is stored, so one that throws leaves the state updated; the
  // exception leaves through the calling coroutine.
  for (const auto& l : on_received_) l(peer, *info);
}

Task<void> Service::answer(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  auto m = encode(ours(s->connection()));
  // A reset right after the message could overtake it; a clean end lets it arrive.
  if (!co_await write_frame(*s, m) || !co_await s->close_write()) s->close();
}

// Takes at most one frame of up to MAX_MESSAGE_BYTES and closes the stream before decoding; a
// failed read or a missing frame changes nothing.
Task<void> Service::receive_push(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  FrameReader reader(*s, MAX_MESSAGE_BYTES);
  auto frame = co_await reader.next();
  s->close();
  if (!frame || !*frame) co_return;
  auto m = decode(**frame);
  if (m) take(s->peer(), *m);
}

// Stops at the first attempt that got an answer, after MAX_ASK_ATTEMPTS, or once the peer has no
// connection left.
Task<void> Service::ask(PeerId peer) {
  auto self = shared_from_this();
  // A connection that closes under the ask (two peers dialling each other keep one of
  // the two) takes the answer with it: ask again on the one that stays.
  for (std::size_t attempt = 0; attempt < MAX_ASK_ATTEMPTS && swarm_->is_connected(peer); ++attempt) {
    if (co_await ask_once(peer)) break;
  }
  asking_.erase(peer);
}

// Returns false only when no answer came (no stream, failed read or no frame), which is what lets
// ask() try again.
Task<bool> Service::ask_once(const PeerId& peer) {
  std::vector<std::string> protocol{std::string(PROTOCOL_ID)};
  auto s = co_await swarm_->open_stream(peer, std::move(protocol));
  if (!s) co_return false;
  (*s)->ignore_for_keep_alive();
  // The connection's address is read before the read is awaited, so it is known even if the
  // connection closes during the read.
  auto via = swarm_->remote_address((*s)->connection());
  FrameReader reader(**s, MAX_MESSAGE_BYTES);
  auto frame = co_await reader.next();
  (*s)->close();
  if (!frame || !*frame) co_return false;
  auto m = decode(**frame);
  if (!m) co_return true;  // an answer we refuse is an answer: asking again changes nothing
  take(peer, *m);
  // Through a relay the peer sees the circuit, not an address we can be reached at.
  if (via && is_relayed(*via)) co_return true;
  // The peer's view of our address is passed on only as a candidate, and never when it is itself a
  // relay circuit.
  if (auto it = infos_.find(peer); it != infos_.end() && it->second.observed_addr &&
                                   !is_relayed(*it->second.observed_addr))
    swarm_->add_external_address_candidate(*it->second.observed_addr);
  co_return true;
}

void Service::push() {
  // Starts one independent push per connected peer; each failure is logged separately.
  for (const auto& p : swarm_->connected_peers())
    asio::co_spawn(swarm_->executor(), send_push(p),
                   FaultReporter(swarm_->fault_log(), [p] { return "identify push to " + p.to_base58(); }));
}

Task<void> Service::send_push(PeerId peer) {
  auto self = shared_from_this();
  std::vector<std::string> protocol{std::string(PUSH_PROTOCOL_ID)};
  auto s = co_await swarm_->open_stream(peer, std::move(protocol));
  if (!s) co_return;
  (*s)->ignore_for_keep_alive();
  // Same framing and clean close as answer(), with observed set from this stream's connection.
  auto m = encode(ours((*s)->connection()));
  if (!co_await write_frame(**s, m) || !co_await (*s)->close_write()) (*s)->close();
}

}  // namespace kelvo::net::identify
