/*
 * Implements the gossipsub router. Per-peer state in peers_ holds a queue of shared frames, a
 * count of queued message frames and per-heartbeat limits. publish, handle_frame and handle_rpc
 * update the subscription, mesh, fanout, seen and message-cache state and add frames to peer
 * queues; the caller drains each queue with take_outbound, usually after a wake. heartbeat keeps
 * meshes between d_lo and d_hi, expires fanouts, sends IHAVE gossip and ages every cache. With a
 * signer set, an own message keeps its place in each queue until finish_signing runs for its job.
 */
#include "net/gossipsub.h"

#include <algorithm>
#include <cmath>

namespace kelvo::net::gossipsub {

namespace {

IdKey key_of(std::span<const std::uint8_t> id) { return id_key(id); }

// Bytes a one-message RPC adds around the encoded message: the field tag and a length of
// up to 5 bytes.
constexpr std::size_t PUBLISH_FRAMING_BYTES = 6;

// Gives the exact size of a one-message publish RPC: one tag byte, the uvarint length, then the
// message. For example, 300 encoded bytes need a 2-byte length, so the result is 303.
std::size_t publish_frame_size(std::size_t encoded) {
  Bytes len;
  append_uvarint(len, encoded);
  return 1 + len.size() + encoded;
}

}  // namespace

std::vector<std::string> protocols() {
  return {std::string(PROTOCOL_V12), std::string(PROTOCOL_V11), std::string(PROTOCOL_V10)};
}

// Matching is exact, so any other protocol string gives nullopt.
std::optional<Version> version_of(std::string_view protocol) {
  if (protocol == PROTOCOL_V12) return Version::V12;
  if (protocol == PROTOCOL_V11) return Version::V11;
  if (protocol == PROTOCOL_V10) return Version::V10;
  return std::nullopt;
}

// AllQueuesFull carries its count, as in "AllQueuesFull(3)". The return after the switch covers a
// kind value outside the listed cases.
std::string PublishOutcome::name() const {
  switch (kind) {
    case Kind::Published:
      return "Published";
    case Kind::Duplicate:
      return "Duplicate";
    case Kind::NoPeersSubscribed:
      return "NoPeersSubscribedToTopic";
    case Kind::AllQueuesFull:
      return "AllQueuesFull(" + std::to_string(full_queues) + ")";
    case Kind::Other:
      return error;
  }
  return error;
}

// A seed of 0 takes its seed from random_device; any other seed makes every shuffle and pick
// repeatable.
Router::Router(Keypair key, Config config, Now now, std::uint64_t first_seqno)
    : key_(key),
      local_(PeerId::from_public_key(key.public_key())),
      config_(config),
      now_(std::move(now)),
      next_seqno_(first_seqno),
      rng_(config.seed != 0 ? config.seed : std::random_device{}()),
      seen_(config.seen_ttl, config.seen_capacity) {
  ensure_sodium();
  // Starts with one empty window so remember() always has a front() window to append to.
  mcache_windows_.emplace_front();
}

// ---- peers and queues ----

void Router::add_peer(const PeerId& peer, Version version, bool outbound) {
  // Our own id and known peers are ignored, so a repeated call keeps the existing queue and
  // topics.
  if (peer == local_ || peers_.contains(peer)) return;
  auto& st = peers_[peer];
  st.version = version;
  st.outbound = outbound;
  // The greeting is sent only when we have subscriptions. It is a control frame, so it does not
  // count against max_send_queue.
  if (!subscribed_.empty()) {
    Rpc hello;
    for (const auto& t : subscribed_) hello.subscriptions.push_back({true, t});
    enqueue(peer, encode_rpc(hello), false);
  }
}

// Sends only when there is something to say: our subscriptions plus a GRAFT for every mesh the
// peer is already in.
void Router::reannounce(const PeerId& peer) {
  if (!peers_.contains(peer)) return;
  Rpc again;
  for (const auto& t : subscribed_) again.subscriptions.push_back({true, t});
  ControlMessage c;
  for (const auto& [topic, mesh] : mesh_)
    if (mesh.contains(peer)) c.graft.push_back({topic});
  if (!c.graft.empty()) again.control = std::move(c);
  if (!again.subscriptions.empty() || again.control) enqueue(peer, encode_rpc(again), false);
}

// Erasing the peer also drops its queue; its backoff entries stay until the heartbeat expires
// them.
void Router::remove_peer(const PeerId& peer) {
  if (!peers_.erase(peer)) return;
  for (auto& [_, m] : mesh_) m.erase(peer);
  for (auto& [_, f] : fanout_) f.erase(peer);
}

// Frames for unknown peers are dropped. wake fires only when the queue goes from empty to
// non-empty and its front is ready, so a front frame still being signed defers the wake to
// finish_signing.
void Router::enqueue(const PeerId& peer, std::shared_ptr<Frame> frame) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  bool was_empty = it->second.queue.empty();
  if (frame->is_message) ++it->second.queued_messages;
  it->second.queue.push_back(std::move(frame));
  if (was_empty && has_ready(it->second) && wake_) wake_(peer);
}

void Router::enqueue(const PeerId& peer, Bytes frame, bool is_message) {
  auto f = std::make_shared<Frame>();
  f->bytes = std::move(frame);
  f->is_message = is_message;
  enqueue(peer, std::move(f));
}

// Works only on the job's own fields and never touches the router. It signs signing_bytes, then
// rebuilds frame as a publish RPC around the newly encoded message.
void SignJob::sign() {
  Bytes sig_input = signing_bytes(message);
  auto sig = key.sign(sig_input);
  message.signature = Bytes(sig.begin(), sig.end());
  frame.clear();
  append_encoded_publish(frame, encode_message(message));
}

// The job is found by recomputing message_id from the signed message, so the lookup succeeds only
// when that id equals the one publish stored. An unknown job returns without effect.
void Router::finish_signing(const std::shared_ptr<SignJob>& job) {
  auto id_bytes = message_id(job->message);
  auto id = key_of(id_bytes);
  auto it = signing_.find(id);
  if (it == signing_.end()) return;
  auto done = std::move(it->second);
  signing_.erase(it);
  // The encoded message is the frame minus its field tag and length.
  std::size_t pos = 1;
  (void)read_uvarint(job->frame, pos);
  // pos starts after the single tag byte, and read_uvarint moves it past the length, so the copied
  // range is the encoded message kept for IWANT answers.
  remember(id, std::move(id_bytes), done.topic, Bytes(job->frame.begin() + static_cast<std::ptrdiff_t>(pos), job->frame.end()));
  // Every recipient queue shares this Frame, so moving the bytes in and clearing job makes it
  // ready in all of them at once.
  done.frame->bytes = std::move(job->frame);
  done.frame->job.reset();
  // Only peers whose queue begins with this frame are woken, since this frame was what held them
  // back.
  for (const auto& p : done.recipients) {
    auto st = peers_.find(p);
    if (st != peers_.end() && !st->second.queue.empty() && st->second.queue.front() == done.frame && wake_) wake_(p);
  }
}

bool Router::send_message_frame(const PeerId& peer, const Bytes& encoded) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  // Only message frames are capped per peer; control frames are always queued.
  if (it->second.queued_messages >= config_.max_send_queue) return false;
  Bytes frame;
  frame.reserve(encoded.size() + PUBLISH_FRAMING_BYTES);
  append_encoded_publish(frame, encoded);
  enqueue(peer, std::move(frame), true);
  return true;
}

void Router::send_control(const PeerId& peer, ControlMessage control) {
  if (control.empty()) return;
  Rpc rpc;
  rpc.control = std::move(control);
  enqueue(peer, encode_rpc(rpc), false);
}

// Takes ready frames from the front and stops at the first frame still being signed, which keeps
// the queue in order.
std::vector<Bytes> Router::take_outbound(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  auto& q = it->second.queue;
  std::vector<Bytes> out;
  // A frame still waiting for its signature holds back everything queued behind it.
  while (!q.empty() && q.front()->ready()) {
    auto& f = q.front();
    if (f->is_message) --it->second.queued_messages;
    // If this queue holds the only reference, the bytes are moved out. A frame shared with other
    // peers' queues is copied so those peers still get it.
    out.push_back(f.use_count() == 1 ? std::move(f->bytes) : f->bytes);
    q.pop_front();
  }
  return out;
}

// A peer whose queue starts with a frame still being signed is left out even though it has frames.
std::vector<PeerId> Router::peers_with_outbound() const {
  std::vector<PeerId> out;
  for (const auto& [p, st] : peers_)
    if (has_ready(st)) out.push_back(p);
  return out;
}

std::size_t Router::queued(const PeerId& peer) const {
  auto it = peers_.find(peer);
  // Counts every frame, including control frames and frames still being signed.
  return it == peers_.end() ? 0 : it->second.queue.size();
}

std::vector<Event> Router::take_events() {
  // Events leave in the order they were pushed, and the buffer is emptied.
  std::vector<Event> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

// ---- views ----

std::vector<PeerId> Router::mesh_peers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  return it == mesh_.end() ? std::vector<PeerId>{} : std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::vector<PeerId> Router::fanout_peers(const std::string& topic) const {
  auto it = fanout_.find(topic);
  return it == fanout_.end() ? std::vector<PeerId>{} : std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::vector<PeerId> Router::topic_peers(const std::string& topic) const {
  std::vector<PeerId> out;
  for (const auto& [p, st] : peers_)
    if (st.topics.contains(topic)) out.push_back(p);
  return out;
}

bool Router::in_backoff(const std::string& topic, const PeerId& peer) const {
  auto t = backoff_.find(topic);
  if (t == backoff_.end()) return false;
  auto p = t->second.find(peer);
  // An entry counts only while its end time is in the future, so expired entries that the
  // heartbeat has not yet removed are ignored.
  return p != t->second.end() && p->second > now_();
}

bool Router::has_cached(std::span<const std::uint8_t> id) const { return mcache_.contains(key_of(id)); }

// ---- helpers ----

std::vector<PeerId> Router::pick(std::vector<PeerId> candidates, std::size_t n) {
  // Shuffles with rng_ and keeps the first n. When n is at least the number of candidates, all of
  // them come back in random order.
  std::shuffle(candidates.begin(), candidates.end(), rng_);
  if (candidates.size() > n) candidates.resize(n);
  return candidates;
}

// A candidate is a peer that has announced the topic, is not in exclude and is not in backoff for
// it.
std::vector<PeerId> Router::graft_candidates(const std::string& topic, const std::set<PeerId>& exclude) {
  std::vector<PeerId> out;
  for (const auto& [p, st] : peers_)
    if (st.topics.contains(topic) && !exclude.contains(p) && !in_backoff(topic, p)) out.push_back(p);
  return out;
}

void Router::add_backoff(const std::string& topic, const PeerId& peer, std::chrono::seconds backoff) {
  // The slot keeps the later of the old and new end times, so a short backoff never shortens a
  // longer one. With now+60s already stored, adding 10s leaves now+60s.
  auto until = now_() + backoff;
  auto& slot = backoff_[topic][peer];
  slot = std::max(slot, until);
}

ControlPrune Router::make_prune(const PeerId& peer, const std::string& topic, std::chrono::seconds backoff) {
  // The backoff is recorded on our side for every peer; only peers known to speak 1.1 or 1.2 are
  // told its length.
  add_backoff(topic, peer, backoff);
  ControlPrune p;
  p.topic = topic;
  auto it = peers_.find(peer);
  // 1.0 peers know neither backoff nor peer exchange.
  if (it != peers_.end() && it->second.version != Version::V10) p.backoff_seconds = backoff.count();
  return p;
}

void Router::remember(const Id& id, Bytes id_bytes, const std::string& topic, Bytes encoded) {
  // An id already cached is ignored.
  if (mcache_.contains(id)) return;
  // Evicts oldest entries until both the count limit and the byte limit allow the new message, and
  // stops if nothing is left. A single message larger than mcache_max_bytes is still stored once
  // the cache is empty.
  while (!mcache_.empty() && (mcache_.size() >= config_.mcache_capacity ||
                              mcache_bytes_ + encoded.size() > config_.mcache_max_bytes))
    if (!drop_oldest_cached()) break;
  mcache_bytes_ += encoded.size();
  mcache_.emplace(id, CacheEntry{std::move(encoded), std::move(id_bytes), topic, {}});
  mcache_windows_.front().push_back(id);
}

bool Router::drop_oldest_cached() {
  while (mcache_windows_.size() > 1 && mcache_windows_.back().empty()) mcache_windows_.pop_back();
  if (mcache_windows_.empty() || mcache_windows_.back().empty()) return false;
  auto& oldest = mcache_windows_.back();
  if (auto it = mcache_.find(oldest.front()); it != mcache_.end()) {
    mcache_bytes_ -= it->second.encoded.size();
    mcache_.erase(it);
  }
  oldest.pop_front();
  return true;
}

// ---- subscriptions ----

bool Router::subscribe(const std::string& topic) {
  // A repeated subscribe returns false and sends nothing.
  if (!subscribed_.insert(topic).second) return false;
  Rpc rpc;
  rpc.subscriptions.push_back({true, topic});
  auto frame = encode_rpc(rpc);
  for (const auto& [p, _] : peers_) enqueue(p, frame, false);

  // The mesh starts from the fanout we were already publishing to, topped up to d.
  std::set<PeerId> mesh;
  // Fanout peers not in backoff become the mesh, up to d. The fanout is then dropped because the
  // topic now has a mesh. For example, 4 fanout peers with d=6 leave 2 places for random
  // candidates.
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const auto& p : f->second)
      if (mesh.size() < config_.d && !in_backoff(topic, p)) mesh.insert(p);
    fanout_.erase(f);
    fanout_last_publish_.erase(topic);
  }
  if (mesh.size() < config_.d)
    for (const auto& p : pick(graft_candidates(topic, mesh), config_.d - mesh.size())) mesh.insert(p);
  // Each new mesh member gets its own GRAFT frame.
  for (const auto& p : mesh) {
    ControlMessage c;
    c.graft.push_back({topic});
    send_control(p, std::move(c));
  }
  mesh_[topic] = std::move(mesh);
  return true;
}

bool Router::unsubscribe(const std::string& topic) {
  // Every mesh member is pruned with unsubscribe_backoff, and make_prune also stops us from
  // grafting it back for that long. No fanout is made for the topic.
  if (!subscribed_.erase(topic)) return false;
  Rpc rpc;
  rpc.subscriptions.push_back({false, topic});
  auto frame = encode_rpc(rpc);
  for (const auto& [p, _] : peers_) enqueue(p, frame, false);
  if (auto m = mesh_.find(topic); m != mesh_.end()) {
    for (const auto& p : m->second) {
      ControlMessage c;
      c.prune.push_back(make_prune(p, topic, config_.unsubscribe_backoff));
      send_control(p, std::move(c));
    }
    mesh_.erase(m);
  }
  return true;
}

// ---- publishing ----

PublishOutcome Router::publish(const std::string& topic, std::span<const std::uint8_t> data) {
  PublishOutcome out;
  Message m;
  m.topic = topic;
  m.data.assign(data.begin(), data.end());
  // With a signer, from and seqno are set now and the signature comes later in a SignJob; without
  // one, sign_message signs the message here.
  if (signer_) {
    // The signature comes later; a stand-in of its size makes the size check exact.
    m.from = local_.bytes();
    m.seqno = seqno_bytes(next_seqno_);
    m.signature = Bytes(SIGNATURE_BYTES, 0);
  } else {
    sign_message(m, key_, next_seqno_);
  }
  auto encoded = encode_message(m);
  out.id = message_id(m);
  // The size check uses the whole frame. With the 65536 limit, 65531 encoded bytes give 65535 and
  // pass, while 65533 give 65537 and are refused.
  if (publish_frame_size(encoded.size()) > config_.max_transmit_size) {
    out.kind = PublishOutcome::Kind::Other;
    out.error = "MessageTooLarge";
    return out;
  }
  auto id = key_of(out.id);
  // Refusals leave next_seqno_ unchanged, so a later publish reuses that number.
  if (seen(id)) {
    out.kind = PublishOutcome::Kind::Duplicate;
    return out;
  }

  std::set<PeerId> recipients;
  // flood_publish sends to every peer known on the topic; otherwise only mesh peers receive the
  // message, and only when we are subscribed.
  if (config_.flood_publish) {
    for (const auto& p : topic_peers(topic)) recipients.insert(p);
  } else if (subscribed_.contains(topic)) {
    recipients = mesh_[topic];
  }
  // For a topic we have not joined, the fanout is chosen once from random topic peers, kept while
  // publishes come within fanout_ttl, and timestamped on every publish.
  if (!subscribed_.contains(topic)) {
    auto& f = fanout_[topic];
    if (f.empty())
      for (const auto& p : pick(topic_peers(topic), config_.d)) f.insert(p);
    fanout_last_publish_[topic] = now_();
    if (!config_.flood_publish) recipients = f;
  }
  if (recipients.empty()) {
    out.kind = PublishOutcome::Kind::NoPeersSubscribed;
    return out;
  }

  std::vector<PeerId> room;
  std::size_t full = 0;
  // Peers with a full queue are skipped; the publish is refused only when every recipient is full.
  for (const auto& p : recipients) {
    if (peers_.at(p).queued_messages >= config_.max_send_queue) {
      ++full;
    } else {
      room.push_back(p);
    }
  }
  if (room.empty()) {
    out.kind = PublishOutcome::Kind::AllQueuesFull;
    out.full_queues = full;
    return out;
  }
  // The seqno is used up and the id marked seen only once the message will go out, so a refused
  // publish has no lasting effect.
  ++next_seqno_;
  mark_seen(id);
  auto frame = std::make_shared<Frame>();
  frame->is_message = true;
  if (signer_) {
    // One Frame carrying the job is queued to every recipient with room and holds their place.
    // signing_ keeps what finish_signing needs, and the cache entry waits until the message is
    // signed.
    auto job = std::make_shared<SignJob>();
    m.signature.reset();
    job->message = std::move(m);
    job->key = key_;
    frame->job = job;
    signing_[id] = Signing{frame, room, topic};
    for (const auto& p : room) enqueue(p, frame);
    signer_(std::move(job));
    return out;
  }
  // All recipients share this one Frame, and the encoded message is cached for IWANT.
  append_encoded_publish(frame->bytes, encoded);
  for (const auto& p : room) enqueue(p, frame);
  remember(id, out.id, topic, std::move(encoded));
  return out;
}

// ---- receiving ----

util::Status Router::handle_frame(const PeerId& from, std::span<const std::uint8_t> frame) {
  // The whole frame is refused if the sender is unknown, the frame is too large or decoding fails.
  // Otherwise it is handled in this order: subscriptions first, so a GRAFT for a topic the peer
  // announces in the same frame finds it already in the peer's topics, then messages, then
  // control.
  if (!peers_.contains(from)) return util::fail("frame from a peer without a meshsub stream");
  if (frame.size() > config_.max_transmit_size) return util::fail("rpc frame over the transmit size limit");
  auto rpc = decode_rpc(frame);
  if (!rpc) return util::fail(rpc.error());
  for (const auto& s : rpc->subscriptions) handle_subscription(from, s);
  for (const auto& m : rpc->publish) handle_message(from, m, nullptr);
  if (rpc->control) handle_control(from, *rpc->control);
  return {};
}

util::Status Router::handle_rpc(const PeerId& from, const Rpc& rpc, const std::vector<util::Result<PeerId>>& checked) {
  if (!peers_.contains(from)) return util::fail("frame from a peer without a meshsub stream");
  // The checks pair with the messages by index, so their counts must match.
  if (checked.size() != rpc.publish.size()) return util::fail("one check per message is needed");
  for (const auto& s : rpc.subscriptions) handle_subscription(from, s);
  for (std::size_t i = 0; i < rpc.publish.size(); ++i) handle_message(from, rpc.publish[i], &checked[i]);
  if (rpc.control) handle_control(from, *rpc.control);
  return {};
}

bool Router::wants(const Message& m) const {
  // Makes the same first two tests as handle_message, so a false result means the signature check
  // can be skipped.
  return subscribed_.contains(m.topic) && !seen(key_of(message_id(m)));
}

void Router::handle_subscription(const PeerId& from, const SubOpts& s) {
  auto& st = peers_.at(from);
  if (s.subscribe) {
    // A repeated subscription is ignored and raises no event.
    if (!st.topics.insert(s.topic).second) return;
    events_.push_back(SubscribedEvent{from, s.topic});
    // Join a new peer to a thin mesh at once rather than at the next heartbeat.
    if (subscribed_.contains(s.topic)) {
      auto& mesh = mesh_[s.topic];
      // The peer joins at once only while the mesh is below d_lo and the peer is not in backoff.
      if (mesh.size() < config_.d_lo && !mesh.contains(from) && !in_backoff(s.topic, from)) {
        mesh.insert(from);
        ControlMessage c;
        c.graft.push_back({s.topic});
        send_control(from, std::move(c));
      }
    }
  } else {
    // An unsubscribing peer leaves our mesh and fanout without a PRUNE.
    if (!st.topics.erase(s.topic)) return;
    if (auto m = mesh_.find(s.topic); m != mesh_.end()) m->second.erase(from);
    if (auto f = fanout_.find(s.topic); f != fanout_.end()) f->second.erase(from);
    events_.push_back(UnsubscribedEvent{from, s.topic});
  }
}

void Router::handle_message(const PeerId& from, const Message& m, const util::Result<PeerId>* checked) {
  if (!subscribed_.contains(m.topic)) return;
  auto id_bytes = message_id(m);
  auto id = key_of(id_bytes);
  if (seen(id)) return;
  // A message that fails its checks is not marked seen: a forgery carrying a real
  // message's id must not shut the real one out.
  auto author = checked ? *checked : validate_signed(m);
  if (!author) return;
  mark_seen(id);
  // The received bytes are reused when present, which avoids encoding the message again.
  const Bytes& encoded = m.raw.empty() ? encode_message(m) : m.raw;

  auto& mesh = mesh_[m.topic];
  // The IDONTWANT goes only to 1.2 mesh peers other than the sender, and it is queued ahead of the
  // forwarded copies.
  if (m.data.size() >= config_.idontwant_min_bytes) {
    ControlMessage dont;
    dont.idontwant.push_back({{id_bytes}});
    for (const auto& p : mesh) {
      if (p == from) continue;
      auto it = peers_.find(p);
      if (it != peers_.end() && it->second.version == Version::V12) send_control(p, dont);
    }
  }
  // The message is forwarded to mesh peers except the sender, the author and peers that sent
  // IDONTWANT for it; a full queue means that peer is skipped.
  for (const auto& p : mesh) {
    if (p == from || p == *author) continue;
    auto it = peers_.find(p);
    if (it == peers_.end() || it->second.dont_send.contains(id)) continue;
    send_message_frame(p, encoded);
  }
  remember(id, id_bytes, m.topic, encoded);
  events_.push_back(MessageEvent{*author, from, m.topic, m.data, std::move(id_bytes)});
}

void Router::handle_control(const PeerId& from, const ControlMessage& c) {
  auto& st = peers_.at(from);
  // IWANT and PRUNE answers are collected here and sent as one RPC at the end, which is dropped
  // when empty.
  ControlMessage reply;

  for (const auto& ih : c.ihave) {
    // IHAVEs count against the per-heartbeat limit even for topics we have not joined. The break
    // drops every remaining IHAVE in this frame. ids_asked caps the ids asked of the peer across
    // the whole heartbeat.
    if (st.ihaves_heard >= config_.max_ihave_messages) break;
    ++st.ihaves_heard;
    if (!subscribed_.contains(ih.topic)) continue;
    ControlIWant want;
    for (const auto& raw : ih.message_ids) {
      if (st.ids_asked >= config_.max_ihave_length) break;
      auto id = key_of(raw);
      if (seen(id)) continue;
      want.message_ids.push_back(raw);
      ++st.ids_asked;
    }
    if (!want.message_ids.empty()) reply.iwant.push_back(std::move(want));
  }

  for (const auto& iw : c.iwant) {
    for (const auto& raw : iw.message_ids) {
      auto it = mcache_.find(key_of(raw));
      if (it == mcache_.end()) continue;
      // Answers are counted per peer and message, capped at gossip_retransmission; a count is used
      // even when the peer's queue refuses the copy.
      auto& answers = it->second.iwant_answers[from];
      if (answers >= config_.gossip_retransmission) continue;
      ++answers;
      send_message_frame(from, it->second.encoded);
    }
  }

  for (const auto& g : c.graft) {
    if (!subscribed_.contains(g.topic)) {
      reply.prune.push_back(make_prune(from, g.topic, config_.prune_backoff));
      continue;
    }
    auto& mesh = mesh_[g.topic];
    if (mesh.contains(from)) continue;
    // A graft inside our backoff, or into a full mesh from a peer that dialled us, is
    // answered with a prune.
    if (in_backoff(g.topic, from) || (mesh.size() >= config_.d_hi && !st.outbound)) {
      reply.prune.push_back(make_prune(from, g.topic, config_.prune_backoff));
      continue;
    }
    mesh.insert(from);
  }

  for (const auto& p : c.prune) {
    if (auto m = mesh_.find(p.topic); m != mesh_.end()) m->second.erase(from);
    // Uses the peer's backoff when it gave one, else prune_backoff. The backoff is recorded even
    // when we have no mesh for the topic.
    auto backoff = p.backoff_seconds ? std::chrono::seconds(*p.backoff_seconds) : config_.prune_backoff;
    add_backoff(p.topic, from, backoff);
  }

  for (const auto& d : c.idontwant) {
    for (const auto& raw : d.message_ids) {
      if (st.dont_send.size() >= config_.max_idontwant_ids) break;
      // The cap counts all stored ids. emplace keeps the heartbeat of an id already present, so a
      // repeat does not extend its life.
      st.dont_send.emplace(key_of(raw), heartbeats_);
    }
  }

  send_control(from, std::move(reply));
}

// ---- heartbeat ----

void Router::emit_gossip(const std::string& topic, const std::set<PeerId>& exclude,
                         std::map<PeerId, ControlMessage>& control) {
  // Advertises cached ids of this topic from the newest mcache_gossip windows, sampled at random
  // down to max_ihave_length.
  std::vector<Bytes> ids;
  for (std::size_t w = 0; w < std::min(config_.mcache_gossip, mcache_windows_.size()); ++w)
    for (const auto& id : mcache_windows_[w]) {
      auto it = mcache_.find(id);
      if (it != mcache_.end() && it->second.topic == topic) ids.push_back(it->second.id);
    }
  if (ids.empty()) return;
  if (ids.size() > config_.max_ihave_length) {
    std::shuffle(ids.begin(), ids.end(), rng_);
    ids.resize(config_.max_ihave_length);
  }
  std::vector<PeerId> candidates;
  for (const auto& [p, st] : peers_)
    if (st.topics.contains(topic) && !exclude.contains(p)) candidates.push_back(p);
  // The count is the larger of d_lazy and the gossip_factor share. With 0.25, 40 candidates give
  // 10 peers while 8 candidates give 6 (all 8 when n is not smaller than the count).
  auto n = std::max(config_.d_lazy,
                    static_cast<std::size_t>(std::ceil(config_.gossip_factor * static_cast<double>(candidates.size()))));
  for (const auto& p : pick(std::move(candidates), n)) control[p].ihave.push_back({topic, ids});
}

void Router::heartbeat() {
  auto now = now_();
  ++heartbeats_;
  std::map<PeerId, ControlMessage> control;

  for (const auto& topic : subscribed_) {
    auto& mesh = mesh_[topic];
    // Below d_lo the mesh is refilled toward d: a mesh of 3 with d=6 picks up to 3 candidates.
    if (mesh.size() < config_.d_lo) {
      for (const auto& p : pick(graft_candidates(topic, mesh), config_.d - mesh.size())) {
        mesh.insert(p);
        control[p].graft.push_back({topic});
      }
    }
    if (mesh.size() > config_.d_hi) {
      // Keep d peers at random, d_out of them outbound when we have them.
      std::vector<PeerId> all(mesh.begin(), mesh.end());
      std::shuffle(all.begin(), all.end(), rng_);
      std::set<PeerId> kept;
      // First up to d_out outbound peers, then any others up to d, are kept. For example, 14 peers
      // become 6, and the other 8 are pruned with backoff.
      for (const auto& p : all)
        if (kept.size() < config_.d_out && peers_.at(p).outbound) kept.insert(p);
      for (const auto& p : all)
        if (kept.size() < config_.d) kept.insert(p);
      for (const auto& p : all)
        if (!kept.contains(p)) control[p].prune.push_back(make_prune(p, topic, config_.prune_backoff));
      mesh = std::move(kept);
    }
    std::size_t outbound_in_mesh = std::count_if(mesh.begin(), mesh.end(), [&](const PeerId& p) { return peers_.at(p).outbound; });
    // Outbound peers are added even when that takes the mesh past d, until d_out are present or no
    // outbound candidates are left.
    if (outbound_in_mesh < config_.d_out) {
      std::vector<PeerId> outs;
      for (const auto& p : graft_candidates(topic, mesh))
        if (peers_.at(p).outbound) outs.push_back(p);
      for (const auto& p : pick(std::move(outs), config_.d_out - outbound_in_mesh)) {
        mesh.insert(p);
        control[p].graft.push_back({topic});
      }
    }
    emit_gossip(topic, mesh, control);
  }

  for (auto it = fanout_.begin(); it != fanout_.end();) {
    const auto& topic = it->first;
    auto last = fanout_last_publish_.find(topic);
    // A fanout expires fanout_ttl after its last publish, together with its timestamp.
    if (last == fanout_last_publish_.end() || last->second + config_.fanout_ttl <= now) {
      fanout_last_publish_.erase(topic);
      it = fanout_.erase(it);
      continue;
    }
    auto& f = it->second;
    // Peers that have left or unsubscribed are removed, then the fanout is topped up toward d from
    // topic peers.
    std::erase_if(f, [&](const PeerId& p) { return !peers_.contains(p) || !peers_.at(p).topics.contains(topic); });
    if (f.size() < config_.d) {
      std::vector<PeerId> more;
      for (const auto& p : topic_peers(topic))
        if (!f.contains(p)) more.push_back(p);
      for (const auto& p : pick(std::move(more), config_.d - f.size())) f.insert(p);
    }
    emit_gossip(topic, f, control);
    ++it;
  }

  // Grafts, prunes and IHAVEs for a peer leave together as one control RPC.
  for (auto& [p, c] : control) send_control(p, std::move(c));

  // Age the caches.
  mcache_windows_.emplace_front();
  while (mcache_windows_.size() > config_.mcache_len) {
    for (const auto& id : mcache_windows_.back()) {
      if (auto e = mcache_.find(id); e != mcache_.end()) {
        mcache_bytes_ -= e->second.encoded.size();
        mcache_.erase(e);
      }
    }
    mcache_windows_.pop_back();
  }
  seen_.age(now);
  for (auto& [topic, peers] : backoff_) std::erase_if(peers, [&](const auto& e) { return e.second <= now; });
  std::erase_if(backoff_, [](const auto& e) { return e.second.empty(); });
  // Per-heartbeat IHAVE limits start over. An IDONTWANT id is dropped once mcache_len heartbeats
  // have passed: one from heartbeat 10 with length 5 goes at heartbeat 15.
  for (auto& [_, st] : peers_) {
    st.ihaves_heard = 0;
    st.ids_asked = 0;
    std::erase_if(st.dont_send, [&](const auto& e) { return e.second + config_.mcache_len <= heartbeats_; });
  }
}

}  // namespace kelvo::net::gossipsub
