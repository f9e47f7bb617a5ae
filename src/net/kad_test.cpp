/*
 * Checks the DHT without sockets: the codec, bucket arithmetic, eviction by ping, the answers to
 * each request kind, the mode switch, and which identify reports enter the table. Sim links nodes
 * through a FIFO queue of requests. run delivers them one at a time through encode and decode and
 * calls each done at once, which may queue further requests. It therefore loops until the network
 * is quiet. NetworkFixture builds 64 server nodes that start knowing only a sparse ring and checks
 * that lookups, bootstrap and records behave as in a full network.
 */
#include "net/kad.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>

namespace kelvo::net::kad {
namespace {

// Cheap distinct peer ids: the key bytes need not be a curve point for routing.
PeerId peer_n(std::uint32_t n) {
  PublicKey k;
  // n goes into the first four key bytes, so distinct n below 2^32 give distinct keys; the last
  // byte is fixed.
  for (std::size_t i = 0; i < 4; ++i) k.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  k.bytes[31] = 0x5a;
  return PeerId::from_public_key(k);
}

// On the tests' "public" segment: identify's listen addresses pass the address policy.
Multiaddr addr_n(std::uint32_t n) { return *Multiaddr::parse("/ip4/198.18.0.1/tcp/" + std::to_string(4000 + n)); }
Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

// A network of nodes that call each other through a queue of requests; every request
// and answer goes through the wire encoding.
struct Sim {
  // One request in flight: who sent it, to whom, and the callback that receives the answer or
  // error.
  struct Pending {
    PeerId from, to;
    Message request;
    std::function<void(util::Result<Message>)> done;
  };
  // Each node's Transport: sending only queues; nothing is delivered until run.
  struct Link : Transport {
    Sim* sim;
    PeerId self;
    Link(Sim* s, PeerId p) : sim(s), self(std::move(p)) {}
    void send(const Contact& to, Message request, std::function<void(util::Result<Message>)> done) override {
      sim->queue.push_back({self, to.id, std::move(request), std::move(done)});
    }
  };
  std::deque<Pending> queue;
  std::map<PeerId, std::unique_ptr<Link>> links;
  std::map<PeerId, std::unique_ptr<Node>> nodes;
  std::set<PeerId> offline;
  std::map<PeerId, Multiaddr> addrs;  // when set, a request also identifies its sender
  std::size_t delivered = 0;

  Node& add(const PeerId& id, Config c = {}) {
    // nodes.size() + 1 is never 0, so each node gets a fixed seed of its own instead of a random
    // one.
    c.seed = nodes.size() + 1;
    links[id] = std::make_unique<Link>(this, id);
    nodes[id] = std::make_unique<Node>(id, c, *links[id]);
    return *nodes[id];
  }
  Node& operator[](const PeerId& id) { return *nodes.at(id); }
  void run() {
    while (!queue.empty()) {
      // Moved out before the pop, since a done callback may push new requests onto the queue.
      auto p = std::move(queue.front());
      queue.pop_front();
      ++delivered;
      auto it = nodes.find(p.to);
      // Unknown and offline peers fail like a refused connection, which the node treats as a dead
      // peer.
      if (it == nodes.end() || offline.contains(p.to)) {
        p.done(util::fail("connection refused"));
        continue;
      }
      // Round-trips the request through the wire format so every test also exercises the codec.
      auto req = decode(encode(p.request));
      ASSERT_TRUE(req.has_value());
      if (auto a = addrs.find(p.from); a != addrs.end())
        it->second->on_identify(p.from, {it->second->config().protocol}, {a->second});
      auto answer = it->second->handle_request(p.from, *req);
      if (!answer) {
        p.done(util::fail("request not answered"));
        continue;
      }
      // A request not answered and a refused connection both reach done as errors, never as a
      // missing callback.
      p.done(decode(encode(*answer)));
    }
  }
};

// ---- wire format ----

TEST(KadCodec, RoundTripsAndRefusesMalformedInput) {
  Message m;
  m.type = MessageType::GetValue;
  m.key = {1, 2, 3};
  m.record = Record{{1, 2, 3}, {9, 9}, "2024-01-01T00:00:00Z"};
  m.closer_peers.push_back({peer_n(1).bytes(), {addr_n(1).bytes()}, ConnectionType::Connected});
  m.provider_peers.push_back({peer_n(2).bytes(), {}, ConnectionType::NotConnected});
  // Every field set, including a nested record and both peer lists, must come back equal.
  auto back = decode(encode(m));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, m);

  // PUT_VALUE is type 0, which proto3 writers leave out.
  Bytes only_key;
  // Only field 2, the key, is present.
  pb::put_bytes_field(only_key, 2, Bytes{7});
  auto put = decode(only_key);
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->type, MessageType::PutValue);

  auto with = [](auto fill) {
    Bytes b;
    fill(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes input;
  };
  // Each case is named for the single rule it breaks; every one must fail decoding.
  std::vector<Case> cases = {
      {"truncated", {0x12, 0x04, 0x01}},
      {"unknown type", with([](Bytes& b) { pb::put_varint_field(b, 1, 6); })},
      {"type as bytes", with([](Bytes& b) { pb::put_bytes_field(b, 1, Bytes{4}); })},
      {"key as varint", with([](Bytes& b) { pb::put_varint_field(b, 2, 4); })},
      {"unknown connection type", with([](Bytes& b) {
         Bytes peer;
         // Connection type 9 is above 3, inside a closer peer (field 8), so the error comes from
         // the nested decoder.
         pb::put_varint_field(peer, 3, 9);
         pb::put_bytes_field(b, 8, peer);
       })},
      {"malformed record", with([](Bytes& b) { pb::put_bytes_field(b, 3, Bytes{0x0a, 0x05}); })},
      {"time not UTF-8", with([](Bytes& b) {
         Bytes rec;
         // Field 5 of the record is its time, here a byte that is not valid UTF-8.
         pb::put_bytes_field(rec, 5, Bytes{0xff});
         pb::put_bytes_field(b, 3, rec);
       })},
      {"oversized", Bytes(MAX_MESSAGE_BYTES + 1, 0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.input).has_value()) << c.name;
}

// ---- distance and buckets ----

TEST(KadRouting, BucketIndexFollowsTheFirstDifferingBit) {
  Key a{};
  struct Case {
    std::size_t byte;
    std::uint8_t value;
    std::optional<std::size_t> bucket;
  };
  // a and b differ in one bit, so the leading zeros of their distance are the bits before it. For
  // byte 1 and value 0x80 that is 8, giving bucket 255 − 8 = 247; equal keys have no bucket.
  std::vector<Case> cases = {
      {0, 0x80, 255}, {0, 0x01, 248}, {1, 0x80, 247}, {31, 0x01, 0}, {31, 0x00, std::nullopt},
  };
  for (const auto& c : cases) {
    Key b{};
    b[c.byte] = c.value;
    EXPECT_EQ(bucket_index(a, b), c.bucket) << c.byte << "/" << int(c.value);
  }
  EXPECT_EQ(key_of(peer_n(3)), key_of(peer_n(3).bytes()));
  // A key's distance to itself is all zero bits.
  EXPECT_EQ(distance(key_of(peer_n(1)), key_of(peer_n(1))), Key{});
}

TEST(KadRouting, FullBucketEvictsOnlyADeadOldestEntry) {
  auto local = peer_n(0);
  RoutingTable probe_table(local);
  std::vector<PeerId> far;  // peers in bucket 255
  // Collects K_VALUE + 1 peers whose first key bit differs from the local key, which is enough to
  // overfill bucket 255.
  for (std::uint32_t n = 1; far.size() < K_VALUE + 1; ++n)
    if (bucket_index(probe_table.local_key(), key_of(peer_n(n))) == 255u) far.push_back(peer_n(n));

  for (bool alive : {true, false}) {
    RoutingTable t(local);
    for (std::size_t i = 0; i < K_VALUE; ++i) EXPECT_EQ(t.insert(far[i], {}).result, RoutingTable::Insert::Added);
    // Refreshing far[3] moves it to the most recent place, so far[0] is still the oldest.
    EXPECT_EQ(t.insert(far[3], {}).result, RoutingTable::Insert::Updated);
    auto full = t.insert(far[K_VALUE], {});
    ASSERT_EQ(full.result, RoutingTable::Insert::Pending);
    ASSERT_EQ(full.probe, far[0]) << "the least recently seen entry is probed";
    EXPECT_FALSE(t.contains(far[K_VALUE]));
    auto added = t.probe_result(far[0], alive);
    // The bucket holds k entries either way: the newcomer replaces the evicted entry or is
    // dropped.
    EXPECT_EQ(t.size(), K_VALUE);
    EXPECT_EQ(t.contains(far[0]), alive);
    EXPECT_EQ(t.contains(far[K_VALUE]), !alive);
    EXPECT_EQ(added.has_value(), !alive);
    if (alive) {
      EXPECT_EQ(t.bucket(255).back(), far[0]) << "a live entry becomes the most recent";
    }
  }
  RoutingTable t(local);
  // The local id has no bucket (bucket_index gives nullopt), so inserting it is refused.
  EXPECT_EQ(t.insert(local, {}).result, RoutingTable::Insert::Refused);
}

TEST(KadRouting, NodePingsTheOldestEntryBeforeReplacingIt) {
  Sim sim;
  auto local = peer_n(0);
  Config c;
  // With k = 2, the third peer in bucket 255 already fills it.
  c.k = 2;
  auto& node = sim.add(local, c);
  std::vector<PeerId> far;
  for (std::uint32_t n = 1; far.size() < 4; ++n)
    if (bucket_index(key_of(local), key_of(peer_n(n))) == 255u) far.push_back(peer_n(n));
  // Server mode makes each peer answer the ping.
  for (const auto& p : far) sim.add(p).set_mode(Mode::Server);

  node.add_address(far[0], addr_n(0));
  node.add_address(far[1], addr_n(1));
  node.add_address(far[2], addr_n(2));  // full: far[0] is pinged and answers
  // Delivers the ping to far[0]; its answer keeps it and drops far[2].
  sim.run();
  EXPECT_TRUE(node.table().contains(far[0]));
  EXPECT_FALSE(node.table().contains(far[2]));

  sim.offline.insert(far[1]);  // far[1] is now the oldest and does not answer
  node.add_address(far[3], addr_n(3));
  // The ping to the offline far[1] fails, so far[1] is evicted and far[3] takes its place.
  sim.run();
  EXPECT_FALSE(node.table().contains(far[1]));
  EXPECT_TRUE(node.table().contains(far[3]));
}

// ---- serving ----

TEST(KadServe, AnswersEachRequestKind) {
  Sim sim;
  auto local = peer_n(0);
  auto& node = sim.add(local);
  // 30 peers, more than K_VALUE, so a FIND_NODE answer must truncate.
  for (std::uint32_t n = 1; n <= 30; ++n) node.add_address(peer_n(n), addr_n(n));
  auto asker = peer_n(5);

  Message find;
  find.type = MessageType::FindNode;
  find.key = peer_n(77).bytes();
  // No external address has been confirmed yet, so the node is still a client.
  EXPECT_FALSE(node.handle_request(asker, find).has_value()) << "a client answers nothing";
  node.set_mode(Mode::Server);

  auto r = node.handle_request(asker, find);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, MessageType::FindNode);
  // Exactly K_VALUE of the 29 peers other than the asker.
  ASSERT_EQ(r->closer_peers.size(), K_VALUE);
  auto want = node.table().closest(key_of(peer_n(77)), K_VALUE, &asker);
  // The answer keeps the table's closest-first order, with the asker excluded.
  for (std::size_t i = 0; i < K_VALUE; ++i) EXPECT_EQ(r->closer_peers[i].id, want[i].id.bytes());
  for (const auto& p : r->closer_peers) {
    EXPECT_NE(p.id, asker.bytes()) << "the asker is not told about itself";
    // Each peer carries the one address add_address gave it.
    ASSERT_EQ(p.addrs.size(), 1u);
  }

  Message put;
  put.type = MessageType::PutValue;
  put.key = {1, 2};
  put.record = Record{{1, 2}, {42}, ""};
  auto stored = node.handle_request(asker, put);
  ASSERT_TRUE(stored.has_value());
  // A stored PUT_VALUE is answered with the record echoed back.
  EXPECT_EQ(stored->record->value, Bytes{42});

  Message mismatched = put;
  mismatched.record->key = {3};
  EXPECT_FALSE(node.handle_request(asker, mismatched).has_value()) << "record key must match the request key";
  // Values up to 66,560 bytes are stored, and such a request fits one message.
  for (const auto& [size, stored_ok] : std::vector<std::pair<std::size_t, bool>>{{66560, true}, {66561, false}}) {
    Message sized = put;
    sized.record->value.assign(size, 7);
    // 66560 is exactly MAX_RECORD_VALUE_BYTES, so one byte more gets no answer.
    EXPECT_EQ(node.handle_request(asker, sized).has_value(), stored_ok) << size;
    if (stored_ok) {
      EXPECT_LE(encode(sized).size() + 8, MAX_MESSAGE_BYTES) << size;
    }
  }
  // The store still takes the small record after refusing the oversized one.
  EXPECT_TRUE(node.handle_request(asker, put).has_value());

  Message get;
  get.type = MessageType::GetValue;
  get.key = {1, 2};
  auto got = node.handle_request(asker, get);
  ASSERT_TRUE(got && got->record);
  EXPECT_EQ(got->record->value, Bytes{42});
  // A GET_VALUE answer also carries closer peers, so the asker's lookup can go on.
  EXPECT_FALSE(got->closer_peers.empty());
  get.key = {9};
  got = node.handle_request(asker, get);
  ASSERT_TRUE(got.has_value());
  // A missing key is still answered, just without a record.
  EXPECT_FALSE(got->record.has_value());

  Message ping;
  ping.type = MessageType::Ping;
  auto pong = node.handle_request(asker, ping);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->type, MessageType::Ping);
}

// ---- mode ----

TEST(KadMode, ServerOnceAnExternalAddressIsConfirmed) {
  Sim sim;
  Config c;
  c.protocol = "/kelvo/kad/1.0.0";
  auto& node = sim.add(peer_n(0), c);
  EXPECT_EQ(node.mode(), Mode::Client);
  // A client advertises no protocol, so peers do not put it in their tables.
  EXPECT_TRUE(node.advertised_protocols().empty());

  auto ext = *Multiaddr::parse("/ip4/203.0.113.9/tcp/37777");
  node.add_external_address(ext);
  EXPECT_EQ(node.mode(), Mode::Server);
  EXPECT_EQ(node.advertised_protocols(), std::vector<std::string>{"/kelvo/kad/1.0.0"});
  // The address is already in the set, so this adds no second event.
  node.add_external_address(ext);
  node.remove_external_address(ext);
  EXPECT_EQ(node.mode(), Mode::Client);
  auto events = node.take_events();
  // The repeated add changed nothing, so it queues nothing.
  ASSERT_EQ(events.size(), 2u) << "one event per change, none for a repeated address";
  EXPECT_EQ(std::get<ModeChangedEvent>(events[0]).mode, Mode::Server);
  EXPECT_EQ(std::get<ModeChangedEvent>(events[1]).mode, Mode::Client);

  // Forced server mode holds without any external address.
  node.set_mode(Mode::Server);
  node.add_external_address(ext);
  node.remove_external_address(ext);
  EXPECT_EQ(node.mode(), Mode::Server);
  // The single event is from set_mode itself; the external address changes after it do not move a
  // forced mode.
  EXPECT_EQ(node.take_events().size(), 1u);
  EXPECT_EQ(mode_name(node.mode()), "server");
}

TEST(KadMode, IdentifyDecidesWhetherAPeerIsInTheTable) {
  Sim sim;
  Config c;
  c.protocol = "/kelvo/kad/1.0.0";
  auto& node = sim.add(peer_n(0), c);
  auto peer = peer_n(1);
  // The report lacks the configured DHT protocol, so the peer stays out.
  node.on_identify(peer, {"/ipfs/id/1.0.0"}, {addr_n(1)});
  EXPECT_FALSE(node.table().contains(peer)) << "a DHT client stays out";
  node.on_identify(peer, {"/ipfs/id/1.0.0", "/kelvo/kad/1.0.0"}, {addr_n(1).with_p2p(peer)});
  ASSERT_TRUE(node.table().contains(peer));
  // The /p2p suffix is stripped before the address is stored.
  EXPECT_EQ(node.table().find(peer)->addrs, std::vector<Multiaddr>{addr_n(1)});
  auto events = node.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::get<RoutingUpdatedEvent>(events[0]).is_new);
  // Dropping the protocol removes the peer, even though no address is given.
  node.on_identify(peer, {"/ipfs/id/1.0.0"}, {});
  EXPECT_FALSE(node.table().contains(peer)) << "a peer that drops to client mode leaves";
  // Only the configured protocol string counts, not the default one.
  node.on_identify(peer, {"/ipfs/kad/1.0.0"}, {addr_n(1)});
  EXPECT_FALSE(node.table().contains(peer)) << "another DHT's protocol does not count";
}

TEST(KadMode, IdentifyHandsOnOnlyPublicAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> listen;
    bool only_public;
    std::vector<std::string> kept;  // empty: the peer stays out of the table
  };
  const std::string pub = "/ip4/198.18.0.5/tcp/37777";
  const std::vector<Case> cases = {
      {"loopback and private beside public", {"/ip4/127.0.0.1/tcp/37777", "/ip4/10.77.0.1/tcp/37777", pub}, true, {pub}},
      {"LAN, link-local and shared ranges", {"/ip4/192.168.1.2/tcp/1", "/ip4/169.254.0.9/tcp/1", "/ip4/100.64.0.1/tcp/1", "/ip6/::1/tcp/1", "/ip6/fe80::1/tcp/1", pub}, true, {pub}},
      {"the same address twice, once with /p2p", {pub, pub + "/p2p/" + peer_n(1).to_base58()}, true, {pub}},
      {"nothing public: no entry", {"/ip4/127.0.0.1/tcp/37777", "/ip4/10.77.0.1/tcp/37777"}, true, {}},
      {"policy off keeps loopback", {"/ip4/127.0.0.1/tcp/37777"}, false, {"/ip4/127.0.0.1/tcp/37777"}},
  };
  for (const auto& c : cases) {
    Sim sim;
    Config config;
    config.protocol = "/kelvo/kad/1.0.0";
    config.only_public_addrs = c.only_public;
    auto& node = sim.add(peer_n(0), config);
    // Server mode is needed so the FIND_NODE below gets an answer.
    node.set_mode(Mode::Server);
    auto peer = peer_n(1);
    std::vector<Multiaddr> listen;
    for (const auto& a : c.listen) listen.push_back(ma(a));
    node.on_identify(peer, {"/kelvo/kad/1.0.0"}, listen);
    std::vector<Multiaddr> kept;
    for (const auto& a : c.kept) kept.push_back(ma(a));
    if (kept.empty()) {
      EXPECT_FALSE(node.table().contains(peer)) << c.name;
      continue;
    }
    ASSERT_TRUE(node.table().contains(peer)) << c.name;
    EXPECT_EQ(node.table().find(peer)->addrs, kept) << c.name;
    // A FIND_NODE answer carries exactly what the table holds.
    Message req;
    req.type = MessageType::FindNode;
    req.key = peer.bytes();
    // The asker is not in the table, so peer is the only entry and the only closer peer.
    auto answer = node.handle_request(peer_n(2), req);
    ASSERT_TRUE(answer && answer->closer_peers.size() == 1) << c.name;
    std::vector<Multiaddr> answered;
    for (const auto& b : answer->closer_peers[0].addrs) answered.push_back(*Multiaddr::from_bytes(b));
    EXPECT_EQ(answered, kept) << c.name;
  }
}

// ---- lookups over a simulated network ----

struct NetworkFixture : ::testing::Test {
  static constexpr std::uint32_t N = 64;
  Sim sim;
  std::vector<PeerId> ids;
  void SetUp() override {
    for (std::uint32_t i = 0; i < N; ++i) {
      ids.push_back(peer_n(1000 + i));
      // Every node is a server, so each request is answered.
      sim.add(ids.back()).set_mode(Mode::Server);
      // With an address set for every node, each request identifies its sender and the receiver
      // may add it.
      sim.addrs.emplace(ids.back(), addr_n(i));
    }
    // A sparse ring with chords: each node starts knowing three others.
    for (std::uint32_t i = 0; i < N; ++i)
      for (std::uint32_t step : {1u, 7u, 23u}) sim[ids[i]].add_address(ids[(i + step) % N], addr_n((i + step) % N));
    // Delivers whatever requests building the ring queued.
    sim.run();
  }
  std::vector<PeerId> truly_closest(const PeerId& target, const PeerId& except, std::size_t n) {
    std::vector<PeerId> all;
    for (const auto& p : ids)
      if (p != except) all.push_back(p);
    auto t = key_of(target);
    // Keys compare as arrays, byte by byte from the first, which orders distances as big-endian
    // numbers, the same order XOR closeness uses.
    std::sort(all.begin(), all.end(),
              [&](const PeerId& a, const PeerId& b) { return distance(key_of(a), t) < distance(key_of(b), t); });
    // Needs n at most 63, the network minus the excluded peer.
    all.resize(n);
    return all;
  }
};

TEST_F(NetworkFixture, LookupConvergesOnTheTrulyClosestPeers) {
  for (const auto& id : ids) {
    // Each bootstrap runs to quiet before the next node starts, so later nodes find fuller tables.
    ASSERT_TRUE(sim[id].bootstrap().has_value());
    sim.run();
  }
  // peer_n(5) and peer_n(6) are not in the network and ids[40] is. Either way the lookup must
  // return the same peers a brute-force sort finds.
  for (const auto& target : {peer_n(5), peer_n(6), ids[40]}) {
    std::optional<util::Result<std::vector<Contact>>> result;
    sim[ids[0]].find_node(target, [&](auto r) { result = std::move(r); });
    sim.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error();
    std::vector<PeerId> got;
    for (const auto& c : **result) got.push_back(c.id);
    // ids[0] is left out because a node does not return itself.
    EXPECT_EQ(got, truly_closest(target, ids[0], K_VALUE));
  }
  EXPECT_GT(sim[ids[0]].table().size(), 3u) << "peers that answered joined the table";
}

TEST_F(NetworkFixture, BootstrapReportsEachStepAndFillsTheTable) {
  auto& node = sim[ids[0]];
  std::size_t before = node.table().size();
  ASSERT_TRUE(node.bootstrap().has_value());
  sim.run();
  std::vector<BootstrapStepEvent> steps;
  for (auto& e : node.take_events())
    if (auto* s = std::get_if<BootstrapStepEvent>(&e)) steps.push_back(*s);
  ASSERT_GE(steps.size(), 2u) << "the own id, then random ids";
  // The first step looks up the node's own id.
  EXPECT_EQ(steps[0].peer, ids[0]);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_TRUE(steps[i].ok) << steps[i].error;
    // Steps are reported in order, counting down to 0 for the last.
    EXPECT_EQ(steps[i].steps_remaining, steps.size() - 1 - i);
  }
  EXPECT_GT(node.table().size(), before);
}

TEST_F(NetworkFixture, RecordsArePutAndFoundAcrossTheNetwork) {
  Record r{{'k', 'e', 'y'}, {'v'}, ""};
  std::optional<util::Result<std::size_t>> stored;
  sim[ids[3]].put_value(r, [&](auto x) { stored = x; });
  sim.run();
  ASSERT_TRUE(stored && stored->has_value());
  // The record is stored at K_VALUE peers, the full replication count.
  EXPECT_EQ(**stored, K_VALUE);
  std::optional<util::Result<Record>> found;
  // A different node finds the record through its own lookup.
  sim[ids[50]].get_value(r.key, [&](auto x) { found = x; });
  sim.run();
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->value, r.value);
  std::optional<util::Result<Record>> missing;
  sim[ids[50]].get_value({'n', 'o'}, [&](auto x) { missing = x; });
  sim.run();
  ASSERT_TRUE(missing.has_value());
  // A key stored nowhere ends the lookup with an error, not an empty record.
  EXPECT_FALSE(missing->has_value());
}

TEST(KadBootstrap, FailsWithoutPeersAndReportsAFailedStep) {
  Sim sim;
  auto& node = sim.add(peer_n(0));
  auto empty = node.bootstrap();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "No known peers.");

  std::optional<util::Result<std::vector<Contact>>> lookup;
  // With no peers the lookup fails at once, before any run.
  node.find_node(peer_n(9), [&](auto r) { lookup = r; });
  ASSERT_TRUE(lookup && !lookup->has_value());
  EXPECT_EQ(lookup->error(), "No known peers.");

  // peer_n(1) was never added to sim, so every request to it is refused.
  node.add_address(peer_n(1), addr_n(1));  // never answers
  ASSERT_TRUE(node.bootstrap().has_value());
  sim.run();
  auto events = node.take_events();
  std::vector<BootstrapStepEvent> steps;
  for (auto& e : events)
    if (auto* s = std::get_if<BootstrapStepEvent>(&e)) steps.push_back(*s);
  ASSERT_FALSE(steps.empty());
  EXPECT_FALSE(steps[0].ok);
  EXPECT_FALSE(steps[0].error.empty());
  EXPECT_EQ(steps.back().steps_remaining, 0u);
  // Each failed request counts as a dead peer, so it is removed from the table.
  EXPECT_FALSE(node.table().contains(peer_n(1))) << "a peer that never answers leaves the table";
}

}  // namespace
}  // namespace kelvo::net::kad
