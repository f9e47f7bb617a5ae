/*
 * Runs the hole punch protocol over relayed connections. Swarm events feed `on_swarm_event`, which
 * keeps the recently observed addresses, the open direct connections and the state of every
 * pending punch up to date. Accepting a relayed connection spawns `initiate`, while a stream
 * opened by the peer reaches `serve`. Both exchange CONNECT and SYNC and then call `punch`, which
 * dials and waits on a `Waiter` that `on_swarm_event` completes. `punching_` holds at most one
 * `Punch` per peer, and each coroutine removes only the entry it created.
 */
#include "net/dcutr.h"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "net/address_policy.h"
#include "net/completion.h"
#include "net/gossipsub_framing.h"
#include "net/tcp.h"

namespace kelvo::net::dcutr {

namespace {
using Clock = std::chrono::steady_clock;
// Protobuf field numbers used by `encode` and `decode`.
constexpr std::uint32_t F_TYPE = 1, F_OBS_ADDRS = 2;

Message message(Type t, const std::vector<Multiaddr>& addrs) {
  Message m;
  m.type = static_cast<std::uint64_t>(t);
  for (const auto& a : addrs) m.obs_addrs.push_back(a.bytes());
  return m;
}

// Reads one frame within the timeout and decodes it; a read error or timeout comes back as the
// error.
Task<util::Result<Message>> read_message(std::shared_ptr<Stream> s, std::chrono::milliseconds timeout) {
  auto f = co_await read_single_frame_within(s, MAX_MESSAGE_BYTES, timeout);
  if (!f) co_return util::fail(f.error());
  co_return decode(*f);
}
}  // namespace

// An unset type is left out, and each address becomes its own repeated field, in order.
Bytes encode(const Message& m) {
  Bytes out;
  if (m.type) pb::put_varint_field(out, F_TYPE, *m.type);
  for (const auto& a : m.obs_addrs) pb::put_bytes_field(out, F_OBS_ADDRS, a);
  return out;
}

// Checks the size before parsing. Unknown field numbers are skipped, a repeated type field leaves
// the last value, and a message without a type decodes with `type` unset.
util::Result<Message> decode(std::span<const std::uint8_t> in) {
  if (in.size() > MAX_MESSAGE_BYTES) return util::fail("hole punch message over the size limit");
  auto fields = pb::parse(in);
  if (!fields) return util::fail("malformed hole punch message");
  Message m;
  for (const auto& f : *fields) {
    if (f.number == F_TYPE) {
      if (f.type != pb::WireType::Varint) return util::fail("hole punch type has the wrong wire type");
      m.type = f.varint;
    } else if (f.number == F_OBS_ADDRS) {
      if (f.type != pb::WireType::Len) return util::fail("hole punch address has the wrong wire type");
      m.obs_addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    }
  }
  return m;
}

std::string Outcome::describe() const {
  if (address) return "direct connection via " + address->to_string();
  return "failed: " + error;
}

// A punch under way: the first direct connection to the peer ends it, and so do
// failures of every address dialled.
struct Service::Waiter {
  // `done` completes at most once: with the address of the first direct connection, or with an
  // error once `failures` reaches the number of addresses. Later `set` calls are ignored.
  Waiter(const asio::any_io_executor& ex, PeerId p, std::vector<Multiaddr> a)
      : peer(std::move(p)), addrs(std::move(a)), done(ex) {}
  PeerId peer;
  std::vector<Multiaddr> addrs;
  std::size_t failures = 0;
  std::string last_error;
  Completion<util::Result<Multiaddr>> done;
};

// The constructor is private, so every service is owned by a `shared_ptr`, which
// `shared_from_this` in `start` and in the coroutines relies on.
std::shared_ptr<Service> Service::create(std::shared_ptr<Swarm> swarm, Config config) {
  return std::shared_ptr<Service>(new Service(std::move(swarm), config));
}

Service::Service(std::shared_ptr<Swarm> swarm, Config config) : swarm_(std::move(swarm)), config_(config) {}

// The handlers hold only a weak pointer, so the swarm does not keep the service alive; events and
// streams that arrive after the service is gone are dropped.
void Service::start() {
  std::weak_ptr<Service> weak = shared_from_this();
  swarm_->add_event_listener([weak](const SwarmEvent& e) {
    if (auto self = weak.lock()) self->on_swarm_event(e);
  });
  swarm_->set_stream_handler(std::string(PROTOCOL_ID), [weak](std::shared_ptr<Stream> s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->serve(std::move(s));
  });
}

void Service::emit(const Outcome& o) {
  for (auto& l : listeners_) l(o);
}

void Service::on_swarm_event(const SwarmEvent& e) {
  // Moves an address to the front of `observed_`, removing any earlier copy, and drops the oldest
  // entries beyond `MAX_OBSERVED_ADDRS`; with 8 kept, a ninth new address evicts the oldest.
  auto remember = [this](const Multiaddr& a) {
    if (is_relayed(a)) return;
    auto bare = a.without_p2p();
    observed_.erase(std::remove(observed_.begin(), observed_.end(), bare), observed_.end());
    observed_.push_front(bare);
    while (observed_.size() > MAX_OBSERVED_ADDRS) observed_.pop_back();
  };
  if (const auto* c = std::get_if<ExternalAddrCandidate>(&e)) {
    remember(c->address);
  } else if (const auto* c = std::get_if<ExternalAddrConfirmed>(&e)) {
    remember(c->address);
  } else if (const auto* up = std::get_if<ConnectionEstablished>(&e)) {
    // Any non-relayed connection to the peer completes every waiter for that peer, even one the
    // punch dials did not open.
    if (!is_relayed(up->remote_address)) {
      direct_[up->connection] = {up->peer, up->remote_address};
      for (auto& w : waiters_)
        if (w->peer == up->peer) w->done.set(util::Result<Multiaddr>(up->remote_address));
    } else if (!up->dialer && !direct_connection(up->peer) && !punching_.count(up->peer)) {
      // We accepted a relayed connection: it is ours to upgrade.
      auto mine = std::make_shared<Punch>(Punch{true});
      punching_[up->peer] = mine;
      asio::co_spawn(swarm_->executor(), initiate(up->peer, mine),
                     FaultReporter(swarm_->fault_log(), [p = up->peer] { return "hole punch with " + p.to_base58(); }));
    }
  } else if (const auto* down = std::get_if<ConnectionClosed>(&e)) {
    // Relayed connections were never added, so for them the erase does nothing.
    direct_.erase(down->connection);
  } else if (const auto* err = std::get_if<OutgoingConnectionError>(&e)) {
    // Each waiter that dialled the failed address counts one failure. When all its addresses have
    // failed, it completes with the latest error.
    for (auto& w : waiters_)
      if (std::find(w->addrs.begin(), w->addrs.end(), err->address) != w->addrs.end()) {
        w->last_error = err->error;
        if (++w->failures == w->addrs.size()) w->done.set(util::Result<Multiaddr>(util::fail(err->error)));
      }
  }
}

// Linear scan that returns the remote address of the first direct connection to the peer, in
// `ConnectionId` order.
std::optional<Multiaddr> Service::direct_connection(const PeerId& peer) const {
  for (const auto& [id, c] : direct_)
    if (c.first == peer) return c.second;
  return std::nullopt;
}

std::vector<Multiaddr> Service::observed_addresses() const {
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& a) {
    if (is_relayed(a) || out.size() >= MAX_OBSERVED_ADDRS) return;
    auto bare = a.without_p2p();
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(bare);
  };
  for (const auto& a : swarm_->external_addresses()) add(a);
  // A peer that saw a connection of ours leave from another port (a dial that could
  // not take the listen port) still saw the NAT's address: the punch dials leave from
  // the listen port, which a NAT that keeps ports maps to that same port there.
  for (const auto& a : observed_) {
    if (is_public_addr(a))
      if (auto on_listen = on_listen_port(a)) add(*on_listen);
    add(a);
  }
  return out;
}

// The address with its TCP port replaced by that of our listener of the same family.
std::optional<Multiaddr> Service::on_listen_port(const Multiaddr& address) const {
  // Returns nothing when the address has no TCP endpoint or no listener has the same IP family.
  // Otherwise it uses the first matching listener and puts its port in place of every TCP
  // component.
  const auto bare = address.without_p2p();
  auto target = tcp_target(bare);
  if (!target || !target->endpoint) return std::nullopt;
  for (const auto& l : swarm_->listen_addresses()) {
    auto local = tcp_target(l);
    if (!local || !local->endpoint || local->endpoint->address().is_v4() != target->endpoint->address().is_v4())
      continue;
    std::vector<Component> parts;
    for (const auto& c : bare.components())
      parts.push_back(c.proto == Proto::Tcp ? Component::tcp(local->endpoint->port()) : c);
    return Multiaddr::from_components(std::move(parts));
  }
  return std::nullopt;
}

// The peer's addresses that a TCP dial can reach, each naming the peer.
std::vector<Multiaddr> Service::usable(const Message& m, const PeerId& peer) const {
  // Skips entries that do not parse, relayed addresses and addresses with no TCP endpoint. The
  // rest get the peer's id appended, without duplicates, and the scan stops after 8.
  std::vector<Multiaddr> out;
  for (const auto& raw : m.obs_addrs) {
    auto a = Multiaddr::from_bytes(raw);
    if (!a || is_relayed(*a)) continue;
    auto bare = a->without_p2p();
    auto t = tcp_target(bare);
    if (!t || !t->endpoint) continue;
    auto full = bare.with_p2p(peer);
    if (std::find(out.begin(), out.end(), full) == out.end()) out.push_back(full);
    if (out.size() >= MAX_OBSERVED_ADDRS) break;
  }
  return out;
}

Task<util::Result<Multiaddr>> Service::punch(PeerId peer, std::vector<Multiaddr> addrs, DialRole role) {
  // `self` keeps the service alive across the suspension points.
  auto self = shared_from_this();
  auto w = std::make_shared<Waiter>(swarm_->executor(), peer, addrs);
  // The waiter is registered before any dial, so connection events raised by the dials are
  // counted. Dials that fail at once count the same way, and when all of them fail, `done` is set
  // before the wait, which then returns immediately.
  waiters_.push_back(w);
  for (const auto& a : addrs)
    if (auto d = swarm_->dial(a, role); !d) {
      w->last_error = d.error();
      if (++w->failures == addrs.size()) w->done.set(util::Result<Multiaddr>(util::fail(d.error())));
    }
  auto r = co_await w->done.wait(config_.punch_timeout);
  // The waiter is removed on both success and timeout, so later events no longer touch it.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  // A timed-out wait yields an empty optional; the error then includes the last dial error, if any
  // was seen.
  if (!r) co_return util::fail(w->last_error.empty() ? "no direct connection within the punch timeout"
                                                     : "no direct connection: " + w->last_error);
  co_return *r;
}

void Service::end_punch(const PeerId& peer, const std::shared_ptr<Punch>& mine) {
  // Erases only an entry that is still ours, because `serve` may have replaced a yielded
  // initiation with its own.
  if (auto it = punching_.find(peer); it != punching_.end() && it->second == mine) punching_.erase(it);
}

Task<void> Service::initiate(PeerId peer, std::shared_ptr<Punch> mine) {
  auto self = shared_from_this();
  Outcome out{peer, true, std::nullopt, ""};
  auto opened = co_await swarm_->open_stream(peer, std::string(PROTOCOL_ID));
  // `serve` may have yielded this initiation while the stream was opening; the punch that took
  // over reports the outcome.
  if (mine->yielded) {
    if (opened) (*opened)->close();
    co_return;
  }
  if (!opened) {
    out.error = "cannot open a hole punch stream: " + opened.error();
  } else {
    std::shared_ptr<Stream> s = *opened;
    asio::steady_timer timer(swarm_->executor());
    // Each round sends CONNECT, reads the reply's addresses, sends SYNC, waits half the round trip
    // and dials. A failed round keeps its error and the next one retries, up to `max_attempts`. A
    // direct connection that appeared meanwhile ends the loop with success.
    for (int attempt = 1; attempt <= config_.max_attempts; ++attempt) {
      if (auto d = direct_connection(peer)) {
        out.address = d;
        break;
      }
      // The round trip is timed from just before CONNECT is written to the arrival of the reply.
      auto started = Clock::now();
      if (auto w = co_await write_frame(*s, encode(message(Type::Connect, observed_addresses()))); !w) {
        out.error = w.error();
        break;
      }
      auto reply = co_await read_message(s, config_.stream_timeout);
      // The peer's own punch took over (it refused this stream): it reports the outcome.
      if (mine->yielded) {
        s->close();
        co_return;
      }
      if (!reply || reply->type != static_cast<std::uint64_t>(Type::Connect)) {
        out.error = reply ? "expected CONNECT from the peer" : reply.error();
        break;
      }
      auto rtt = Clock::now() - started;
      auto addrs = usable(*reply, peer);
      if (addrs.empty()) {
        out.error = "the peer reported no address to punch to";
        break;
      }
      if (auto w = co_await write_frame(*s, encode(message(Type::Sync, {}))); !w) {
        out.error = w.error();
        break;
      }
      // The SYNC reaches the peer half a round trip from now: dial then, together.
      timer.expires_after(rtt / 2);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto r = co_await punch(peer, addrs, DialRole::Initiator);
      if (r) {
        out.address = *r;
        out.error.clear();
        break;
      }
      out.error = r.error();
    }
    s->close();
  }
  // One outcome per initiation that was not yielded, raised after the `punching_` entry is
  // cleared.
  end_punch(peer, mine);
  emit(out);
}

Task<void> Service::serve(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  PeerId peer = s->peer();
  auto remote = swarm_->remote_address(s->connection());
  // A stream on a connection that is direct or already gone is closed without an answer.
  if (!remote || !is_relayed(*remote)) {  // a punch only upgrades a relayed connection
    s->close();
    co_return;
  }
  // One punch per pair of peers: when both started one, the lower peer id's goes on.
  if (auto it = punching_.find(peer); it != punching_.end()) {
    // Keeps our punch when it is the responder's side or our id is the lower, and closes the
    // peer's stream. Example: local id < peer id with our initiation pending means we close; local
    // id > peer id means we yield and answer.
    if (!it->second->initiator || swarm_->local_peer_id() < peer) {
      s->close();
      co_return;
    }
    it->second->yielded = true;
  }
  auto mine = std::make_shared<Punch>(Punch{false});
  punching_[peer] = mine;
  // The initiator chooses how often to retry; we answer no more rounds than we would ask.
  for (int attempt = 1; attempt <= config_.max_attempts; ++attempt) {
    auto connect = co_await read_message(s, config_.stream_timeout);
    if (!connect || connect->type != static_cast<std::uint64_t>(Type::Connect)) break;
    // The peer's addresses are taken before replying; our CONNECT is sent even when none are
    // usable. In that case the round ends after SYNC with no dial and no outcome.
    auto addrs = usable(*connect, peer);
    if (!co_await write_frame(*s, encode(message(Type::Connect, observed_addresses())))) break;
    auto sync = co_await read_message(s, config_.stream_timeout);
    if (!sync || sync->type != static_cast<std::uint64_t>(Type::Sync)) break;
    if (addrs.empty()) continue;
    auto r = co_await punch(peer, addrs, DialRole::Responder);
    // Each round that dialled raises an outcome. A success ends the loop; otherwise we wait for
    // the initiator's next CONNECT, and a read failure or timeout ends the loop.
    Outcome out{peer, false, std::nullopt, r ? "" : r.error()};
    if (r) out.address = *r;
    emit(out);
    if (r) break;
  }
  s->close();
  end_punch(peer, mine);
}

}  // namespace kelvo::net::dcutr
