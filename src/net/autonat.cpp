/*
 * Encodes and decodes the AutoNAT protobuf messages and runs a Service that acts as client, server
 * or both over one swarm. On the client side, schedule calls probe at intervals, probe asks
 * connected peers one at a time through ask, and take_outcome folds each answer into status_ and
 * confidence_. On the server side, serve validates a request, throttled applies the rate limits,
 * and dial_back dials each accepted address. Each dial waits on a PendingDial whose completion is
 * settled by on_swarm_event. The service must be built through create and held in a shared_ptr
 * before start, because every coroutine takes shared_from_this.
 */
#include "net/autonat.h"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "net/address_policy.h"
#include "net/completion.h"
#include "net/gossipsub_framing.h"
#include "net/tcp.h"
#include "util/text.h"

namespace kelvo::net::autonat {

namespace {
using Clock = std::chrono::steady_clock;

// Field numbers for the nested messages: Message holds type, dial and response; Dial holds the
// peer; PeerInfo holds the id and addresses; DialResponse holds status, text and address.
constexpr std::uint32_t MSG_TYPE = 1, MSG_DIAL = 2, MSG_RESPONSE = 3;
constexpr std::uint32_t DIAL_PEER = 1;
constexpr std::uint32_t PEER_ID = 1, PEER_ADDRS = 2;
constexpr std::uint32_t RESP_STATUS = 1, RESP_TEXT = 2, RESP_ADDR = 3;
// Addresses peers reported seeing us at that we keep offering.
constexpr std::size_t MAX_CANDIDATES = 8;
// probe compares failures against this exact text to move on to another peer without counting the
// attempt, so ask must fail with this same string.
constexpr std::string_view NOT_A_SERVER = "peer does not serve autonat";

util::Status want(const pb::Field& f, pb::WireType t) {
  if (f.type != t) return util::fail("autonat field has the wrong wire type");
  return {};
}

// Field numbers other than the id and address fields are skipped. A repeated id keeps the last
// one, and addresses are kept in wire order.
util::Result<PeerInfo> decode_peer(std::span<const std::uint8_t> in) {
  auto fields = pb::parse(in);
  if (!fields) return util::fail("malformed autonat peer info");
  PeerInfo p;
  for (const auto& f : *fields) {
    if (f.number != PEER_ID && f.number != PEER_ADDRS) continue;
    if (auto ok = want(f, pb::WireType::Len); !ok) return util::fail(ok.error());
    Bytes b(f.bytes.begin(), f.bytes.end());
    if (f.number == PEER_ID) p.id = std::move(b);
    else p.addrs.push_back(std::move(b));
  }
  return p;
}

// Fields that are absent stay empty. A field that repeats keeps its last value.
util::Result<DialResponse> decode_response(std::span<const std::uint8_t> in) {
  auto fields = pb::parse(in);
  if (!fields) return util::fail("malformed autonat dial response");
  DialResponse r;
  for (const auto& f : *fields) {
    if (f.number == RESP_STATUS) {
      if (auto ok = want(f, pb::WireType::Varint); !ok) return util::fail(ok.error());
      r.status = f.varint;
    } else if (f.number == RESP_TEXT) {
      if (auto ok = want(f, pb::WireType::Len); !ok) return util::fail(ok.error());
      std::string text(f.bytes.begin(), f.bytes.end());
      if (!util::is_valid_utf8(text)) return util::fail("autonat status text is not UTF-8");
      r.status_text = std::move(text);
    } else if (f.number == RESP_ADDR) {
      if (auto ok = want(f, pb::WireType::Len); !ok) return util::fail(ok.error());
      r.addr = Bytes(f.bytes.begin(), f.bytes.end());
    }
  }
  return r;
}

DialResponse response(ResponseStatus status, std::string text, std::optional<Bytes> addr = std::nullopt) {
  return DialResponse{static_cast<std::uint64_t>(status), std::move(text), std::move(addr)};
}
}  // namespace

// Only the fields that are set are written. The peer is built inside out, PeerInfo into Dial into
// the message's dial field, so a set but empty dial_peer still writes a zero-length peer.
Bytes encode(const Message& m) {
  Bytes out;
  if (m.type) pb::put_varint_field(out, MSG_TYPE, *m.type);
  if (m.dial_peer) {
    Bytes peer;
    if (m.dial_peer->id) pb::put_bytes_field(peer, PEER_ID, *m.dial_peer->id);
    for (const auto& a : m.dial_peer->addrs) pb::put_bytes_field(peer, PEER_ADDRS, a);
    Bytes dial;
    pb::put_bytes_field(dial, DIAL_PEER, peer);
    pb::put_bytes_field(out, MSG_DIAL, dial);
  }
  if (m.response) {
    Bytes r;
    if (m.response->status) pb::put_varint_field(r, RESP_STATUS, *m.response->status);
    if (m.response->status_text) pb::put_bytes_field(r, RESP_TEXT, as_bytes(*m.response->status_text));
    if (m.response->addr) pb::put_bytes_field(r, RESP_ADDR, *m.response->addr);
    pb::put_bytes_field(out, MSG_RESPONSE, r);
  }
  return out;
}

util::Result<Message> decode(std::span<const std::uint8_t> in) {
  // The size is checked before parsing, so an oversized frame never reaches the parser.
  if (in.size() > MAX_MESSAGE_BYTES) return util::fail("autonat message over the size limit");
  auto fields = pb::parse(in);
  if (!fields) return util::fail("malformed autonat message");
  Message m;
  for (const auto& f : *fields) {
    if (f.number == MSG_TYPE) {
      if (auto ok = want(f, pb::WireType::Varint); !ok) return util::fail(ok.error());
      m.type = f.varint;
    } else if (f.number == MSG_DIAL) {
      if (auto ok = want(f, pb::WireType::Len); !ok) return util::fail(ok.error());
      auto dial = pb::parse(f.bytes);
      if (!dial) return util::fail("malformed autonat dial");
      PeerInfo peer;
      for (const auto& d : *dial) {
        // When several peer fields appear, the last one wins.
        if (d.number != DIAL_PEER) continue;
        if (auto ok = want(d, pb::WireType::Len); !ok) return util::fail(ok.error());
        auto p = decode_peer(d.bytes);
        if (!p) return util::fail(p.error());
        peer = std::move(*p);
      }
      m.dial_peer = std::move(peer);
    } else if (f.number == MSG_RESPONSE) {
      if (auto ok = want(f, pb::WireType::Len); !ok) return util::fail(ok.error());
      auto r = decode_response(f.bytes);
      if (!r) return util::fail(r.error());
      m.response = std::move(*r);
    }
  }
  return m;
}

std::string to_string(NatKind kind) {
  switch (kind) {
    case NatKind::Private:
      return "Private";
    case NatKind::Public:
      return "Public";
    case NatKind::Unknown:
      break;
  }
  // Reached for Unknown and for any value outside the enum.
  return "Unknown";
}

// A dial-back under way: the swarm's events settle it.
struct Service::PendingDial {
  PendingDial(const asio::any_io_executor& ex, Multiaddr a, PeerId p)
      : address(std::move(a)), peer(std::move(p)), done(ex) {}
  Multiaddr address;  // with /p2p/<peer>
  PeerId peer;
  Completion<util::Result<ConnectionId>> done;
};

std::shared_ptr<Service> Service::create(std::shared_ptr<Swarm> swarm, Config config) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Service>(new Service(std::move(swarm), config));
}

Service::Service(std::shared_ptr<Swarm> swarm, Config config) : swarm_(std::move(swarm)), config_(config) {}

void Service::start() {
  // The swarm's callbacks hold only a weak reference, so they do not keep the service alive. Once
  // the service is gone, events and incoming streams are dropped.
  std::weak_ptr<Service> weak = shared_from_this();
  swarm_->add_event_listener([weak](const SwarmEvent& e) {
    if (auto self = weak.lock()) self->on_swarm_event(e);
  });
  if (config_.server)
    swarm_->set_stream_handler(std::string(PROTOCOL_ID), [weak](std::shared_ptr<Stream> s) -> Task<void> {
      if (auto self = weak.lock()) co_await self->serve(std::move(s));
    });
  if (config_.client)
    asio::co_spawn(swarm_->executor(), schedule(), FaultReporter(swarm_->fault_log(), [] { return std::string("AutoNAT schedule"); }));
}

void Service::emit(const Event& e) {
  // Listeners run synchronously, in the order they were added.
  for (auto& l : listeners_) l(e);
}

void Service::on_swarm_event(const SwarmEvent& e) {
  if (const auto* c = std::get_if<ExternalAddrCandidate>(&e)) {
    if (is_relayed(c->address)) return;
    auto a = c->address.without_p2p();
    // A repeat is removed and appended again, so it becomes the newest. With 8 candidates held, a
    // ninth pushes the size to 9 and the oldest is popped.
    candidates_.erase(std::remove(candidates_.begin(), candidates_.end(), a), candidates_.end());
    candidates_.push_back(a);
    while (candidates_.size() > MAX_CANDIDATES) candidates_.pop_front();
  } else if (const auto* up = std::get_if<ConnectionEstablished>(&e)) {
    // A pending dial is settled only by a connection we dialled to that peer at exactly the
    // pending address, which includes /p2p.
    for (auto& p : pending_)
      if (up->dialer && up->peer == p->peer && up->remote_address == p->address)
        p->done.set(util::Result<ConnectionId>(up->connection));
  } else if (const auto* err = std::get_if<OutgoingConnectionError>(&e)) {
    // Failures are matched on address alone.
    for (auto& p : pending_)
      if (err->address == p->address) p->done.set(util::Result<ConnectionId>(util::fail(err->error)));
  }
}

// What we ask servers to dial: listen and external addresses, then what peers saw.
std::vector<Multiaddr> Service::our_addresses() const {
  // The order is external addresses, then candidates newest first, then listen addresses. Relayed
  // and duplicate entries are dropped, and the list is cut to the number of addresses a server
  // looks at, so the later kinds are the first to be lost.
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& a) {
    if (is_relayed(a) || std::find(out.begin(), out.end(), a) != out.end()) return;
    out.push_back(a);
  };
  for (const auto& a : swarm_->external_addresses()) add(a.without_p2p());
  for (auto it = candidates_.rbegin(); it != candidates_.rend(); ++it) add(*it);
  for (const auto& a : swarm_->listen_addresses()) add(a);
  if (out.size() > MAX_PEER_ADDRESSES) out.resize(MAX_PEER_ADDRESSES);
  return out;
}

// ---- client ----

Task<void> Service::schedule() {
  // The strong reference keeps the service alive for as long as this endless loop runs.
  auto self = shared_from_this();
  asio::steady_timer timer(swarm_->executor());
  timer.expires_after(config_.boot_delay);
  std::error_code ec;
  // The error code is ignored, so a cancelled wait does not throw and the loop carries on.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // With the default settings, a Public or Private status at confidence 3 waits 900 s before the
  // next probe. At confidence 2, or while Unknown, the wait is 90 s.
  for (;;) {
    co_await probe();
    // A status held with full confidence is checked rarely; any other, soon.
    timer.expires_after(confidence_ >= config_.confidence_max && status_.kind != NatKind::Unknown
                            ? config_.refresh_interval
                            : config_.retry_interval);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Service::probe_now() {
  asio::co_spawn(swarm_->executor(), probe(), FaultReporter(swarm_->fault_log(), [] { return std::string("AutoNAT probe"); }));
}

Task<void> Service::probe() {
  auto self = shared_from_this();
  // Everything runs on the swarm's strand, so this flag alone keeps a probe_now from overlapping a
  // scheduled probe.
  if (probing_) co_return;
  probing_ = true;
  auto now = Clock::now();
  // Expired entries are purged so the map does not keep peers forever.
  std::erase_if(last_asked_, [&](const auto& e) { return now - e.second >= config_.throttle_server_period; });
  for (const auto& peer : swarm_->connected_peers()) {
    if (auto it = last_asked_.find(peer); it != last_asked_.end() && now - it->second < config_.throttle_server_period)
      continue;
    // The ask runs in its own coroutine so that the timeout can give up on it.
    auto done = std::make_shared<Completion<util::Result<NatStatus>>>(swarm_->executor());
    asio::co_spawn(
        swarm_->executor(), [self, peer, done]() -> Task<void> { done->set(co_await self->ask(peer)); },
        FaultReporter(swarm_->fault_log(), [peer] { return "AutoNAT probe of " + peer.to_base58(); }));
    // An empty result means the timeout fired. The spawned ask keeps running and still holds the
    // service until it ends.
    auto r = co_await done->wait(config_.probe_timeout);
    util::Result<NatStatus> outcome = r ? std::move(*r) : util::Result<NatStatus>(util::fail("probe timed out"));
    // A peer that could not open the stream is neither recorded nor reported.
    if (!outcome && outcome.error() == NOT_A_SERVER) continue;  // try another peer
    // Any other failure is recorded and reported, and the loop goes on to the next peer. The first
    // answer that succeeds ends the probe, so one probe moves confidence by at most one step.
    last_asked_[peer] = Clock::now();
    OutboundProbe ev{peer, std::nullopt, outcome ? std::string() : outcome.error()};
    if (outcome && outcome->kind == NatKind::Public) ev.address = outcome->address;
    emit(ev);
    if (outcome) {
      take_outcome(*outcome);
      break;
    }
  }
  probing_ = false;
}

Task<util::Result<NatStatus>> Service::ask(PeerId server) {
  auto self = shared_from_this();
  auto s = co_await swarm_->open_stream(server, std::string(PROTOCOL_ID));
  // Every failure to open the stream is reported as this, whatever its cause.
  if (!s) co_return util::fail(std::string(NOT_A_SERVER));
  auto stream = *s;
  stream->ignore_for_keep_alive();
  // The server's dial-back arrives beside the connection this request travels on.
  struct DialBackWindow {
    Swarm& swarm;
    PeerId server;
    ~DialBackWindow() { swarm.expect_dial_back(server, false); }
  } window{*swarm_, server};
  swarm_->expect_dial_back(server, true);
  Message req;
  req.type = static_cast<std::uint64_t>(MessageType::Dial);
  PeerInfo me;
  me.id = swarm_->local_peer_id().bytes();
  for (const auto& a : our_addresses()) me.addrs.push_back(a.bytes());
  req.dial_peer = std::move(me);
  if (auto w = co_await write_frame(*stream, encode(req)); !w) {
    stream->close();
    co_return util::fail(w.error());
  }
  auto frame = co_await read_single_frame(*stream, MAX_MESSAGE_BYTES);
  // The stream is closed whether or not the read succeeded.
  stream->close();
  if (!frame) co_return util::fail(frame.error());
  auto m = decode(*frame);
  if (!m) co_return util::fail(m.error());
  if (m->type != static_cast<std::uint64_t>(MessageType::DialResponse) || !m->response || !m->response->status)
    co_return util::fail("unexpected autonat answer");
  const auto& r = *m->response;
  auto status = static_cast<ResponseStatus>(*r.status);
  // Ok means Public at the address the server reached, and DialError means Private. Other statuses
  // become failures: probe records and reports them, but they leave the confidence untouched.
  if (status == ResponseStatus::Ok) {
    if (!r.addr) co_return util::fail("dial-back reported without an address");
    auto a = Multiaddr::from_bytes(*r.addr);
    if (!a) co_return util::fail("dial-back address does not parse: " + a.error());
    co_return NatStatus{NatKind::Public, *a};
  }
  if (status == ResponseStatus::DialError) co_return NatStatus{NatKind::Private, std::nullopt};
  // Refusals and bad requests say nothing about our reachability.
  co_return util::fail("server answered " + std::to_string(*r.status) + ": " + r.status_text.value_or(""));
}

void Service::take_outcome(const NatStatus& reported) {
  // Equality includes the address, so Public at a new address counts as a differing answer. From
  // Public with confidence 3, three differing answers bring confidence to 0, and a fourth flips
  // the status. The first answer after start flips Unknown at once, and confidence stays 0 after
  // any flip.
  if (reported == status_) {
    confidence_ = std::min(confidence_ + 1, config_.confidence_max);
    return;
  }
  if (confidence_ > 0) {
    --confidence_;  // one differing answer weakens the status before it flips
    return;
  }
  StatusChanged ev{status_, reported};
  status_ = reported;
  emit(ev);
}

// ---- server ----

bool Service::throttled(const PeerId& peer) {
  auto now = Clock::now();
  while (!served_.empty() && now - served_.front().first >= config_.throttle_period) served_.pop_front();
  if (served_.size() >= config_.throttle_global_max) return true;
  auto n = std::count_if(served_.begin(), served_.end(), [&](const auto& e) { return e.second == peer; });
  // With the defaults, a fourth request from one peer within 60 s is refused, and so is the
  // thirty-first from all peers together. Refused requests are not recorded.
  if (static_cast<std::size_t>(n) >= config_.throttle_peer_max) return true;
  served_.emplace_back(now, peer);
  return false;
}

Task<void> Service::serve(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  s->ignore_for_keep_alive();
  PeerId client = s->peer();
  DialResponse answer;
  // Looked up before reading, from the connection the request arrived on.
  std::optional<Multiaddr> observed = swarm_->remote_address(s->connection());
  auto frame = co_await read_single_frame(*s, MAX_MESSAGE_BYTES);
  if (!frame) {
    s->close();
    co_return;
  }
  auto m = decode(*frame);
  std::vector<Multiaddr> targets;
  // Checks run in this order, so the throttle counts only requests that are well-formed and not
  // relayed. A decode failure is answered with the decoder's own error text.
  if (!observed || is_relayed(*observed)) {
    // The requester's IP cannot be known through a relay, so nothing may be dialled.
    answer = response(ResponseStatus::DialRefused, "dial-back over a relayed connection refused");
  } else if (!m || m->type != static_cast<std::uint64_t>(MessageType::Dial) || !m->dial_peer) {
    answer = response(ResponseStatus::BadRequest, m ? "expected a dial request" : m.error());
  } else if (m->dial_peer->id && *m->dial_peer->id != client.bytes()) {
    answer = response(ResponseStatus::BadRequest, "peer id is not the requester's");
  } else if (throttled(client)) {
    answer = response(ResponseStatus::DialRefused, "too many dial-back requests");
  } else {
    // If the observed address has no IP component, every address is skipped and the answer is "no
    // dialable addresses".
    auto ip = first_ip(*observed);
    std::size_t looked = 0;
    for (const auto& raw : m->dial_peer->addrs) {
      // Unparsable entries also count toward the limit.
      if (looked++ >= MAX_PEER_ADDRESSES) break;
      auto a = Multiaddr::from_bytes(raw);
      if (!a || is_relayed(*a)) continue;
      auto bare = a->without_p2p();
      // Only the IP we see the requester at: anything else would let it aim us at others.
      if (!ip || first_ip(bare) != ip) continue;
      if (config_.only_global_ips && !is_public_addr(bare)) continue;
      // Addresses that tcp_target cannot turn into an endpoint are skipped.
      auto t = tcp_target(bare);
      if (!t || !t->endpoint) continue;
      // Duplicates are judged after /p2p is stripped.
      if (std::find(targets.begin(), targets.end(), bare) == targets.end()) targets.push_back(bare);
    }
    if (targets.empty()) answer = response(ResponseStatus::DialRefused, "no dialable addresses");
    else answer = co_await dial_back(client, targets);
  }
  InboundProbe ev{client, std::nullopt, answer.status_text.value_or("")};
  if (answer.status == static_cast<std::uint64_t>(ResponseStatus::Ok) && answer.addr) {
    // An address that does not parse is reported as an empty Multiaddr.
    ev.address = Multiaddr::from_bytes(*answer.addr).value_or(Multiaddr());
    ev.error.clear();
  }
  emit(ev);
  Message out;
  out.type = static_cast<std::uint64_t>(MessageType::DialResponse);
  out.response = std::move(answer);
  // The write side is half-closed after the answer. The stream is closed fully only if the write
  // or the half-close fails.
  if (!co_await write_frame(*s, encode(out)) || !co_await s->close_write()) s->close();
}

Task<DialResponse> Service::dial_back(PeerId peer, std::vector<Multiaddr> addrs) {
  auto self = shared_from_this();
  std::string last_error = "dial-back failed";
  // Addresses are tried one after another, each with its own timeout, so with the defaults, 16
  // addresses that never answer take up to 240 s.
  for (const auto& a : addrs) {
    auto pending = std::make_shared<PendingDial>(swarm_->executor(), a.with_p2p(peer), peer);
    // The dial is registered before it is started, so swarm events that follow the dial find it.
    pending_.push_back(pending);
    if (auto d = swarm_->dial_back(pending->address); !d) pending->done.set(util::Result<ConnectionId>(util::fail(d.error())));
    auto outcome = co_await pending->done.wait(config_.dial_back_timeout);
    // The entry is removed on success, failure and timeout alike, so no stale dial is left for
    // on_swarm_event to settle.
    pending_.erase(std::remove(pending_.begin(), pending_.end(), pending), pending_.end());
    if (outcome && *outcome) {
      swarm_->close_connection(**outcome);  // it proved what it had to
      co_return response(ResponseStatus::Ok, "", a.bytes());
    }
    last_error = outcome ? outcome->error() : "dial-back timed out";
  }
  // Only the last failure's text is sent. The client reads DialError as Private.
  co_return response(ResponseStatus::DialError, last_error);
}

}  // namespace kelvo::net::autonat
