/*
 * Implements Kademlia-style DHT parts: keys are SHA-256 digests of ids and record keys, a routing
 * table keeps k-buckets indexed by the first bit where a key differs from the local one, and a
 * bounded store holds records. Node ties these to a Transport. It answers requests only in server
 * mode, which it takes when the mode is forced to server or, without a forced mode, when it has an
 * external address. It fills the table from identify results and lookup answers. Lookups keep a
 * candidate list sorted by distance and keep up to alpha requests in flight until the k nearest
 * live candidates have all answered. Callbacks hold a shared alive flag so replies after
 * destruction are dropped, and events queue until take_events drains them.
 */
#include "net/kad.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "net/address_policy.h"

namespace kelvo::net::kad {

namespace {
// Random ids tried when choosing bootstrap targets: enough to reach the eight or so
// furthest buckets, which are the only ones a random key lands in with any chance.
constexpr std::size_t BOOTSTRAP_KEY_TRIES = 1024;
}  // namespace

// Orders bytes lexicographically, with a prefix before any longer buffer that starts with it:
// {1,2} < {1,2,0} < {1,3}. The common-length check keeps memcmp away from empty buffers.
bool BytesLess::operator()(const Bytes& a, const Bytes& b) const {
  const std::size_t common = std::min(a.size(), b.size());
  if (common != 0)
    if (int c = std::memcmp(a.data(), b.data(), common); c != 0) return c < 0;
  return a.size() < b.size();
}

// Peer ids and record keys both go through this hash, so they share one key space and distances
// between them are comparable.
Key key_of(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  Key k;
  crypto_hash_sha256(k.data(), bytes.data(), bytes.size());
  return k;
}

Key distance(const Key& a, const Key& b) {
  Key d;
  for (std::size_t i = 0; i < KEY_BYTES; ++i) d[i] = a[i] ^ b[i];
  return d;
}

// Counts buckets from the far end: a first differing bit at position p (0 is the top bit of byte
// 0) gives BUCKETS - 1 - p. A byte-0 difference of 0x20 has two leading zeros, giving BUCKETS - 3.
// Identical keys, such as the local id, have no bucket.
std::optional<std::size_t> bucket_index(const Key& local, const Key& other) {
  for (std::size_t i = 0; i < KEY_BYTES; ++i) {
    std::uint8_t x = local[i] ^ other[i];
    if (x != 0) return BUCKETS - 1 - (i * 8 + static_cast<std::size_t>(std::countl_zero(x)));
  }
  return std::nullopt;
}

std::string_view mode_name(Mode m) { return m == Mode::Server ? "server" : "client"; }

// ---- routing table ----

RoutingTable::RoutingTable(const PeerId& local, std::size_t k) : local_key_(key_of(local)), k_(k), buckets_(BUCKETS) {}

// A known peer moves to the back (most recently seen), and new addresses are appended without
// duplicates. A new peer in a full bucket becomes its single pending contact, replacing any
// earlier one, and the front entry, least recently seen, is returned for the caller to probe.
RoutingTable::Outcome RoutingTable::insert(const PeerId& peer, std::vector<Multiaddr> addrs) {
  auto idx = bucket_index(local_key_, key_of(peer));
  if (!idx) return {Insert::Refused, std::nullopt};
  auto& b = buckets_[*idx];
  auto it = std::find_if(b.entries.begin(), b.entries.end(), [&](const Contact& c) { return c.id == peer; });
  if (it != b.entries.end()) {
    Contact c = std::move(*it);
    b.entries.erase(it);
    for (auto& a : addrs)
      if (std::find(c.addrs.begin(), c.addrs.end(), a) == c.addrs.end()) c.addrs.push_back(std::move(a));
    b.entries.push_back(std::move(c));
    return {Insert::Updated, std::nullopt};
  }
  if (b.entries.size() < k_) {
    b.entries.push_back({peer, std::move(addrs)});
    return {Insert::Added, std::nullopt};
  }
  b.pending = Contact{peer, std::move(addrs)};
  return {Insert::Pending, b.entries.front().id};
}

// Settles a probe started by a Pending insert. If the probed peer is alive it moves to the back
// and the pending contact is dropped. If it is dead it is removed, and the pending contact, if
// any, takes the freed slot and is returned for reporting. A probed peer already gone from its
// bucket changes nothing.
std::optional<PeerId> RoutingTable::probe_result(const PeerId& probed, bool alive) {
  auto idx = bucket_index(local_key_, key_of(probed));
  if (!idx) return std::nullopt;
  auto& b = buckets_[*idx];
  auto it = std::find_if(b.entries.begin(), b.entries.end(), [&](const Contact& c) { return c.id == probed; });
  if (it == b.entries.end()) return std::nullopt;
  if (alive) {
    Contact c = std::move(*it);
    b.entries.erase(it);
    b.entries.push_back(std::move(c));
    b.pending.reset();
    return std::nullopt;
  }
  b.entries.erase(it);
  if (!b.pending) return std::nullopt;
  PeerId added = b.pending->id;
  b.entries.push_back(std::move(*b.pending));
  b.pending.reset();
  return added;
}

// Also clears a matching pending contact, so a removed peer cannot enter later through
// probe_result. Returns true only when an entry itself was removed.
bool RoutingTable::remove(const PeerId& peer) {
  auto idx = bucket_index(local_key_, key_of(peer));
  if (!idx) return false;
  auto& b = buckets_[*idx];
  if (b.pending && b.pending->id == peer) b.pending.reset();
  auto it = std::find_if(b.entries.begin(), b.entries.end(), [&](const Contact& c) { return c.id == peer; });
  if (it == b.entries.end()) return false;
  b.entries.erase(it);
  return true;
}

const Contact* RoutingTable::find(const PeerId& peer) const {
  auto idx = bucket_index(local_key_, key_of(peer));
  if (!idx) return nullptr;
  for (const auto& c : buckets_[*idx].entries)
    if (c.id == peer) return &c;
  return nullptr;
}

bool RoutingTable::contains(const PeerId& peer) const { return find(peer) != nullptr; }

// Scans every bucket and sorts by XOR distance to target under Key's <, nearest first. It returns
// copies, so the table may change afterwards, and exclude keeps a requester out of its own answer.
std::vector<Contact> RoutingTable::closest(const Key& target, std::size_t n, const PeerId* exclude) const {
  std::vector<std::pair<Key, const Contact*>> all;
  for (const auto& b : buckets_)
    for (const auto& c : b.entries)
      if (!exclude || c.id != *exclude) all.emplace_back(distance(key_of(c.id), target), &c);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Contact> out;
  for (std::size_t i = 0; i < std::min(n, all.size()); ++i) out.push_back(*all[i].second);
  return out;
}

std::size_t RoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& b : buckets_) n += b.entries.size();
  return n;
}

std::vector<std::size_t> RoutingTable::non_empty_buckets() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < BUCKETS; ++i)
    if (!buckets_[i].entries.empty()) out.push_back(i);
  return out;
}

std::vector<PeerId> RoutingTable::bucket(std::size_t index) const {
  std::vector<PeerId> out;
  for (const auto& c : buckets_.at(index).entries) out.push_back(c.id);
  return out;
}

// ---- record store ----

util::Status RecordStore::put(Record r) {
  // The count limit applies only to new keys; replacing an existing key succeeds whenever the
  // value fits.
  if (r.value.size() > MAX_RECORD_VALUE_BYTES) return util::fail("record value too large");
  if (!records_.contains(r.key) && records_.size() >= MAX_RECORDS) return util::fail("record store full");
  records_[r.key] = std::move(r);
  return {};
}

std::optional<Record> RecordStore::get(const Bytes& key) const {
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// ---- node ----

struct Node::Lookup {
  enum class Kind { FindNode, GetValue };
  // New means not asked yet, Waiting means a request is out, and Succeeded and Failed are final.
  // Only a Waiting candidate accepts an answer.
  enum class State { New, Waiting, Succeeded, Failed };
  struct Candidate {
    Contact contact;
    Key dist;
    State state = State::New;
  };
  Kind kind = Kind::FindNode;
  Bytes key;
  Key target;
  std::vector<Candidate> candidates;  // nearest first
  std::size_t in_flight = 0;
  // Counts successful answers; find_node fails when a lookup ends with none.
  std::size_t answered = 0;
  // Set once, by finish or by an empty start; after that, answers only give back their in_flight
  // slot.
  bool done = false;
  std::optional<Record> found;
  std::function<void(Lookup&)> on_done;

  // Skips the local node and any peer already listed, which keeps its state, then inserts with
  // lower_bound so candidates stay sorted nearest first.
  void add(const Contact& c, const PeerId& local) {
    if (c.id == local) return;
    for (auto& e : candidates)
      if (e.contact.id == c.id) return;
    Candidate cand{c, distance(key_of(c.id), target)};
    auto pos = std::lower_bound(candidates.begin(), candidates.end(), cand.dist,
                                [](const Candidate& e, const Key& d) { return e.dist < d; });
    candidates.insert(pos, std::move(cand));
  }
  // Gives up to k contacts that answered, in distance order; New, Waiting and Failed candidates
  // are left out.
  std::vector<Contact> result(std::size_t k) const {
    std::vector<Contact> out;
    for (const auto& c : candidates)
      if (c.state == State::Succeeded && out.size() < k) out.push_back(c.contact);
    return out;
  }
};

// A seed of 0 means no fixed seed, so random_device is used; a nonzero seed makes the bootstrap's
// random targets reproducible.
Node::Node(const PeerId& local, Config config, Transport& transport)
    : local_(local),
      config_(std::move(config)),
      transport_(transport),
      table_(local, config_.k),
      rng_(config_.seed != 0 ? config_.seed : std::random_device{}()),
      alive_(std::make_shared<bool>(true)) {}

// alive_ is shared with every transport callback; clearing it makes callbacks that arrive later
// return before touching this Node.
Node::~Node() { *alive_ = false; }

void Node::set_mode(std::optional<Mode> forced) {
  forced_ = forced;
  update_mode();
}

void Node::add_external_address(const Multiaddr& a) {
  external_.insert(a.bytes());
  update_mode();
}

void Node::remove_external_address(const Multiaddr& a) {
  external_.erase(a.bytes());
  update_mode();
}

// A forced mode wins; otherwise any external address makes this node a server. ModeChangedEvent is
// queued only on an actual change, so repeated calls add nothing.
void Node::update_mode() {
  Mode m = forced_ ? *forced_ : (external_.empty() ? Mode::Client : Mode::Server);
  if (m == mode_) return;
  mode_ = m;
  events_.push_back(ModeChangedEvent{m});
}

// Only a server lists config_.protocol, the same entry on_identify looks for in a peer's protocols
// before keeping it in the table.
std::vector<std::string> Node::advertised_protocols() const {
  if (mode_ == Mode::Server) return {config_.protocol};
  return {};
}

std::vector<Event> Node::take_events() {
  std::vector<Event> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

// Reports only Added, and later the pending contact that replaces a dead oldest entry; Updated and
// Refused stay silent.
void Node::insert_contact(const PeerId& peer, std::vector<Multiaddr> addrs) {
  auto outcome = table_.insert(peer, std::move(addrs));
  if (outcome.result == RoutingTable::Insert::Added) {
    events_.push_back(RoutingUpdatedEvent{peer, true});
    return;
  }
  if (outcome.result != RoutingTable::Insert::Pending) return;
  // The bucket is full: its oldest entry keeps its place if it still answers.
  const Contact* oldest = table_.find(*outcome.probe);
  if (!oldest) return;
  Message ping;
  ping.type = MessageType::Ping;
  auto alive = alive_;
  PeerId probed = *outcome.probe;
  // The ping's outcome decides: any reply keeps the oldest entry, an error evicts it in favour of
  // the pending contact. probed is copied by value into the callback, which runs when the reply
  // arrives.
  transport_.send(*oldest, ping, [this, alive, probed](util::Result<Message> r) {
    if (!*alive) return;
    if (auto added = table_.probe_result(probed, r.has_value())) events_.push_back(RoutingUpdatedEvent{*added, true});
  });
}

void Node::add_address(const PeerId& peer, const Multiaddr& addr) {
  if (peer == local_) return;
  insert_contact(peer, {addr.without_p2p()});
}

void Node::on_identify(const PeerId& peer, const std::vector<std::string>& protocols,
                       const std::vector<Multiaddr>& listen) {
  if (peer == local_) return;
  // A peer that does not list the DHT protocol is removed from the table, so it is not asked in
  // later lookups.
  bool server = std::find(protocols.begin(), protocols.end(), config_.protocol) != protocols.end();
  if (!server) {
    table_.remove(peer);
    return;
  }
  std::vector<Multiaddr> addrs;
  for (const auto& a : listen) {
    // When only_public_addrs is set, addresses failing is_public_addr are dropped; the rest are
    // deduplicated after without_p2p.
    if (config_.only_public_addrs && !is_public_addr(a)) continue;
    auto bare = a.without_p2p();
    if (std::find(addrs.begin(), addrs.end(), bare) == addrs.end()) addrs.push_back(std::move(bare));
  }
  if (addrs.empty()) return;  // nothing another peer could use
  insert_contact(peer, std::move(addrs));
}

Peer Node::to_wire(const Contact& c) const {
  Peer p;
  p.id = c.id.bytes();
  for (const auto& a : c.addrs) p.addrs.push_back(a.bytes());
  return p;
}

// Up to k of our contacts nearest the key's hash, never including the requester itself.
std::vector<Peer> Node::closer_peers(const Bytes& key, const PeerId& requester) const {
  std::vector<Peer> out;
  for (const auto& c : table_.closest(key_of(key), config_.k, &requester)) out.push_back(to_wire(c));
  return out;
}

// A client answers nothing. nullopt is also the reply to AddProvider and to a PutValue that is
// malformed or refused by the store.
std::optional<Message> Node::handle_request(const PeerId& from, const Message& request) {
  if (mode_ == Mode::Client) return std::nullopt;
  Message resp;
  resp.type = request.type;
  switch (request.type) {
    case MessageType::Ping:
      return resp;
    case MessageType::FindNode:
    case MessageType::GetProviders:  // no provider records kept: closer peers only
      resp.key = request.key;
      resp.closer_peers = closer_peers(request.key, from);
      return resp;
    case MessageType::GetValue:
      resp.key = request.key;
      resp.record = records_.get(request.key);
      resp.closer_peers = closer_peers(request.key, from);
      return resp;
    case MessageType::PutValue: {
      // Requires a record whose key matches a non-empty request key; anything else gets no
      // response.
      if (!request.record || request.record->key != request.key || request.key.empty()) return std::nullopt;
      Record r = *request.record;
      // The sender's time_received is cleared, so the stored and echoed record never carries it.
      r.time_received.clear();
      if (!records_.put(r)) return std::nullopt;
      resp.key = request.key;
      resp.record = std::move(r);
      return resp;
    }
    case MessageType::AddProvider:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- lookups ----

void Node::start_lookup(std::shared_ptr<Lookup> q) {
  // Seeds the candidates with the k nearest contacts. With none, on_done runs at once with an
  // empty list, which every caller reports as NO_KNOWN_PEERS.
  for (const auto& c : table_.closest(q->target, config_.k)) q->add(c, local_);
  if (q->candidates.empty()) {
    q->done = true;
    q->on_done(*q);
    return;
  }
  pump(std::move(q));
}

// Walks candidates nearest first, skipping Failed ones, over a window of the k nearest live ones;
// New ones are sent while in_flight plus new sends stays below alpha. With k=3, alpha=2, in_flight
// 0 and states [Succeeded, New, Failed, New, New], the window is positions 0, 1 and 3, positions 1
// and 3 are sent, and position 4 waits.
void Node::pump(std::shared_ptr<Lookup> q) {
  if (q->done) return;
  std::vector<Contact> to_send;
  std::size_t live = 0;
  bool open = false;  // some of the k nearest live candidates have not answered yet
  for (auto& c : q->candidates) {
    if (c.state == Lookup::State::Failed) continue;
    if (live == config_.k) break;
    ++live;
    if (c.state == Lookup::State::New && q->in_flight + to_send.size() < config_.alpha) {
      c.state = Lookup::State::Waiting;
      to_send.push_back(c.contact);
    }
    if (c.state == Lookup::State::New || c.state == Lookup::State::Waiting) open = true;
  }
  // With the window closed but replies still in flight from peers pushed out by nearer candidates,
  // the lookup waits; their answers pump again.
  if (!open && q->in_flight == 0 && to_send.empty()) {
    finish(q);
    return;
  }
  q->in_flight += to_send.size();
  for (const auto& c : to_send) {
    Message req;
    req.type = q->kind == Lookup::Kind::GetValue ? MessageType::GetValue : MessageType::FindNode;
    req.key = q->key;
    auto alive = alive_;
    PeerId id = c.id;
    // Capturing q keeps the lookup alive until every reply has come back; alive drops replies
    // after the Node is gone.
    transport_.send(c, std::move(req), [this, alive, q, id](util::Result<Message> r) {
      if (*alive) on_answer(q, id, std::move(r));
    });
  }
}

void Node::finish(std::shared_ptr<Lookup> q) {
  if (q->done) return;
  q->done = true;
  q->on_done(*q);
}

// Ignores replies from unknown peers or from candidates not Waiting. in_flight is given back even
// after done, but nothing else changes then.
void Node::on_answer(const std::shared_ptr<Lookup>& q, const PeerId& from, util::Result<Message> r) {
  auto it = std::find_if(q->candidates.begin(), q->candidates.end(),
                         [&](const Lookup::Candidate& c) { return c.contact.id == from; });
  if (it == q->candidates.end() || it->state != Lookup::State::Waiting) return;
  --q->in_flight;
  if (q->done) return;
  if (!r) {
    it->state = Lookup::State::Failed;
    // A peer that does not answer is no use as a DHT server.
    table_.remove(from);
    pump(q);
    return;
  }
  it->state = Lookup::State::Succeeded;
  ++q->answered;
  Contact answered = it->contact;
  // The answering peer goes into the routing table, refreshing its entry or starting a probe if
  // its bucket is full.
  insert_contact(answered.id, answered.addrs);
  // Closer peers with unparsable ids are skipped; unparsable addresses are dropped, but the peer
  // is still added, possibly with no address.
  for (const auto& p : r->closer_peers) {
    auto id = PeerId::from_bytes(p.id);
    if (!id) continue;
    Contact c{*id, {}};
    for (const auto& a : p.addrs)
      if (auto ma = Multiaddr::from_bytes(a)) c.addrs.push_back(std::move(*ma));
    q->add(c, local_);
  }
  // A GetValue ends at the first matching record without waiting for other replies, which later
  // only give back their in_flight slot.
  if (q->kind == Lookup::Kind::GetValue && r->record && r->record->key == q->key) {
    q->found = *r->record;
    finish(q);
    return;
  }
  pump(q);
}

// Fails with NO_KNOWN_PEERS when there were no candidates, or with an error when none answered;
// otherwise returns up to k answered contacts nearest the target's hash.
void Node::find_node(const PeerId& target, FindNodeDone done) {
  auto q = std::make_shared<Lookup>();
  q->key = target.bytes();
  q->target = key_of(q->key);
  std::size_t k = config_.k;
  q->on_done = [done = std::move(done), k](Lookup& l) {
    if (l.candidates.empty()) return done(util::fail(std::string(NO_KNOWN_PEERS)));
    if (l.answered == 0) return done(util::fail("no peer answered the lookup"));
    done(l.result(k));
  };
  start_lookup(std::move(q));
}

void Node::get_value(const Bytes& key, GetValueDone done) {
  // A record held locally is returned at once, with no network lookup.
  if (auto local = records_.get(key)) return done(*local);
  auto q = std::make_shared<Lookup>();
  q->kind = Lookup::Kind::GetValue;
  q->key = key;
  q->target = key_of(key);
  q->on_done = [done = std::move(done)](Lookup& l) {
    if (l.found) return done(*l.found);
    if (l.candidates.empty()) return done(util::fail(std::string(NO_KNOWN_PEERS)));
    done(util::fail("record not found"));
  };
  start_lookup(std::move(q));
}

// Stores the record locally first, and a record the store refuses is sent nowhere. A lookup on the
// record key then finds up to k answering peers, and each gets a PutValue. done receives how many
// replies carried a record back: 3 targets with 2 such replies give 2.
void Node::put_value(Record record, PutValueDone done) {
  if (auto ok = records_.put(record); !ok) return done(util::fail(ok.error()));
  auto q = std::make_shared<Lookup>();
  q->key = record.key;
  q->target = key_of(record.key);
  std::size_t k = config_.k;
  auto alive = alive_;
  q->on_done = [this, alive, record, done = std::move(done), k](Lookup& l) {
    if (l.candidates.empty()) return done(util::fail(std::string(NO_KNOWN_PEERS)));
    auto targets = l.result(k);
    if (targets.empty()) return done(util::fail("no peer answered the lookup"));
    struct Tally {
      std::size_t waiting, stored = 0;
    };
    // waiting starts at the number of targets, and each reply, success or error, counts it down;
    // done runs once, when it reaches zero.
    auto tally = std::make_shared<Tally>(Tally{targets.size()});
    for (const auto& c : targets) {
      Message put;
      put.type = MessageType::PutValue;
      put.key = record.key;
      put.record = record;
      transport_.send(c, std::move(put), [alive, tally, done](util::Result<Message> r) {
        if (!*alive) return;
        if (r && r->record) ++tally->stored;
        if (--tally->waiting == 0) done(tally->stored);
      });
    }
  };
  start_lookup(std::move(q));
}

// Returns at once, with progress reported through BootstrapStepEvent; a call while a bootstrap is
// running succeeds without starting another.
util::Status Node::bootstrap() {
  if (table_.size() == 0) return util::fail(std::string(NO_KNOWN_PEERS));
  if (bootstrapping_) return {};
  bootstrapping_ = true;
  // The first target is our own id, which fills the buckets nearest us before random targets are
  // chosen.
  bootstrap_targets_ = {local_};
  bootstrap_step(0);
  return {};
}

void Node::bootstrap_step(std::size_t index) {
  auto alive = alive_;
  find_node(bootstrap_targets_[index], [this, alive, index](util::Result<std::vector<Contact>> r) {
    if (!*alive) return;
    if (index == 0) {
      // After the own id: one random id for each bucket from the nearest filled one
      // outwards, where a random key can land.
      auto filled = table_.non_empty_buckets();
      // lowest is the nearest non-empty bucket. If the table is empty by now it is BUCKETS, so no
      // random id qualifies and the bootstrap ends after this step.
      std::size_t lowest = filled.empty() ? BUCKETS : filled.front();
      std::map<std::size_t, PeerId> per_bucket;
      // Random public keys are hashed and placed in buckets; emplace keeps the first id found for
      // each bucket, so each gets at most one target.
      for (std::size_t i = 0; i < BOOTSTRAP_KEY_TRIES; ++i) {
        PublicKey k;
        for (auto& b : k.bytes) b = static_cast<std::uint8_t>(rng_());
        auto id = PeerId::from_public_key(k);
        auto idx = bucket_index(table_.local_key(), key_of(id));
        if (idx && *idx >= lowest) per_bucket.emplace(*idx, id);
      }
      // Queues targets from the highest bucket index, the farthest, inward.
      for (auto it = per_bucket.rbegin(); it != per_bucket.rend(); ++it) bootstrap_targets_.push_back(it->second);
    }
    BootstrapStepEvent step;
    step.ok = r.has_value();
    step.peer = bootstrap_targets_[index];
    if (!r) step.error = r.error();
    // With our own id plus 3 random targets, step 0 reports 3 remaining and step 3 reports 0.
    step.steps_remaining = bootstrap_targets_.size() - index - 1;
    events_.push_back(step);
    // Steps run one after another, each started from the previous lookup's callback, and a failed
    // step does not stop the rest.
    if (index + 1 < bootstrap_targets_.size()) {
      bootstrap_step(index + 1);
    } else {
      bootstrapping_ = false;
    }
  });
}

}  // namespace kelvo::net::kad
