/*
 * Serves the relay side of circuit relay v2 on the hop protocol. serve_hop reads one request and
 * routes it either to reserve, which grants a timed slot kept in reservations_ and holds its
 * connection, or to connect. connect checks rate and circuit limits, asks the target over the stop
 * protocol and then splices the two streams. A slot ends when its connection closes or, lazily,
 * when has_slot finds it expired. Circuit counts are taken before the stop dial and returned when
 * the circuit ends or fails, and every decision reaches listeners as a ServerEvent.
 */
#include "net/relay_server.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <ctime>

#include "net/address_policy.h"
#include "net/gossipsub_framing.h"

namespace kelvo::net::relay {

namespace {
using Clock = std::chrono::steady_clock;
// Bytes moved per read while splicing a circuit.
constexpr std::size_t SPLICE_CHUNK = 16 * 1024;

// Wall-clock unix seconds, used for the expiry sent to the peer; the slot itself times out on the
// steady clock.
std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Answers with a hop Status and half-closes, closing the stream outright if either step fails.
Task<void> answer_hop(std::shared_ptr<Stream> s, Status status) {
  HopMessage m;
  m.type = static_cast<std::uint64_t>(HopType::Status);
  m.status = static_cast<std::uint64_t>(status);
  if (!co_await write_frame(*s, encode(m)) || !co_await s->close_write()) s->close();
}
}  // namespace

// Sliding windows of request times, per key (a peer id or an IP address).
class Server::RateLimiter {
 public:
  RateLimiter(std::size_t per_peer, std::chrono::milliseconds peer_window, std::size_t per_ip,
              std::chrono::milliseconds ip_window)
      : per_peer_(per_peer), peer_window_(peer_window), per_ip_(per_ip), ip_window_(ip_window) {}
  // Counts a request against both the peer's window and the IP's window, and allows it only if
  // both are under their limits; a refused request is not recorded. With per_peer 3 and three
  // requests still in the window, a fourth is refused until the oldest ages out.
  bool allow(const PeerId& peer, const Multiaddr& remote) {
    auto now = Clock::now();
    if (++calls_ % SWEEP_EVERY == 0) sweep(now);
    auto& p = peers_[peer];
    prune(p, now, peer_window_);
    std::string ip;
    // An address without an IP gives an empty key, and the IP limit is then neither checked nor
    // counted.
    if (auto a = first_ip(remote)) ip = a->to_string();
    auto& i = ips_[ip];
    prune(i, now, ip_window_);
    if (p.size() >= per_peer_ || (!ip.empty() && i.size() >= per_ip_)) return false;
    p.push_back(now);
    if (!ip.empty()) i.push_back(now);
    return true;
  }

 private:
  // Times are pushed in order, so the front is the oldest and pruning stops at the first one still
  // inside the window.
  static void prune(std::deque<Clock::time_point>& q, Clock::time_point now, std::chrono::milliseconds window) {
    while (!q.empty() && now - q.front() >= window) q.pop_front();
  }
  // Keys whose windows emptied are dropped now and then, so many one-time peers do not
  // pile up.
  static constexpr std::uint64_t SWEEP_EVERY = 256;
  void sweep(Clock::time_point now) {
    for (auto it = peers_.begin(); it != peers_.end();) {
      prune(it->second, now, peer_window_);
      it = it->second.empty() ? peers_.erase(it) : std::next(it);
    }
    for (auto it = ips_.begin(); it != ips_.end();) {
      prune(it->second, now, ip_window_);
      it = it->second.empty() ? ips_.erase(it) : std::next(it);
    }
  }
  std::uint64_t calls_ = 0;
  std::size_t per_peer_;
  std::chrono::milliseconds peer_window_;
  std::size_t per_ip_;
  std::chrono::milliseconds ip_window_;
  std::map<PeerId, std::deque<Clock::time_point>> peers_;
  std::map<std::string, std::deque<Clock::time_point>> ips_;
};

std::shared_ptr<Server> Server::create(std::shared_ptr<Swarm> swarm, const Keypair& key, ServerConfig config) {
  return std::shared_ptr<Server>(new Server(std::move(swarm), key, config));
}

Server::Server(std::shared_ptr<Swarm> swarm, const Keypair& key, ServerConfig config)
    : swarm_(std::move(swarm)), key_(key), config_(config),
      reserve_limits_(std::make_shared<RateLimiter>(config.rate_limit_per_peer, config.rate_window_per_peer,
                                                    config.rate_limit_per_ip, config.rate_window_per_ip)),
      circuit_limits_(std::make_shared<RateLimiter>(config.rate_limit_per_peer, config.rate_window_per_peer,
                                                    config.rate_limit_per_ip, config.rate_window_per_ip)) {}

void Server::start() {
  std::weak_ptr<Server> weak = shared_from_this();
  swarm_->add_event_listener([weak](const SwarmEvent& e) {
    if (auto self = weak.lock()) self->on_swarm_event(e);
  });
  swarm_->set_stream_handler(std::string(HOP_PROTOCOL_ID), [weak](std::shared_ptr<Stream> s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->serve_hop(std::move(s));
  });
}

void Server::emit(const ServerEvent& e) {
  for (auto& l : listeners_) l(e);
}

void Server::on_swarm_event(const SwarmEvent& e) {
  const auto* down = std::get_if<ConnectionClosed>(&e);
  if (!down) return;
  // A slot lives on the connection it was made on.
  auto it = reservations_.find(down->peer);
  // Only the slot's own connection ends it; a slot moved to a newer connection outlives the old
  // one.
  if (it != reservations_.end() && it->second.connection == down->connection) {
    reservations_.erase(it);
    emit(ReservationExpired{down->peer});
  }
}

// An expired slot is removed here, when checked, rather than by a timer: its connection hold is
// dropped and ReservationExpired is emitted.
bool Server::has_slot(const PeerId& peer) {
  auto it = reservations_.find(peer);
  if (it == reservations_.end()) return false;
  if (Clock::now() < it->second.expires) return true;
  swarm_->hold_connection(it->second.connection, false);
  reservations_.erase(it);
  emit(ReservationExpired{peer});
  return false;
}

Limit Server::limit() const {
  return Limit{static_cast<std::uint32_t>(config_.max_circuit_duration.count()), config_.max_circuit_bytes};
}

Task<void> Server::serve_hop(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  auto frame = co_await read_single_frame_within(s, MAX_MESSAGE_BYTES, config_.stop_timeout);
  if (!frame) {
    s->close();
    co_return;
  }
  auto m = decode_hop(*frame);
  if (!m) {
    co_await answer_hop(s, Status::MalformedMessage);
    co_return;
  }
  // A connection with no known remote address gives an empty address, which both reserve and
  // connect refuse.
  auto remote = swarm_->remote_address(s->connection()).value_or(Multiaddr());
  if (m->type == static_cast<std::uint64_t>(HopType::Reserve)) co_await reserve(s, *m, remote);
  else if (m->type == static_cast<std::uint64_t>(HopType::Connect)) co_await connect(s, *m, remote);
  else co_await answer_hop(s, Status::UnexpectedMessage);
}

Task<void> Server::reserve(std::shared_ptr<Stream> s, const HopMessage& m, const Multiaddr& remote) {
  auto self = shared_from_this();
  PeerId peer = s->peer();
  auto deny = [&](Status st) {
    emit(ReservationDenied{peer, st});
    return answer_hop(s, st);
  };
  // A slot is for the peer that asks, over a connection to it, never for another.
  if (m.peer && m.peer->id != peer.bytes()) co_return co_await deny(Status::PermissionDenied);
  // Reservations over a relayed connection, or with no known remote address, are refused.
  if (remote.empty() || is_relayed(remote)) co_return co_await deny(Status::PermissionDenied);
  // The rate limit is checked before a renewal is recognised, so renewals count against it too.
  if (!reserve_limits_->allow(peer, remote)) co_return co_await deny(Status::ReservationRefused);
  bool renewal = has_slot(peer);
  // Capacity limits apply only to new slots, so a renewal passes even when the table is full; a
  // max_reservations_per_peer of zero refuses every new slot.
  if (!renewal && reservations_.size() >= config_.max_reservations) co_return co_await deny(Status::ReservationRefused);
  if (!renewal && config_.max_reservations_per_peer == 0) co_return co_await deny(Status::ReservationRefused);

  // This expiry is sent in the reservation and signed into the voucher; the steady-clock expiry
  // stored below uses the same duration.
  std::uint64_t expire = unix_now() + static_cast<std::uint64_t>(config_.reservation_duration.count());
  HopMessage ok;
  ok.type = static_cast<std::uint64_t>(HopType::Status);
  ok.status = static_cast<std::uint64_t>(Status::Ok);
  Reservation r;
  r.expire = expire;
  for (const auto& a : swarm_->external_addresses())
    if (!is_relayed(a)) r.addrs.push_back(a.without_p2p().with_p2p(swarm_->local_peer_id()).bytes());
  r.voucher = seal_voucher(key_, Voucher{swarm_->local_peer_id(), peer, expire});
  ok.reservation = std::move(r);
  ok.limit = limit();
  if (renewal) {
    auto& old = reservations_[peer];
    // When a renewal comes over a different connection, the old connection's hold is dropped
    // before the slot moves.
    if (old.connection != s->connection()) swarm_->hold_connection(old.connection, false);
  }
  // The slot is stored and its connection held before Ok is written, so a peer that reads Ok
  // already has the slot.
  reservations_[peer] = Slot{s->connection(), Clock::now() + config_.reservation_duration};
  swarm_->hold_connection(s->connection(), true);
  if (!co_await write_frame(*s, encode(ok)) || !co_await s->close_write()) {
    s->close();
    co_return;
  }
  emit(ReservationAccepted{peer, renewal});
}

Task<void> Server::connect(std::shared_ptr<Stream> s, const HopMessage& m, const Multiaddr& remote) {
  auto self = shared_from_this();
  PeerId src = s->peer();
  std::optional<PeerId> dst;
  if (m.peer) dst = PeerId::from_bytes(m.peer->id);
  auto deny = [&](Status st) {
    emit(CircuitDenied{src, dst, st});
    return answer_hop(s, st);
  };
  if (remote.empty() || is_relayed(remote)) co_return co_await deny(Status::PermissionDenied);
  if (!dst) co_return co_await deny(Status::MalformedMessage);
  if (!circuit_limits_->allow(src, remote)) co_return co_await deny(Status::ResourceLimitExceeded);
  auto circuits_of = [this](const PeerId& p) {
    auto it = circuits_of_.find(p);  // no entry for a peer a refused request named
    return it == circuits_of_.end() ? std::size_t{0} : it->second;
  };
  // Both ends count against the per-peer limit, whichever role they play in the circuit.
  if (circuits_ >= config_.max_circuits || circuits_of(src) >= config_.max_circuits_per_peer ||
      circuits_of(*dst) >= config_.max_circuits_per_peer)
    co_return co_await deny(Status::ResourceLimitExceeded);
  // The target must hold an unexpired slot; has_slot also removes an expired one.
  if (!has_slot(*dst)) co_return co_await deny(Status::NoReservation);

  // Counted from here, so requests that overlap cannot pass the limits together.
  ++circuits_;
  ++circuits_of_[src];
  ++circuits_of_[*dst];
  // Undoes the three increments and erases per-peer entries that reach zero; each return path
  // below calls it once.
  auto release = [this, src, d = *dst] {
    --circuits_;
    if (--circuits_of_[src] == 0) circuits_of_.erase(src);
    if (--circuits_of_[d] == 0) circuits_of_.erase(d);
  };
  auto stop = co_await swarm_->open_stream(*dst, std::string(STOP_PROTOCOL_ID));
  Status failure = Status::ConnectionFailed;
  bool accepted = false;
  if (stop) {
    StopMessage req;
    req.type = static_cast<std::uint64_t>(StopType::Connect);
    req.peer = Peer{src.bytes(), {}};
    req.limit = limit();
    if (co_await write_frame(**stop, encode(req))) {
      // The target's answer must arrive within stop_timeout, and only a Status carrying Ok accepts
      // the circuit.
      auto reply = co_await read_single_frame_within(*stop, MAX_MESSAGE_BYTES, config_.stop_timeout);
      if (reply) {
        auto r = decode_stop(*reply);
        accepted = r && r->type == static_cast<std::uint64_t>(StopType::Status) &&
                   r->status == static_cast<std::uint64_t>(Status::Ok);
      }
    }
    // A stop stream that did not accept is closed, and the source is told ConnectionFailed.
    if (!accepted) (*stop)->close();
  }
  if (!accepted) {
    release();
    co_return co_await deny(failure);
  }
  HopMessage ok;
  ok.type = static_cast<std::uint64_t>(HopType::Status);
  ok.status = static_cast<std::uint64_t>(Status::Ok);
  ok.limit = limit();
  // If Ok cannot reach the source, both streams close and nothing is spliced.
  if (!co_await write_frame(*s, encode(ok))) {
    s->close();
    (*stop)->close();
    release();
    co_return;
  }
  emit(CircuitAccepted{src, *dst});
  // connect stays suspended here for the circuit's life, so the counts stay taken until it ends.
  co_await splice(s, *stop, src, *dst);
  release();
}

namespace {
// State the two pumps share: bytes relayed in both directions together, how many directions still
// run, the first error and the signal raised when both have ended.
struct Circuit {
  explicit Circuit(const asio::any_io_executor& ex) : finished(ex) {}
  std::uint64_t bytes = 0;
  int open_directions = 2;
  std::string error;
  Signal finished;
};

// One direction of a circuit; past the byte limit both streams are reset.
Task<void> pump(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to, std::shared_ptr<Stream> other,
                std::shared_ptr<Circuit> c, std::uint64_t limit) {
  std::vector<std::uint8_t> buf(SPLICE_CHUNK);
  for (;;) {
    auto n = co_await from->read_some(buf);
    // A read error resets the other stream; a clean end of stream only half-closes it, so the
    // opposite direction can still finish.
    if (!n || *n == 0) {
      if (!n) {
        if (c->error.empty()) c->error = n.error();
        to->close();
      } else {
        (void)co_await to->close_write();
      }
      break;
    }
    std::size_t take = *n;
    // The byte limit covers both directions together. With a limit of 1000, 900 already relayed
    // and 200 read, only 100 are written and both streams are then reset. A limit of 0 means none.
    bool over = limit > 0 && c->bytes + take > limit;
    if (over) take = static_cast<std::size_t>(limit - c->bytes);
    c->bytes += take;
    if (take > 0 && !co_await to->write(std::span(buf).first(take))) {
      // Closing the stream this pump reads makes the opposite pump's writes to it fail, so that
      // pump ends too.
      from->close();
      break;
    }
    if (over) {
      if (c->error.empty()) c->error = "relayed byte limit reached";
      from->close();
      to->close();
      break;
    }
  }
  (void)other;
  // The last direction to finish raises the signal splice waits on.
  if (--c->open_directions == 0) c->finished.notify();
}
}  // namespace

Task<void> Server::splice(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b, PeerId src, PeerId dst) {
  auto self = shared_from_this();
  auto ex = swarm_->executor();
  auto c = std::make_shared<Circuit>(ex);
  // When the duration limit runs out, the timer closes both streams, which ends both pumps through
  // read errors.
  auto timer = std::make_shared<asio::steady_timer>(ex, config_.max_circuit_duration);
  timer->async_wait([a, b, c](std::error_code ec) {
    if (ec) return;
    if (c->error.empty()) c->error = "circuit time limit reached";
    a->close();
    b->close();
  });
  // A pump that faults closes both streams so the other pump ends as well.
  auto on_fault = [a, b] {
    a->close();
    b->close();
  };
  auto context = [src, dst] { return "circuit " + src.to_base58() + " to " + dst.to_base58(); };
  asio::co_spawn(ex, pump(a, b, b, c, config_.max_circuit_bytes), FaultReporter(swarm_->fault_log(), context, on_fault));
  asio::co_spawn(ex, pump(b, a, a, c, config_.max_circuit_bytes), FaultReporter(swarm_->fault_log(), context, on_fault));
  while (c->open_directions > 0) co_await c->finished.wait();
  // The cancelled timer's handler runs with an error and does nothing.
  timer->cancel();
  // Reports the total bytes and the first error recorded, or an empty error when both sides ended
  // cleanly.
  emit(CircuitClosed{src, dst, c->bytes, c->error});
}

}  // namespace kelvo::net::relay
