/*
 * Keeps reservation slots on relays and carries circuits through them. start hooks the client into
 * the swarm in three ways: swarm events settle pending relay dials and drop a slot when its
 * connection closes, the stop handler accepts circuits, and the circuit dialer serves /p2p-circuit
 * addresses. run_reservation sends a hop Reserve, checks the answer and the voucher, stores the
 * slot in slots_, holds its connection and arms a timer that runs the reservation again as a
 * renewal. dial_circuit first connects to the relay through ensure_connected, which waits on a
 * RelayDial kept in relay_dials_. Outcomes reach listeners as ClientEvents.
 */
#include "net/relay_client.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <ctime>

#include "net/completion.h"
#include "net/gossipsub_framing.h"

namespace kelvo::net::relay {

namespace {

// Wall-clock unix seconds, the unit of a reservation's expiry.
std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Sends a stop Status with the given code and half-closes; if either step fails, the stream is
// closed outright.
Task<void> answer_stop(std::shared_ptr<Stream> s, Status status) {
  StopMessage m;
  m.type = static_cast<std::uint64_t>(StopType::Status);
  m.status = static_cast<std::uint64_t>(status);
  if (!co_await write_frame(*s, encode(m)) || !co_await s->close_write()) s->close();
}

// Text for an answer that is not Ok: the status name when the message is a Status carrying a code,
// otherwise a generic complaint.
std::string refusal(const HopMessage& m) {
  if (m.type != static_cast<std::uint64_t>(HopType::Status) || !m.status) return "unexpected answer from the relay";
  return to_string(static_cast<Status>(*m.status));
}
}  // namespace

// A dial to a relay that a circuit waits for.
struct Client::RelayDial {
  // done is settled by on_swarm_event or by a dial that fails to start, and ensure_connected waits
  // on it.
  RelayDial(const asio::any_io_executor& ex, PeerId r, Multiaddr a) : relay(std::move(r)), address(std::move(a)), done(ex) {}
  PeerId relay;
  Multiaddr address;
  Completion<util::Status> done;
};

std::shared_ptr<Client> Client::create(std::shared_ptr<Swarm> swarm, ClientConfig config) {
  return std::shared_ptr<Client>(new Client(std::move(swarm), config));
}

Client::Client(std::shared_ptr<Swarm> swarm, ClientConfig config) : swarm_(std::move(swarm)), config_(config) {}

void Client::start() {
  // Every callback holds only a weak pointer, so the swarm keeps no Client alive; once the client
  // is gone, events are ignored and circuit dials fail.
  std::weak_ptr<Client> weak = shared_from_this();
  swarm_->add_event_listener([weak](const SwarmEvent& e) {
    if (auto self = weak.lock()) self->on_swarm_event(e);
  });
  swarm_->set_stream_handler(std::string(STOP_PROTOCOL_ID), [weak](std::shared_ptr<Stream> s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->serve_stop(std::move(s));
  });
  swarm_->set_circuit_dialer([weak](Multiaddr address) -> Task<util::Result<std::shared_ptr<ByteStream>>> {
    auto self = weak.lock();
    if (!self) co_return util::fail("relay client is gone");
    co_return co_await self->dial_circuit(std::move(address));
  });
}

void Client::emit(const ClientEvent& e) {
  for (auto& l : listeners_) l(e);
}

void Client::on_swarm_event(const SwarmEvent& e) {
  // A new connection to a relay settles every pending dial naming that relay, whatever address it
  // came over; a failed outgoing connection settles only dials to that exact address.
  if (const auto* up = std::get_if<ConnectionEstablished>(&e)) {
    for (auto& d : relay_dials_)
      if (up->peer == d->relay) d->done.set(util::Status{});
    return;
  }
  if (const auto* err = std::get_if<OutgoingConnectionError>(&e)) {
    for (auto& d : relay_dials_)
      if (err->address == d->address) d->done.set(util::fail(err->error));
    return;
  }
  const auto* down = std::get_if<ConnectionClosed>(&e);
  if (!down) return;
  auto it = slots_.find(down->peer);
  // Only the connection the slot was made on ends it, so a slot renewed over a newer connection
  // survives the old one closing.
  if (it != slots_.end() && it->second.connection == down->connection) {
    if (it->second.renew) it->second.renew->cancel();
    slots_.erase(it);  // the slot ends with its connection
  }
}

std::vector<Multiaddr> Client::circuit_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& [relay, slot] : slots_)
    out.push_back(slot.relay_address.with(Component::of(Proto::P2pCircuit)).with_p2p(swarm_->local_peer_id()));
  return out;
}

std::optional<Multiaddr> Client::circuit_address(const PeerId& relay) const {
  auto it = slots_.find(relay);
  if (it == slots_.end()) return std::nullopt;
  return it->second.relay_address.with(Component::of(Proto::P2pCircuit)).with_p2p(swarm_->local_peer_id());
}

void Client::release(const PeerId& relay) {
  auto it = slots_.find(relay);
  if (it == slots_.end()) return;
  // Cancelling the timer stops renewal; dropping the hold lets the swarm close the connection when
  // idle.
  if (it->second.renew) it->second.renew->cancel();
  swarm_->hold_connection(it->second.connection, false);
  slots_.erase(it);
}

void Client::reserve(const PeerId& relay) {
  // Runs detached on the swarm executor; a fault is logged with the relay's id rather than
  // propagated.
  asio::co_spawn(swarm_->executor(), run_reservation(relay, false),
                 FaultReporter(swarm_->fault_log(), [relay] { return "reservation at " + relay.to_base58(); }));
}

Task<void> Client::run_reservation(PeerId relay, bool renewal) {
  // Keeps the client alive across every suspension of this coroutine.
  auto self = shared_from_this();
  // Each failure ends in a ReservationFailed event and leaves any existing slot for the relay
  // untouched.
  auto fail = [&](std::string error) { emit(ReservationFailed{relay, std::move(error)}); };
  auto opened = co_await swarm_->open_stream(relay, std::string(HOP_PROTOCOL_ID));
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<Stream> s = *opened;
  s->ignore_for_keep_alive();
  HopMessage req;
  req.type = static_cast<std::uint64_t>(HopType::Reserve);
  if (auto w = co_await write_frame(*s, encode(req)); !w) co_return fail(w.error());
  // The relay's single answer must arrive within hop_timeout and fit MAX_MESSAGE_BYTES; the stream
  // is closed right after, whatever the outcome.
  auto frame = co_await read_single_frame_within(s, MAX_MESSAGE_BYTES, config_.hop_timeout);
  s->close();
  if (!frame) co_return fail(frame.error());
  auto m = decode_hop(*frame);
  if (!m) co_return fail(m.error());
  // A missing status compares unequal to Ok, so it is a refusal too.
  if (m->status != static_cast<std::uint64_t>(Status::Ok))
    co_return fail("relay refused the reservation: " + refusal(*m));
  if (!m->reservation || !m->reservation->expire) co_return fail("reservation without an expiry");
  std::uint64_t expire = *m->reservation->expire;
  // Refusing an expiry at or before now also keeps expire - unix_now() positive further down.
  if (expire <= unix_now()) co_return fail("reservation already expired");
  // The voucher is the relay's signed word for the slot: a forged or foreign one refuses it.
  if (m->reservation->voucher) {
    auto v = open_voucher(*m->reservation->voucher, relay, swarm_->local_peer_id());
    if (!v) co_return fail("reservation voucher refused: " + v.error());
    if (v->expiration != expire) co_return fail("reservation voucher refused: its expiry differs from the slot's");
  }
  // The slot's address is the remote address of the connection the reservation travelled on, with
  // its /p2p part replaced by the relay's id.
  auto remote = swarm_->remote_address(s->connection());
  if (!remote || is_relayed(*remote)) co_return fail("reservation over a relayed connection");
  Slot slot{s->connection(), expire, remote->without_p2p().with_p2p(relay),
            std::make_shared<asio::steady_timer>(swarm_->executor())};
  // A previous slot's timer is cancelled before the new slot replaces it, so at most one renewal
  // stays armed per relay.
  if (auto old = slots_.find(relay); old != slots_.end() && old->second.renew) old->second.renew->cancel();
  swarm_->hold_connection(slot.connection, true);
  auto left = std::chrono::seconds(expire - unix_now());
  // With expire 3600 s away, the timer waits 3600 × (1 − 0.25) = 2700 s, so renewal starts with
  // 900 s left.
  slot.renew->expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(left * (1.0 - RENEW_WHEN_LEFT)));
  std::weak_ptr<Client> weak = self;
  slot.renew->async_wait([weak, relay](std::error_code ec) {
    auto me = weak.lock();
    // The timer was cancelled, the client is gone, or the slot was released or closed: no renewal.
    if (ec || !me || !me->slots_.count(relay)) return;
    asio::co_spawn(me->swarm_->executor(), me->run_reservation(relay, true),
                   FaultReporter(me->swarm_->fault_log(), [relay] { return "reservation renewal at " + relay.to_base58(); }));
  });
  // A call that finds a slot already held is reported as a renewal even if the timer did not start
  // it.
  renewal = renewal || slots_.count(relay) > 0;
  slots_[relay] = std::move(slot);
  emit(ReservationAcceptedByRelay{relay, renewal, expire, m->limit.value_or(Limit{})});
}

Task<util::Status> Client::ensure_connected(const Multiaddr& relay_address, const PeerId& relay) {
  auto self = shared_from_this();
  if (swarm_->is_connected(relay)) co_return util::Status{};
  // Fewer than two components is treated as no dialable address, so an unconnected relay fails at
  // once.
  if (relay_address.components().size() < 2) co_return util::fail("not connected to relay " + relay.to_base58());
  // Settled by on_swarm_event: listeners may not be added while the swarm emits.
  auto pending = std::make_shared<RelayDial>(swarm_->executor(), relay, relay_address);
  // The entry is registered before dialling so that a connection event raised by the dial still
  // finds it.
  relay_dials_.push_back(pending);
  auto& done = pending->done;
  // A dial that cannot start settles the completion at once, so the wait returns immediately.
  if (auto d = swarm_->dial(relay_address); !d) done.set(util::fail(d.error()));
  // The wait yields nothing on timeout; either way the entry leaves relay_dials_ before returning.
  auto r = co_await done.wait(config_.relay_dial_timeout);
  relay_dials_.erase(std::remove(relay_dials_.begin(), relay_dials_.end(), pending), relay_dials_.end());
  if (!r) co_return util::fail("dial to the relay timed out");
  co_return *r;
}

Task<util::Result<std::shared_ptr<ByteStream>>> Client::dial_circuit(Multiaddr address) {
  auto self = shared_from_this();
  std::vector<Component> relay_part;
  // Components before /p2p-circuit form the relay's address, whose peer id is the relay; the peer
  // id of the whole address is the target.
  for (const auto& c : address.components()) {
    if (c.proto == Proto::P2pCircuit) break;
    relay_part.push_back(c);
  }
  auto relay_address = Multiaddr::from_components(relay_part);
  auto relay = relay_address.peer_id();
  auto target = address.peer_id();
  if (!relay || !target) co_return util::fail("a circuit address names its relay and its target");
  if (auto c = co_await ensure_connected(relay_address, *relay); !c) co_return util::fail(c.error());
  auto opened = co_await swarm_->open_stream(*relay, std::string(HOP_PROTOCOL_ID));
  if (!opened) co_return util::fail(opened.error());
  std::shared_ptr<Stream> s = *opened;
  HopMessage req;
  req.type = static_cast<std::uint64_t>(HopType::Connect);
  // The Connect request names only the target's id, with no addresses.
  req.peer = Peer{target->bytes(), {}};
  if (auto w = co_await write_frame(*s, encode(req)); !w) {
    s->close();
    co_return util::fail(w.error());
  }
  auto frame = co_await read_single_frame_within(s, MAX_MESSAGE_BYTES, config_.hop_timeout);
  if (!frame) {
    s->close();
    co_return util::fail(frame.error());
  }
  auto m = decode_hop(*frame);
  // A decoding failure and a non-Ok answer both close the stream; the error text tells which
  // happened.
  if (!m || m->status != static_cast<std::uint64_t>(Status::Ok)) {
    s->close();
    co_return util::fail(m ? "relay refused the circuit: " + refusal(*m) : m.error());
  }
  emit(OutboundCircuitEstablished{*relay, *target, m->limit.value_or(Limit{})});
  // The hop stream itself is returned as the circuit's byte stream.
  co_return std::shared_ptr<ByteStream>(s);
}

Task<void> Client::serve_stop(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  PeerId relay = s->peer();
  auto frame = co_await read_single_frame_within(s, MAX_MESSAGE_BYTES, config_.hop_timeout);
  if (!frame) {
    s->close();
    co_return;
  }
  auto m = decode_stop(*frame);
  if (!m) co_return co_await answer_stop(s, Status::MalformedMessage);
  if (m->type != static_cast<std::uint64_t>(StopType::Connect)) co_return co_await answer_stop(s, Status::UnexpectedMessage);
  std::optional<PeerId> src;
  if (m->peer) src = PeerId::from_bytes(m->peer->id);
  // A missing peer field or an id that is not a valid multihash counts as malformed.
  if (!src) co_return co_await answer_stop(s, Status::MalformedMessage);
  // Circuits come only from relays we asked for a slot.
  auto slot = slots_.find(relay);
  if (slot == slots_.end()) co_return co_await answer_stop(s, Status::PermissionDenied);
  StopMessage ok;
  ok.type = static_cast<std::uint64_t>(StopType::Status);
  ok.status = static_cast<std::uint64_t>(Status::Ok);
  if (!co_await write_frame(*s, encode(ok))) {
    s->close();
    co_return;
  }
  // The source's address is the relay's address, /p2p-circuit and the source's id, built the same
  // way as circuit_address builds ours.
  auto remote = slot->second.relay_address.with(Component::of(Proto::P2pCircuit)).with_p2p(*src);
  // The stream goes to the swarm only after Ok was written.
  swarm_->accept_circuit(s, remote, *src);
  emit(InboundCircuitEstablished{relay, *src, m->limit.value_or(Limit{})});
}

}  // namespace kelvo::net::relay
