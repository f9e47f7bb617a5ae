// The intake of everything peers send and the node's answers to their queries.
#include "p2p/fill.h"

#include "net/kad_service.h"
#include "p2p/node.h"
#include "p2p/identity.h"
#include "p2p/signing.h"
#include "store/log.h"
#include "store/lookup.h"
#include "store/tombstones.h"
#include "util/result.h"
#include "util/text.h"

namespace kelvo::p2p {

// One rate window for the whole process; its mutex lets several threads call admit on it.
SharedRateWindow INBOUND_RATE_LIMIT;

// A fixed window: once RATE_WINDOW_LENGTH has passed since window_start, the window restarts at
// now with a count of zero; otherwise calls are refused once count has reached limit. With limit
// 3, three calls are admitted, the fourth is refused until the window ends, and the first call
// after that is admitted with count 1.
bool admit(RateWindow& window, SteadyTime now, std::uint32_t limit) {
  // A clock reading before the window began counts as no time passed.
  if (now >= window.window_start && now - window.window_start >= RATE_WINDOW_LENGTH) {
    window.window_start = now;
    window.count = 0;
  } else if (window.count >= limit) {
    return false;
  }
  ++window.count;
  return true;
}

// The window starts at the first call's time; once marked broken, every later call is refused.
bool SharedRateWindow::admit(SteadyTime now, std::uint32_t limit) {
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  // The first call must not restart an earlier window, so it starts one at now.
  if (!window_) window_ = RateWindow{now, 0};
  return p2p::admit(*window_, now, limit);
}

// No shown call clears the mark, so from here on admit refuses everything.
void SharedRateWindow::mark_broken() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

// A key learned through identify takes precedence; with no source there is no author and so no
// key.
std::optional<net::PublicKey> author_key(const std::map<net::PeerId, net::PublicKey>& keys,
                                         const std::optional<net::PeerId>& peer) {
  if (!peer) return std::nullopt;
  if (auto it = keys.find(*peer); it != keys.end()) return it->second;
  // A forwarded record's author may never have run identify with us.
  return peer->public_key();
}

namespace {

void log(const std::string& message) { store::log_line(message); }

// Byte length after trimming white space, the measure compared with MIN_CONTENT_BYTES and
// MIN_QUESTION_BYTES.
std::size_t trimmed_size(std::string_view s) { return util::trim_white_space(s).size(); }

// An empty string stands for an unsigned message's missing source in drop logs.
std::string source_text(const std::optional<net::PeerId>& source) { return source ? source->to_base58() : std::string(); }

// A store that cannot be opened costs this one record, not the node.
template <class F>
auto with_store(const store::StoreHandle& store, DropLog& drops, std::string_view what, F f)
    -> std::optional<decltype(f(*store))> {
  // The result is wrapped in an optional, so for a boolean check nullopt means the store failed
  // while false is a real answer; both failures log a drop.
  if (!store) {
    drops.log("", fill("[Kelvo P2P] dropped {}: store unavailable: the node has no store", what));
    return std::nullopt;
  }
  try {
    return f(*store);
  } catch (const std::exception& e) {
    drops.log("", fill("[Kelvo P2P] dropped {}: store unavailable: {}", what, e.what()));
    return std::nullopt;
  }
}

// Runs job off the loop when the node has workers, else here; then what it hands back.
void off_loop(NodeContext& ctx, std::function<OnLoop()> job) {
  // With workers, the job and whatever it returns are left to offload.
  if (ctx.offload) {
    ctx.offload(std::move(job));
    return;
  }
  // Without workers the job runs on the calling thread, and its follow-up runs right after it with
  // this context.
  if (OnLoop then = job()) then(ctx);
}

// The answer this node serves for a query, signed with its response proof; none when
// the store holds nothing it may serve. Runs on a worker: the store and the proof block.
std::optional<SwarmQueryResponse> answer_query(const store::StoreHandle& store, const SwarmQueryRequest& q,
                                               const std::string& own_peer_id,
                                               const net::Keypair& keypair, const AnswerScreen& may_serve,
                                               DropLog& drops) {
  // The outer optional is empty when the store failed, the inner one when nothing matched; either
  // way there is no answer.
  auto found = with_store(store, drops, "query",
                          [&](const store::Store& s) { return store::best_local_answer(s, q.simhash, q.min_similarity); });
  if (!found || !*found) return std::nullopt;
  const store::InferenceRecord& best = **found;
  // This node only serves what it would accept from a peer: hashed, not truncated, and long enough
  // in both question and content.
  if (best.content_hash.empty() || trimmed_size(best.content) < MIN_CONTENT_BYTES ||
      trimmed_size(best.question) < MIN_QUESTION_BYTES || best.is_truncated)
    return std::nullopt;
  // Without a screen, nothing is served.
  if (!may_serve || !may_serve(best.content)) return std::nullopt;

  SwarmQueryResponse r;
  r.request_id = q.request_id;
  r.responder_peer_id = own_peer_id;
  r.question = best.question;
  r.content = best.content;
  r.provider = best.provider;
  r.model = best.model;
  r.content_hash = best.content_hash;
  r.simhash = best.simhash;  // the answer's own fingerprint, not the query's
  sign_query_response(r, keypair);
  return r;
}

// The order is: parse, find the asker's key, verify the signature and that the claimed asker is
// the gossip source, skip our own queries, validate, and only then answer off the loop.
void handle_query(std::string_view payload, const std::optional<net::PeerId>& source, NodeContext& ctx) {
  auto parsed = query_request_from_json(payload);
  if (!parsed) return;
  SwarmQueryRequest& q = *parsed;
  const auto key = author_key(ctx.peer_keys, source);
  if (!key) {
    ctx.drops->log(source_text(source), "[Kelvo P2P] dropped query: unknown asker key");
    return;
  }
  // source cannot be empty here, because author_key gives no key without a source.
  if (!verify_query_signature(q, *key) || q.asker_peer_id != source->to_base58()) {
    ctx.drops->log(source_text(source), "[Kelvo P2P] dropped query: invalid/missing asker signature");
    return;
  }
  // Our own query coming back through gossip is not answered.
  if (q.asker_peer_id == ctx.own_peer_id) return;
  if (!validate_query(q)) return;
  // The keypair and the screen belong to the node, which outlives its workers.
  off_loop(ctx, [q = std::move(q), own = ctx.own_peer_id, &keypair = ctx.keypair, &may_serve = ctx.may_serve,
                 drops = ctx.drops, store = ctx.store]() -> OnLoop {
    auto r = answer_query(store, q, own, keypair, may_serve, *drops);
    if (!r) return {};
    std::string json = to_json(*r);
    // An answer too large for a gossip message is dropped instead of being sent.
    if (json.size() > MAX_GOSSIP_BYTES) return {};
    // The enqueue is returned as a follow-up that takes the loop's NodeContext, so the worker job
    // itself never reaches the send queue.
    return [json = std::move(json)](NodeContext& c) {
      // topics[2] is the same topic that handle_gossip_message routes to handle_response.
      enqueue_record(c.send_queue, OutgoingRecord{c.topics[2], net::Bytes(json.begin(), json.end()), SendLane::Query});
    };
  });
}

// Responses are checked entirely on the calling thread, with no store lookup.
void handle_response(std::string_view payload, const std::optional<net::PeerId>& source, NodeContext& ctx) {
  auto parsed = query_response_from_json(payload);
  if (!parsed) return;
  SwarmQueryResponse& r = *parsed;
  const auto key = author_key(ctx.peer_keys, source);
  if (!key) {
    ctx.drops->log(source_text(source), "[Kelvo P2P] dropped response: unknown responder key");
    return;
  }
  // A valid signature only counts when the responder it names is the peer that signed the gossip
  // message.
  if (!verify_query_response(r, *key) || r.responder_peer_id != source->to_base58()) {
    ctx.drops->log(source_text(source), "[Kelvo P2P] dropped response: invalid signature or response PoW");
    return;
  }
  if (trimmed_size(r.content) < MIN_CONTENT_BYTES || trimmed_size(r.question) < MIN_QUESTION_BYTES ||
      !validate_query_response(r))
    return;
  // Responses to request ids no one waits for are dropped by deliver without a log.
  ctx.received_responses.deliver(std::move(r));
}

// The checks of a peer's answer, in order: the local ban (a store lookup), the author's
// key, the proof of work, the signature, the record's own rules.
void check_inference(const store::StoreHandle& store, SwarmInferenceMessage m, const std::optional<net::PublicKey>& key,
                     const util::Sender<SwarmInferenceMessage>& received, const util::Clock& clock, DropLog& drops) {
  // The ban check comes first, so a banned author costs no proof or signature check.
  auto banned =
      with_store(store, drops, "inference", [&](const store::Store& s) { return store::is_peer_banned(s, m.author); });
  if (!banned) return;
  if (*banned) {
    drops.log(m.author, fill("[Kelvo P2P] dropped inference: author {} is locally banned", m.author));
    return;
  }
  if (!key) {
    drops.log(m.author, fill("[Kelvo P2P] dropped inference from {}: unknown author key", m.author));
    return;
  }
  // The proof of work is checked before the signature.
  if (!verify_publish_pow(m.content_hash, m.pow, *key)) {
    drops.log(m.author, fill("[Kelvo P2P] dropped inference from {}: invalid/missing publish PoW", m.author));
    return;
  }
  if (!verify_inference_signature(m, *key)) {
    drops.log(m.author, fill("[Kelvo P2P] dropped inference from {}: invalid/missing author signature", m.author));
    return;
  }
  if (trimmed_size(m.content) < MIN_CONTENT_BYTES || trimmed_size(m.question) < MIN_QUESTION_BYTES ||
      m.is_truncated || !validate_inference(m, clock.now_unix()))
    return;
  // The result of send is ignored; once the handle is gone, the record is discarded.
  received.send(std::move(m));
}

// Unsigned messages are dropped. The author is always set to the gossip source, replacing any
// author in the payload, so the ban check and the logs name the verified peer.
void handle_inference(std::string_view payload, const std::optional<net::PeerId>& source, NodeContext& ctx) {
  auto parsed = inference_from_json(payload);
  if (!parsed || !source) return;
  SwarmInferenceMessage& m = *parsed;
  m.author = source->to_base58();
  // The key is looked up here, before the job leaves the loop, and the worker gets a copy of it
  // instead of the loop's peer_keys map.
  off_loop(ctx, [m = std::move(m), key = author_key(ctx.peer_keys, source), received = ctx.received_inferences,
                 &clock = ctx.clock, drops = ctx.drops, store = ctx.store]() -> OnLoop {
    check_inference(store, std::move(m), key, received, clock, *drops);
    return {};
  });
}

// Whether a timestamp lies more than the allowed lead past now, for any two values
// (the difference of two 64-bit times can overflow; as unsigned it cannot when t > now).
bool too_far_ahead(std::int64_t t, std::int64_t now) {
  // For t = INT64_MAX and now = INT64_MIN the signed difference would overflow, while the unsigned
  // one is exactly 2^64 - 1 and compares correctly.
  return t > now && static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(now) >
                        static_cast<std::uint64_t>(MAX_CLOCK_LEAD_SECONDS);
}

// Exactly 64 characters, each a digit or a lowercase a to f; uppercase is refused.
bool is_lower_hex_64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// A tombstone is passed on only when it is signed, its reporter is the signer, the signature
// holds, its hash, time and reason pass the checks, and the store shows that this reporter
// authored the record.
void handle_tombstone_message(const store::StoreHandle& store, const SwarmTombstoneMessage& t,
                              const std::optional<net::PeerId>& source,
                              const std::map<net::PeerId, net::PublicKey>& peer_keys,
                              const util::Sender<SwarmTombstoneMessage>& received, const util::Clock& clock,
                              DropLog& drops) {
  if (!source) {
    drops.log("", "[Kelvo P2P] dropped tombstone: anonymous (unsigned author)");
    return;
  }
  const std::string from = source->to_base58();
  if (t.reporter_peer_id != from) {
    drops.log(from, "[Kelvo P2P] dropped tombstone: reporter identity mismatch");
    return;
  }
  const auto key = author_key(peer_keys, source);
  if (!key) {
    drops.log(from, fill("[Kelvo P2P] dropped tombstone from {}: public key unknown (no identify)", from));
    return;
  }
  // The length check comes before verifying, so a malformed signature never reaches the verifier.
  if (t.signature.size() != SIGNATURE_BYTES || !verify_tombstone_signature(t, *key)) {
    drops.log(from, fill("[Kelvo P2P] dropped tombstone from {}: invalid signature", from));
    return;
  }
  // Only a timestamp too far ahead is refused; an old timestamp passes.
  if (!is_lower_hex_64(t.content_hash) || too_far_ahead(t.timestamp, clock.now_unix()) ||
      t.reason.size() > MAX_TOMBSTONE_REASON_BYTES) {
    drops.log(from, fill("[Kelvo P2P] dropped tombstone from {}: integrity check failed", from));
    return;
  }
  // Only the record's own author may delete it.
  auto authored = with_store(store, drops, "tombstone", [&](const store::Store& s) {
    return store::has_authored_record(s, t.content_hash, from);
  });
  if (!authored) return;
  if (!*authored) {
    drops.log(from, fill("[Kelvo P2P] ignored tombstone from {}: third-party signals never delete", from));
    return;
  }
  received.send(t);
}

// Checks run in order: the size cap, the per-source window, the process window, then dispatch by
// topic. Unsigned messages skip the per-source window but still count against the process window.
void handle_gossip_message(const GossipMessage& message, NodeContext& ctx) {
  if (message.data.size() > MAX_GOSSIP_BYTES) return;
  if (message.source) {
    const SteadyTime now = ctx.now();
    // A new source gets a window starting now; a known source keeps its running window.
    auto it = ctx.peer_rate_windows.try_emplace(*message.source, RateWindow{now, 0}).first;
    if (!admit(it->second, now, PER_SOURCE_RATE_LIMIT)) return;
  }
  // A message refused by its source's window never counts against the process window.
  if (!ctx.process_window.admit(ctx.now(), PROCESS_RATE_LIMIT)) return;

  const std::string_view payload(reinterpret_cast<const char*>(message.data.data()), message.data.size());
  // The topic indices are 0 for inference, 1 for query, 2 for response and 3 for tombstone; other
  // topics are ignored after they were counted.
  if (message.topic == ctx.topics[1]) {
    handle_query(payload, message.source, ctx);
  } else if (message.topic == ctx.topics[2]) {
    handle_response(payload, message.source, ctx);
  } else if (message.topic == ctx.topics[0]) {
    handle_inference(payload, message.source, ctx);
  } else if (message.topic == ctx.topics[3]) {
    // Tombstones are parsed on the calling thread; unparseable ones are dropped without a log.
    auto t = tombstone_from_json(payload);
    if (!t) return;
    // The worker gets the one key it needs, not the loop's map.
    std::map<net::PeerId, net::PublicKey> keys;
    // The map holds at most one entry, and it stays empty when no key is found, which the worker
    // then reports as an unknown key.
    if (message.source)
      if (auto k = author_key(ctx.peer_keys, message.source)) keys.emplace(*message.source, *k);
    off_loop(ctx, [t = std::move(*t), source = message.source, keys = std::move(keys),
                   received = ctx.received_tombstones, &clock = ctx.clock, drops = ctx.drops,
                   store = ctx.store]() -> OnLoop {
      handle_tombstone_message(store, t, source, keys, received, clock, *drops);
      return {};
    });
  }
}

namespace {

// One overload per behaviour event; most only log.
struct BehaviourVisitor {
  NodeContext& ctx;

  void operator()(const GossipSubscribed& e) const {
    log(fill("[Kelvo P2P] {} subscribed {}", e.peer.to_base58(), e.topic));
  }
  void operator()(const GossipMessage& m) const { handle_gossip_message(m, ctx); }
  void operator()(const IdentifyReceived& e) const {
    // The latest identify replaces any earlier key for that peer, and author_key prefers it over a
    // key derived from the peer id.
    ctx.peer_keys.insert_or_assign(e.peer, e.info.public_key);
    auto& kad = ctx.behaviour.kademlia();
    // Only public addresses go into the routing table.
    for (const auto& a : e.info.listen_addrs)
      if (is_public_addr(a)) kad.node().add_address(e.peer, a);
    kad.dispatch();
  }
  void operator()(const net::autonat::Event& e) const {
    const auto* changed = std::get_if<net::autonat::StatusChanged>(&e);
    // Only status changes matter here; other autonat events are ignored.
    if (!changed) return;  // probes
    const auto& status = changed->new_status;
    switch (status.kind) {
      case net::autonat::NatKind::Unknown:
        log("[Kelvo P2P] NAT status: unknown");
        return;
      case net::autonat::NatKind::Private:
        log("[Kelvo P2P] NAT status: private (hole punching/relay will be used)");
        return;
      case net::autonat::NatKind::Public:
        break;
    }
    const std::string text = status.address ? status.address->to_string() : std::string();
    // The address is advertised only when it carries our own TCP listen port; listen_port reads
    // the environment again on each call.
    if (status.address && has_tcp_port(*status.address, listen_port())) {
      log(fill("[Kelvo P2P] NAT status: PUBLIC ({})", text));
      ctx.behaviour.swarm().add_external_address(*status.address);
    } else {
      log(fill("[Kelvo P2P] NAT probe verified a non-listen port ({}) \u2014 not advertising", text));
    }
  }
  void operator()(const net::dcutr::Outcome& o) const {
    log(fill("[Kelvo P2P] DCUtR hole punch: {} \u2192 {}", o.remote.to_base58(), o.describe()));
  }
  void operator()(const net::relay::ClientEvent& e) const {
    if (const auto* r = std::get_if<net::relay::ReservationAcceptedByRelay>(&e))
      log(fill("[Kelvo P2P] relay reservation accepted by {} (renewal: {})", r->relay.to_base58(),
               r->renewal ? "true" : "false"));
  }
  void operator()(const net::upnp::Event& e) const {
    if (const auto* m = std::get_if<net::upnp::NewExternalAddr>(&e))
      log(fill("[Kelvo P2P] UPnP port mapping active: {}", m->address.to_string()));
    else if (std::holds_alternative<net::upnp::GatewayNotFound>(e))
      log("[Kelvo P2P] UPnP: no gateway found");
  }
  void operator()(const net::mdns::Event& e) const {
    const auto* found = std::get_if<net::mdns::Discovered>(&e);
    if (!found) return;
    auto& kad = ctx.behaviour.kademlia();
    for (const auto& [peer, addr] : found->peers) {
      // Our own announcement over mDNS is skipped.
      if (peer.to_base58() == ctx.own_peer_id) continue;
      kad.node().add_address(peer, addr);
      // Dialled with the peer id it announced, so that the handshake refuses anyone else
      // at that address (ourselves among them); a failed dial is only a missed neighbour.
      (void)ctx.behaviour.swarm().dial(addr.without_p2p().with_p2p(peer));
    }
    kad.dispatch();
  }
  void operator()(const net::kad::Event& e) const {
    if (const auto* step = std::get_if<net::kad::BootstrapStepEvent>(&e)) {
      // A failed bootstrap step is always logged; success is logged only on the last step.
      if (!step->ok)
        log(fill("[Kelvo P2P] Kademlia bootstrap failed: {}", step->error));
      else if (step->steps_remaining == 0)
        log(fill("[Kelvo P2P] Kademlia bootstrap complete via {}",
                        step->peer ? step->peer->to_base58() : std::string("unknown")));
    } else if (const auto* r = std::get_if<net::kad::RoutingUpdatedEvent>(&e)) {
      // Only peers newly added to the routing table are logged.
      if (r->is_new) log(fill("[Kelvo P2P] DHT routing table: +{}", r->peer.to_base58()));
    } else if (const auto* m = std::get_if<net::kad::ModeChangedEvent>(&e)) {
      log(fill("[Kelvo P2P] Kademlia mode: {}", net::kad::mode_name(m->mode)));
    }
  }
};

}  // namespace

// Sends each behaviour event to the matching BehaviourVisitor overload.
void handle_behaviour_event(const NodeBehaviourEvent& event, NodeContext& ctx) {
  std::visit(BehaviourVisitor{ctx}, event);
}

}  // namespace kelvo::p2p
