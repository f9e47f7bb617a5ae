#include "net/gossipsub_service.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "net/gossipsub_framing.h"

namespace kelvo::net::gossipsub {

namespace {
// Frames taken from one stream's buffer before their messages are checked together.
constexpr std::size_t MAX_BATCH_FRAMES = 64;
// Batches of one stream being checked at once; reading waits beyond this.
constexpr std::size_t MAX_PENDING_BATCHES = 8;
// Signature checks are the costliest part of taking a message in; a batch of them runs
// on at most this many threads of the service's own pool.
constexpr std::size_t MAX_VERIFY_THREADS = 4;
// Tries at opening our stream to a peer while its connections close under them.
constexpr std::size_t MAX_OPEN_ATTEMPTS = 3;

}  // namespace

std::shared_ptr<Service> Service::create(std::shared_ptr<Swarm> swarm, const Keypair& key, Config config,
                                         std::uint64_t first_seqno, std::string verify_thread_name) {
  return std::shared_ptr<Service>(new Service(std::move(swarm), key, config, first_seqno, std::move(verify_thread_name)));
}

Service::Service(std::shared_ptr<Swarm> swarm, const Keypair& key, Config config, std::uint64_t first_seqno,
                 std::string verify_thread_name)
    : swarm_(std::move(swarm)),
      router_(key, config, [] { return SteadyClock::now(); }, first_seqno),
      verify_thread_name_(std::move(verify_thread_name)) {}

// The pool's threads are joined here; what they still had queued is dropped with it.
Service::~Service() = default;

// Started on first use, so a node that never signs or checks in bulk runs no extra threads.
asio::io_context& Service::verify_pool() {
  if (!verify_pool_)
    verify_pool_ = std::make_unique<Runtime>(
        std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, MAX_VERIFY_THREADS), verify_thread_name_);
  return verify_pool_->context();
}

struct Service::Batch {
  std::vector<Rpc> rpcs;
  std::vector<std::vector<util::Result<PeerId>>> checked;
  std::vector<std::pair<std::size_t, std::size_t>> jobs;  // (rpc, message) to check
  std::atomic<std::size_t> remaining{0};                  // chunks of jobs still running
  bool ready = false;                                     // set on the strand
};

struct Service::Pipeline {
  std::deque<std::shared_ptr<Batch>> queue;
  std::shared_ptr<Signal> work;   // a batch arrived or became ready
  std::shared_ptr<Signal> space;  // the queue shrank
  bool ended = false;
  bool failed = false;  // taking batches ended by an exception
};

void Service::start() {
  std::weak_ptr<Service> weak = shared_from_this();
  router_.set_wake([weak](const PeerId& peer) {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->links_.find(peer);
    if (it != self->links_.end() && it->second.wake) it->second.wake->notify();
  });
  // Own messages are signed on the verification threads; their places in the queues
  // are held meanwhile, so they still leave in publish order.
  auto strand = swarm_->executor();
  router_.set_signer([this, weak, strand](std::shared_ptr<SignJob> job) {
    asio::post(verify_pool(), [weak, strand, job] {
      job->sign();
      asio::post(strand, [weak, job] {
        if (auto self = weak.lock()) self->router_.finish_signing(job);
      });
    });
  });
  for (const auto& p : protocols())
    swarm_->set_stream_handler(p, [weak](std::shared_ptr<Stream> s) -> Task<void> {
      if (auto self = weak.lock()) co_await self->inbound(std::move(s));
    });
  swarm_->add_event_listener([weak](const SwarmEvent& e) {
    if (auto self = weak.lock()) self->on_swarm_event(e);
  });
  heartbeat_ = std::make_unique<asio::steady_timer>(swarm_->executor());
  // Without its heartbeat the router's state cannot be trusted: the service stops.
  asio::co_spawn(swarm_->executor(), heartbeat_loop(),
                 FaultReporter(swarm_->fault_log(), [] { return std::string("gossipsub heartbeat"); }, [weak] {
                   if (auto self = weak.lock()) self->stop();
                 }));
}

void Service::stop() {
  stopped_ = true;
  for (const auto& p : protocols()) swarm_->remove_stream_handler(p);
  if (heartbeat_) heartbeat_->cancel();
  for (auto& [_, l] : links_) {
    if (l.out) l.out->close();
    if (l.wake) l.wake->notify();
  }
  links_.clear();
}

PublishOutcome Service::publish(const std::string& topic, std::span<const std::uint8_t> data) {
  auto r = router_.publish(topic, data);
  dispatch();
  return r;
}

bool Service::subscribe(const std::string& topic) {
  bool r = router_.subscribe(topic);
  dispatch();
  return r;
}

bool Service::unsubscribe(const std::string& topic) {
  bool r = router_.unsubscribe(topic);
  dispatch();
  return r;
}

std::optional<ConnectionId> Service::stream_connection(const PeerId& peer) const {
  auto it = links_.find(peer);
  if (it == links_.end() || !it->second.out) return std::nullopt;
  return it->second.connection;
}

void Service::dispatch() {
  for (auto& e : router_.take_events())
    if (handler_) handler_(e);
}

void Service::on_swarm_event(const SwarmEvent& e) {
  if (stopped_) return;
  if (const auto* up = std::get_if<ConnectionEstablished>(&e)) {
    dialed_.try_emplace(up->peer, up->dialer);
    auto& link = links_[up->peer];
    if (!link.out && !link.opening) {
      link.opening = true;
      spawn_open_outbound(up->peer);
    } else if (link.out && !link.opening && !is_relayed(up->remote_address)) {
      // A direct connection beside the relayed one our stream runs on (a hole punch):
      // the stream moves to it, and the old one ends after what it carries, so the
      // relayed connection can close without taking frames with it.
      auto via = swarm_->remote_address(link.connection);
      if (via && is_relayed(*via)) {
        link.opening = true;
        spawn_open_outbound(up->peer);
      }
    }
  } else if (const auto* down = std::get_if<ConnectionClosed>(&e)) {
    if (down->num_established > 0) {
      // Our stream to the peer went down with this connection while another stays (two
      // peers that dialled each other, a relayed connection a direct one replaced). The
      // peer stays as it is: its subscriptions may already have come again over the
      // connection that stays. What our lost stream carried, our subscriptions and
      // grafts among it, goes again on a stream over that connection.
      auto it = links_.find(down->peer);
      if (it == links_.end() || !it->second.out || it->second.connection != down->connection) return;
      it->second.out->close();
      if (it->second.wake) it->second.wake->notify();
      it->second = Link{};
      router_.reannounce(down->peer);
      it->second.opening = true;
      spawn_open_outbound(down->peer);
      return;
    }
    router_.remove_peer(down->peer);
    dialed_.erase(down->peer);
    if (auto it = links_.find(down->peer); it != links_.end()) {
      if (it->second.out) it->second.out->close();
      if (it->second.wake) it->second.wake->notify();
      links_.erase(it);
    }
  }
}

void Service::ensure_peer(const PeerId& peer, Version v) {
  if (router_.has_peer(peer)) return;
  auto d = dialed_.find(peer);
  router_.add_peer(peer, v, d != dialed_.end() && d->second);
}

Task<void> Service::open_outbound(PeerId peer) {
  auto self = shared_from_this();
  auto s = co_await swarm_->open_stream(peer, protocols());
  // A connection that closed under the open leaves the peer's others to try.
  for (std::size_t attempt = 1; !s && attempt < MAX_OPEN_ATTEMPTS && !stopped_ && swarm_->is_connected(peer) &&
                                links_.count(peer);
       ++attempt)
    s = co_await swarm_->open_stream(peer, protocols());
  auto it = links_.find(peer);
  if (!s || it == links_.end() || stopped_) {
    if (s) (*s)->close();
    if (it != links_.end()) it->second.opening = false;
    co_return;
  }
  auto v = version_of((*s)->protocol());
  it->second.opening = false;
  // A stream this one replaces: its writer ends it once it has sent what it took.
  if (it->second.wake) it->second.wake->notify();
  it->second.out = *s;
  it->second.connection = (*s)->connection();
  it->second.wake = std::make_shared<Signal>(swarm_->executor());
  ensure_peer(peer, v.value_or(Version::V10));
  std::weak_ptr<Service> weak = self;
  std::weak_ptr<Stream> ws = *s;
  asio::co_spawn(swarm_->executor(), writer(peer, *s),
                 FaultReporter(swarm_->fault_log(), [peer] { return "gossipsub writer to " + peer.to_base58(); },
                               [weak, ws, peer] {
                                 auto self = weak.lock();
                                 auto st = ws.lock();
                                 if (st) st->close();
                                 if (!self) return;
                                 if (auto l = self->links_.find(peer); l != self->links_.end() && l->second.out == st)
                                   l->second.out.reset();
                               }));
}

void Service::spawn_open_outbound(const PeerId& peer) {
  std::weak_ptr<Service> weak = shared_from_this();
  asio::co_spawn(swarm_->executor(), open_outbound(peer),
                 FaultReporter(swarm_->fault_log(), [peer] { return "gossipsub stream to " + peer.to_base58(); },
                               [weak, peer] {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 if (auto l = self->links_.find(peer); l != self->links_.end()) l->second.opening = false;
                               }));
}

Task<void> Service::writer(PeerId peer, std::shared_ptr<Stream> s) {
  std::weak_ptr<Service> weak = shared_from_this();
  Bytes out;
  for (;;) {
    auto self = weak.lock();
    if (!self || stopped_) co_return;
    auto it = links_.find(peer);
    if (it == links_.end() || it->second.out != s) {
      (void)co_await s->close_write();  // replaced: the peer reads up to here
      co_return;
    }
    auto frames = router_.take_outbound(peer);
    if (frames.empty()) {
      auto wake = it->second.wake;
      self.reset();
      co_await wake->wait();
      continue;
    }
    out.clear();
    for (const auto& f : frames) append_frame(out, f);
    auto st = co_await s->write(out);
    if (!st) {
      // The stream broke; open a fresh one while the connection lasts.
      auto l = links_.find(peer);
      if (l != links_.end() && l->second.out == s) {
        l->second.out.reset();
        if (swarm_->is_connected(peer) && !stopped_) {
          l->second.opening = true;
          spawn_open_outbound(peer);
        }
      }
      co_return;
    }
  }
}

Task<void> Service::inbound(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  auto v = version_of(s->protocol());
  if (!v) co_return;
  PeerId peer = s->peer();
  ensure_peer(peer, *v);
  // The stream is read on while earlier batches are checked, and batches are taken in
  // in the order they arrived.
  auto pipe = std::make_shared<Pipeline>();
  pipe->work = std::make_shared<Signal>(swarm_->executor());
  pipe->space = std::make_shared<Signal>(swarm_->executor());
  // Taking in this stream's messages ended by an exception closes this stream alone.
  std::weak_ptr<Stream> ws = s;
  asio::co_spawn(swarm_->executor(), take_batches(peer, *v, pipe),
                 FaultReporter(swarm_->fault_log(), [peer] { return "gossipsub messages from " + peer.to_base58(); },
                               [pipe, ws] {
                                 pipe->failed = true;
                                 pipe->space->notify();
                                 if (auto st = ws.lock()) st->close();
                               }));
  FrameReader reader(*s, router_.config().max_transmit_size, MAX_SKIPPED_FRAME_BYTES);
  bool open = true;
  while (open && !stopped_ && !pipe->failed) {
    while (pipe->queue.size() >= MAX_PENDING_BATCHES && !stopped_ && !pipe->failed) co_await pipe->space->wait();
    if (pipe->failed) break;
    auto frame = co_await reader.next();
    if (!frame || !*frame || stopped_ || pipe->failed) break;
    // Take every frame already buffered, so their signatures can be checked at once.
    auto batch = std::make_shared<Batch>();
    for (;;) {
      if (auto rpc = decode_rpc(**frame)) {  // a refused frame is dropped, the stream stays
        batch->checked.emplace_back(rpc->publish.size(), util::fail("not checked"));
        batch->rpcs.push_back(std::move(*rpc));
      }
      if (!reader.has_frame() || batch->rpcs.size() >= MAX_BATCH_FRAMES) break;
      frame = co_await reader.next();
      if (!frame || !*frame) {
        open = false;
        break;
      }
    }
    for (std::size_t i = 0; i < batch->rpcs.size(); ++i)
      for (std::size_t j = 0; j < batch->rpcs[i].publish.size(); ++j)
        if (router_.wants(batch->rpcs[i].publish[j])) batch->jobs.emplace_back(i, j);
    // A lone message on an idle stream is checked here: the hand-off would cost more
    // than it saves. Under load every batch goes to the verification threads.
    check_signatures(batch, pipe->work, pipe->queue.empty() && batch->jobs.size() < 2);
    pipe->queue.push_back(std::move(batch));
    pipe->work->notify();
  }
  pipe->ended = true;
  pipe->work->notify();
  s->close();
}

Task<void> Service::take_batches(PeerId peer, Version v, std::shared_ptr<Pipeline> pipe) {
  auto self = shared_from_this();
  for (;;) {
    while (!pipe->queue.empty() && pipe->queue.front()->ready) {
      auto batch = std::move(pipe->queue.front());
      pipe->queue.pop_front();
      pipe->space->notify();
      if (stopped_) continue;
      if (!router_.has_peer(peer)) ensure_peer(peer, v);
      for (std::size_t i = 0; i < batch->rpcs.size(); ++i) (void)router_.handle_rpc(peer, batch->rpcs[i], batch->checked[i]);
      dispatch();
    }
    if ((pipe->ended && pipe->queue.empty()) || stopped_) co_return;
    co_await pipe->work->wait();
  }
}

void Service::check_signatures(const std::shared_ptr<Batch>& batch, const std::shared_ptr<Signal>& done, bool here) {
  auto check = [batch](std::size_t k) {
    auto [i, j] = batch->jobs[k];
    batch->checked[i][j] = validate_signed(batch->rpcs[i].publish[j]);
  };
  if (here || batch->jobs.empty()) {
    for (std::size_t k = 0; k < batch->jobs.size(); ++k) check(k);
    batch->ready = true;
    return;
  }
  auto& pool = verify_pool();
  std::size_t workers = std::min(batch->jobs.size(), MAX_VERIFY_THREADS);
  std::size_t per = (batch->jobs.size() + workers - 1) / workers;
  std::size_t chunks = (batch->jobs.size() + per - 1) / per;
  batch->remaining.store(chunks);
  auto strand = swarm_->executor();
  for (std::size_t c = 0; c < chunks; ++c) {
    std::size_t from = c * per, to = std::min(batch->jobs.size(), from + per);
    asio::post(pool, [batch, check, from, to, done, strand] {
      for (std::size_t k = from; k < to; ++k) check(k);
      if (batch->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
        asio::post(strand, [batch, done] {
          batch->ready = true;
          done->notify();
        });
    });
  }
}

Task<void> Service::heartbeat_loop() {
  std::weak_ptr<Service> weak = shared_from_this();
  auto interval = router_.config().heartbeat_interval;
  for (;;) {
    asio::steady_timer* timer;
    {
      auto self = weak.lock();
      if (!self || stopped_) co_return;
      router_.heartbeat();
      dispatch();
      timer = heartbeat_.get();
      timer->expires_after(interval);
    }
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace kelvo::net::gossipsub
