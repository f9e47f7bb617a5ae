/*
 * Tests the gossipsub wire framing, the RPC codec, strict checks of signed messages, the router's
 * mesh, gossip and fanout behaviour, and the bounds on its caches. Routers are wired in memory
 * through Net, which gives them one fake clock and moves their queued frames only when pump()
 * runs. Tests can therefore step handle_frame, heartbeat and take_outbound by hand and look at
 * each router's state between steps. Each test builds its own Net, so no state carries over
 * between tests.
 */
#include "net/gossipsub.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "net/gossipsub_framing.h"
#include "net/test_support.h"

namespace kelvo::net::gossipsub {
namespace {

// The seed is 32 copies of n, so the same n always gives the same identity; from_seed's result is
// dereferenced without a check.
Keypair key_n(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return *Keypair::from_seed(seed);
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Signs with k at the given seqno. Two calls with the same key and seqno give the same message id,
// because the id is the author followed by the seqno.
Message signed_message(const Keypair& k, std::string topic, std::string_view data, std::uint64_t seqno = 7) {
  Message m;
  m.topic = std::move(topic);
  m.data = text_bytes(data);
  sign_message(m, k, seqno);
  return m;
}

// Routers wired in memory: frames move only when pump() is called.
struct Net {
  // One clock for every router, read through the lambda in add(). Advancing now moves time for all
  // nodes at once, and time never moves unless a test advances it.
  TimePoint now{};
  std::vector<std::unique_ptr<Router>> nodes;
  std::vector<PeerId> ids;

  Router& add(Config c = {}) {
    // Node i gets seed i + 1 and key_n(i + 1), so key_n(1) is node 0's own key and key_n(2) is
    // node 1's. Some tests rely on this to sign as an existing node.
    c.seed = nodes.size() + 1;
    auto k = key_n(static_cast<std::uint8_t>(nodes.size() + 1));
    // The clock lambda captures this, so a Net must stay where it is once a node has been added.
    // Every router starts its sequence numbers at 1000.
    nodes.push_back(std::make_unique<Router>(k, c, [this] { return now; }, 1000));
    ids.push_back(nodes.back()->local_peer());
    return *nodes.back();
  }
  Router& operator[](std::size_t i) { return *nodes[i]; }
  // Linear search. An unknown peer records a test failure and returns 0, so the test goes on
  // instead of throwing.
  std::size_t index_of(const PeerId& p) const {
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == p) return i;
    ADD_FAILURE() << "unknown peer";
    return 0;
  }
  // Side a is recorded as the dialer and side b as dialled; both sides use the same version.
  void connect(std::size_t a, std::size_t b, Version v = Version::V12) {
    nodes[a]->add_peer(ids[b], v, true);
    nodes[b]->add_peer(ids[a], v, false);
  }
  void disconnect(std::size_t a, std::size_t b) {
    nodes[a]->remove_peer(ids[b]);
    nodes[b]->remove_peer(ids[a]);
  }
  // Delivers frames until every queue is empty; drop(from, to) may swallow a delivery.
  void pump(std::function<bool(std::size_t, std::size_t, const Bytes&)> drop = nullptr) {
    // Runs whole passes until one moves nothing, because handling a frame can queue replies. For
    // example, a subscription can lead to a graft, and the graft to an answer. A dropped frame
    // still counts as moved.
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t i = 0; i < nodes.size(); ++i)
        for (const auto& p : nodes[i]->peers_with_outbound()) {
          auto j = index_of(p);
          for (auto& frame : nodes[i]->take_outbound(p)) {
            moved = true;
            if (drop && drop(i, j, frame)) continue;
            // A frame for a node that has already removed the sender is discarded, as if the
            // connection were gone. Every frame that is delivered must be accepted.
            if (nodes[j]->has_peer(ids[i])) {
              EXPECT_TRUE(nodes[j]->handle_frame(ids[i], frame).has_value());
            }
          }
        }
    }
  }
  // Every node beats before the single pump, so grafts and gossip from all of them travel
  // together.
  void heartbeat_all() {
    for (auto& n : nodes) n->heartbeat();
    pump();
  }
};

// Drains every pending event and keeps only the messages. Calling it also throws away subscription
// events.
std::vector<MessageEvent> messages(Router& r) {
  std::vector<MessageEvent> out;
  for (auto& e : r.take_events())
    if (auto* m = std::get_if<MessageEvent>(&e)) out.push_back(std::move(*m));
  return out;
}

// Also false for a frame that does not decode.
bool frame_has_publish(const Bytes& frame) {
  auto rpc = decode_rpc(frame);
  return rpc && !rpc->publish.empty();
}

// ---- wire format ----

// A peer's oversize message costs only that message: the stream reads on past it within
// the bound, and ends beyond it.
TEST(GossipsubFraming, OversizeFramesAreReadPastWithinTheBound) {
  // One framing case: frame sizes written in order, bytes cut off the end, the skip bound, and the
  // expected kept sizes, skip count and way of ending.
  struct Case {
    const char* name;
    std::vector<std::size_t> frames;  // sizes, in order
    std::size_t truncate = 0;         // bytes cut off the end
    std::size_t skip_max;
    std::vector<std::size_t> kept;    // sizes of the frames read
    std::size_t skipped;
    bool clean_end;                   // false: an error after the kept frames
  };
  constexpr std::size_t LIMIT = 131072;
  // Trace of the first case: the middle frame is LIMIT + 1, which is over LIMIT but within 4 MiB.
  // It is skipped, so kept is {10, 20} and skipped is 1. A frame of exactly 4 << 20 is still
  // skipped, while one byte more ends the stream with an error. With a bound of 0 nothing is
  // skipped.
  const std::vector<Case> cases = {
      {"one byte over, between two", {10, LIMIT + 1, 20}, 0, 4 << 20, {10, 20}, 1, true},
      {"several, back to back", {LIMIT + 1, 1 << 20, 5, LIMIT, 3}, 0, 4 << 20, {5, LIMIT, 3}, 2, true},
      {"at the bound", {4 << 20, 7}, 0, 4 << 20, {7}, 1, true},
      {"past the bound", {10, (4 << 20) + 1, 7}, 0, 4 << 20, {10}, 0, false},
      {"no bound: refused", {10, LIMIT + 1, 7}, 0, 0, {10}, 0, false},
      {"cut short inside", {10, 200000}, 1000, 4 << 20, {10}, 0, false},
  };
  for (const auto& c : cases) {
    Bytes wire;
    // Frame i is filled with byte i, so that frames of equal size still differ.
    for (std::size_t i = 0; i < c.frames.size(); ++i) append_frame(wire, Bytes(c.frames[i], static_cast<std::uint8_t>(i)));
    wire.resize(wire.size() - c.truncate);
    asio::io_context io;
    testing::ChunkedStream stream(std::move(wire));
    FrameReader reader(stream, LIMIT, c.skip_max);
    std::vector<std::size_t> kept;
    bool clean = false;
    // An outer failure is an error end and leaves clean false; an empty inner value is a clean
    // end; anything else is a frame whose size is recorded.
    for (;;) {
      auto f = testing::run_task(io, reader.next());
      if (!f) break;
      if (!*f) {
        clean = true;
        break;
      }
      kept.push_back((*f)->size());
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(reader.skipped(), c.skipped) << c.name;
    EXPECT_EQ(clean, c.clean_end) << c.name;
  }
}

// Covers subscriptions, a publish and all five control kinds. The signature still validating after
// decoding shows that every signed field comes back byte for byte.
TEST(GossipsubCodec, RpcRoundTripsEveryPart) {
  Rpc rpc;
  rpc.subscriptions = {{true, "kelvo/a"}, {false, "kelvo/b"}};
  rpc.publish.push_back(signed_message(key_n(1), "kelvo/a", "hello"));
  ControlMessage c;
  c.ihave.push_back({"kelvo/a", {text_bytes("id1"), text_bytes("id2")}});
  c.iwant.push_back({{text_bytes("id3")}});
  c.graft.push_back({"kelvo/a"});
  c.prune.push_back({"kelvo/b", {{text_bytes("peer"), {}}}, 60});
  c.idontwant.push_back({{text_bytes("id4")}});
  rpc.control = c;

  auto back = decode_rpc(encode_rpc(rpc));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->subscriptions, rpc.subscriptions);
  ASSERT_EQ(back->publish.size(), 1u);
  EXPECT_EQ(back->publish[0].data, text_bytes("hello"));
  EXPECT_EQ(back->publish[0].topic, "kelvo/a");
  EXPECT_EQ(back->publish[0].from, rpc.publish[0].from);
  EXPECT_EQ(back->publish[0].seqno, rpc.publish[0].seqno);
  EXPECT_TRUE(validate_signed(back->publish[0]).has_value());
  ASSERT_TRUE(back->control.has_value());
  EXPECT_EQ(back->control->ihave[0].message_ids.size(), 2u);
  EXPECT_EQ(back->control->iwant[0].message_ids[0], text_bytes("id3"));
  EXPECT_EQ(back->control->graft[0].topic, "kelvo/a");
  EXPECT_EQ(back->control->prune[0].backoff_seconds, 60u);
  EXPECT_EQ(back->control->prune[0].peers[0].peer_id, text_bytes("peer"));
  EXPECT_EQ(back->control->idontwant[0].message_ids[0], text_bytes("id4"));
}

TEST(GossipsubCodec, RefusesMalformedRpcs) {
  // Wraps the given fields as one message inside field 2 of an RPC; len_field and varint_field
  // build single protobuf fields by number.
  auto msg = [](std::initializer_list<Bytes> fields) {
    Bytes m;
    for (const auto& f : fields) m.insert(m.end(), f.begin(), f.end());
    Bytes rpc;
    pb::put_bytes_field(rpc, 2, m);
    return rpc;
  };
  auto len_field = [](std::uint32_t n, std::string_view v) {
    Bytes b;
    pb::put_bytes_field(b, n, as_bytes(v));
    return b;
  };
  auto varint_field = [](std::uint32_t n, std::uint64_t v) {
    Bytes b;
    pb::put_varint_field(b, n, v);
    return b;
  };
  // Two empty field-3 entries in one RPC, which the decoder must refuse as a repeated control.
  Bytes twice_control;
  pb::put_bytes_field(twice_control, 3, Bytes{});
  pb::put_bytes_field(twice_control, 3, Bytes{});
  Bytes bad_sub;
  {
    Bytes s;
    pb::put_varint_field(s, 1, 1);
    // A subscription entry carrying only a varint field and no topic.
    pb::put_bytes_field(bad_sub, 1, s);  // no topic
  }
  struct Case {
    const char* name;
    Bytes input;
  };
  // Each input must make decode_rpc fail for the whole RPC, not just drop the bad part. A repeated
  // singular field, such as two from fields or two topics, is refused rather than letting the last
  // one win.
  std::vector<Case> cases = {
      {"truncated length", {0x12, 0x05, 0x01}},
      {"message without topic", msg({len_field(2, "data")})},
      {"topic as varint", msg({varint_field(4, 3)})},
      {"two from fields", msg({len_field(1, "a"), len_field(1, "b"), len_field(4, "t")})},
      {"two topics", msg({len_field(4, "t"), len_field(4, "u")})},
      {"topic not UTF-8", msg({len_field(4, "\xff\xfe")})},
      {"control twice", twice_control},
      {"subscription without topic", bad_sub},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_rpc(c.input).has_value()) << c.name;
  // Unknown fields are skipped, as protobuf readers do.
  EXPECT_TRUE(decode_rpc(msg({len_field(4, "t"), len_field(9, "future")})).has_value());
}

// ---- strict validation ----

TEST(GossipsubValidation, RefusesEveryBrokenSignedMessage) {
  auto author = key_n(1);
  auto other = key_n(2);
  struct Case {
    const char* name;
    std::function<void(Message&)> spoil;
    std::string_view error;
  };
  // Each case spoils one part of a valid message, and the error is matched by substring. The seqno
  // case flips one bit of its last byte; the key cases set an explicit key that either belongs to
  // another peer or cannot be parsed.
  std::vector<Case> cases = {
      {"tampered data", [](Message& m) { m.data.push_back('!'); }, "does not verify"},
      {"tampered topic", [](Message& m) { m.topic = "kelvo/other"; }, "does not verify"},
      {"tampered seqno", [](Message& m) { (*m.seqno)[7] ^= 1; }, "does not verify"},
      {"signed by another key",
       [&](Message& m) {
         auto sig = other.sign(signing_bytes(m));
         m.signature = Bytes(sig.begin(), sig.end());
       },
       "does not verify"},
      {"key of another peer", [&](Message& m) { m.key = other.public_key().to_protobuf(); }, "does not match"},
      {"key not a key", [](Message& m) { m.key = text_bytes("junk"); }, "not an Ed25519 key"},
      {"missing author", [](Message& m) { m.from.reset(); }, "no author"},
      {"author not a peer id", [](Message& m) { m.from = text_bytes("x"); }, "not a peer id"},
      {"missing seqno", [](Message& m) { m.seqno.reset(); }, "no sequence number"},
      {"short seqno", [](Message& m) { m.seqno->pop_back(); }, "not 8 bytes"},
      {"missing signature", [](Message& m) { m.signature.reset(); }, "not signed"},
      {"short signature", [](Message& m) { m.signature->pop_back(); }, "not 64 bytes"},
  };
  // Each case starts from a freshly signed message, so spoils never pile up.
  for (const auto& c : cases) {
    auto m = signed_message(author, "kelvo/t", "payload");
    c.spoil(m);
    // Through the wire, as a peer would send it.
    Rpc rpc;
    rpc.publish.push_back(m);
    // Decoding must accept each spoiled message, so these failures come from validate_signed and
    // not from the codec.
    auto decoded = decode_rpc(encode_rpc(rpc));
    ASSERT_TRUE(decoded.has_value()) << c.name;
    auto r = validate_signed(decoded->publish[0]);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
  // A good message yields the author's PeerId, derived from the public key that signed it.
  auto good = signed_message(author, "kelvo/t", "payload");
  auto ok = validate_signed(good);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, PeerId::from_public_key(author.public_key()));
  // An explicit key that matches the author is fine.
  good.key = author.public_key().to_protobuf();
  EXPECT_TRUE(validate_signed(good).has_value());
}

// The id is the author's peer id bytes followed by the 8-byte seqno, most significant byte first.
// For 0x0102030405060708 the appended bytes are 1, 2, ..., 8.
TEST(GossipsubValidation, MessageIdIsAuthorThenSequenceNumber) {
  auto k = key_n(3);
  auto m = signed_message(k, "t", "x", 0x0102030405060708ull);
  Bytes want = PeerId::from_public_key(k.public_key()).bytes();
  for (std::uint8_t b = 1; b <= 8; ++b) want.push_back(b);
  EXPECT_EQ(message_id(m), want);
}

// ---- router ----

TEST(GossipsubRouter, PublishOutcomes) {
  // Node 0 can queue at most one frame per peer. Its first publish to subscribed node 1 fills that
  // queue, and the second comes back as AllQueuesFull until a pump empties it.
  Net net;
  Config small;
  small.max_send_queue = 1;
  net.add(small);
  net.add();
  // With no peers at all there is no recipient.
  EXPECT_EQ(net[0].publish("t", text_bytes("a")).kind, PublishOutcome::Kind::NoPeersSubscribed);
  net.connect(0, 1);
  net.pump();
  EXPECT_EQ(net[0].publish("t", text_bytes("a")).kind, PublishOutcome::Kind::NoPeersSubscribed)
      << "a connected peer that has not subscribed is no recipient";
  net[1].subscribe("t");
  net.pump();
  auto first = net[0].publish("t", text_bytes("a"));
  EXPECT_EQ(first.kind, PublishOutcome::Kind::Published);
  auto full = net[0].publish("t", text_bytes("b"));
  EXPECT_EQ(full.kind, PublishOutcome::Kind::AllQueuesFull);
  EXPECT_EQ(full.name(), "AllQueuesFull(1)");
  net.pump();
  EXPECT_EQ(net[0].publish("t", text_bytes("b")).kind, PublishOutcome::Kind::Published) << "the queue drained";
  net.pump();
  auto got = messages(net[1]);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source, net.ids[0]);
  EXPECT_EQ(got[0].data, text_bytes("a"));
  EXPECT_EQ(got[1].data, text_bytes("b"));
  // Node 0's sequence numbers count up from 1000, so the two messages get different ids.
  EXPECT_NE(got[0].id, got[1].id) << "each publish takes the next sequence number";
}

// The signer only collects jobs, so the test decides when each message is signed and in which
// order.
TEST(GossipsubRouter, DeferredSignaturesKeepThePublishOrder) {
  Net net;
  net.add();
  net.add();
  std::vector<std::shared_ptr<SignJob>> jobs;
  net[0].set_signer([&](std::shared_ptr<SignJob> j) { jobs.push_back(std::move(j)); });
  net.connect(0, 1);
  net[1].subscribe("t");
  net.pump();
  auto first = net[0].publish("t", text_bytes("first"));
  auto second = net[0].publish("t", text_bytes("second"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok()) << "the outcome is known before the signature";
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(net[0].take_outbound(net.ids[1]).empty()) << "nothing leaves unsigned";
  EXPECT_FALSE(net[0].has_cached(first.id)) << "no IWANT answer before the signature";

  // The second message is signed first, but it stays queued behind the unsigned first one.
  // Finishing the first releases both, in publish order.
  jobs[1]->sign();
  net[0].finish_signing(jobs[1]);
  EXPECT_TRUE(net[0].peers_with_outbound().empty()) << "the second waits for the first";
  jobs[0]->sign();
  net[0].finish_signing(jobs[0]);
  EXPECT_TRUE(net[0].has_cached(first.id));
  net.pump();
  auto got = messages(net[1]);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, text_bytes("first"));
  EXPECT_EQ(got[1].data, text_bytes("second"));
  EXPECT_EQ(got[0].id, first.id);
}

// Searches payload sizes from 700 to 1023 for the largest whose encoded publish frame is at most
// 1024 bytes. It signs with key_n(1), node 0's own key, so the author field has the size node 0
// will use, and the seqno is always 8 bytes.
TEST(GossipsubRouter, TransmitSizeLimitBothWays) {
  Net net;
  Config c;
  c.max_transmit_size = 1024;
  net.add(c);
  net.add(c);
  net.connect(0, 1);
  net[0].subscribe("t");
  net[1].subscribe("t");
  net.pump();
  // Find the largest payload that fits and check both sides of the boundary.
  std::size_t fits = 0;
  for (std::size_t n = 700; n < 1024; ++n) {
    Message m;
    m.topic = "t";
    m.data.assign(n, 'x');
    sign_message(m, key_n(1), 1);
    Bytes frame;
    append_encoded_publish(frame, encode_message(m));
    if (frame.size() <= 1024) fits = n;
  }
  ASSERT_GT(fits, 0u);
  auto too_big = net[0].publish("t", Bytes(fits + 1, 'x'));
  EXPECT_EQ(too_big.kind, PublishOutcome::Kind::Other);
  EXPECT_EQ(too_big.name(), "MessageTooLarge");
  // A payload of exactly fits bytes is published, and one byte more is refused as MessageTooLarge
  // under Kind::Other.
  EXPECT_EQ(net[0].publish("t", Bytes(fits, 'x')).kind, PublishOutcome::Kind::Published) << "exactly at the limit";
  net.pump();
  EXPECT_EQ(messages(net[1]).size(), 1u);

  // An inbound frame over the limit is refused whole, before decoding.
  Rpc rpc;
  rpc.publish.push_back(signed_message(key_n(1), "t", std::string(2000, 'y')));
  auto r = net[1].handle_frame(net.ids[0], encode_rpc(rpc));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(messages(net[1]).empty());
}

// Meshes are built by the heartbeat, and take_events clears the subscription events so that only
// messages are counted afterwards.
TEST(GossipsubRouter, DuplicatesAreDeliveredOnce) {
  // A triangle: B hears A's message from A and again from C.
  Net net;
  for (int i = 0; i < 3; ++i) net.add();
  net.connect(0, 1);
  net.connect(1, 2);
  net.connect(0, 2);
  for (int i = 0; i < 3; ++i) net[i].subscribe("t");
  net.pump();
  net.heartbeat_all();
  for (int i = 0; i < 3; ++i) net[i].take_events();
  ASSERT_EQ(net[0].publish("t", text_bytes("once")).kind, PublishOutcome::Kind::Published);
  net.pump();
  EXPECT_EQ(messages(net[1]).size(), 1u);
  EXPECT_EQ(messages(net[2]).size(), 1u);

  // Replaying the very frame changes nothing either.
  Rpc rpc;
  // Signed by key_n(9), which is no node in this net. The same frame arrives from two peers, is
  // accepted both times and delivered once.
  rpc.publish.push_back(signed_message(key_n(9), "t", "replayed"));
  auto frame = encode_rpc(rpc);
  ASSERT_TRUE(net[1].handle_frame(net.ids[0], frame).has_value());
  ASSERT_TRUE(net[1].handle_frame(net.ids[2], frame).has_value());
  EXPECT_EQ(messages(net[1]).size(), 1u);
}

// The forged copy arrives first and has the same id, since author and seqno are unchanged, but its
// signature fails. The real one must still be delivered afterwards, so a failed check must not
// mark the id as seen.
TEST(GossipsubRouter, ForgedCopyDoesNotShutOutTheRealMessage) {
  Net net;
  net.add();
  net.add();
  net.connect(0, 1);
  net[1].subscribe("t");
  net.pump();
  auto real = signed_message(key_n(5), "t", "real");
  auto forged = real;
  forged.data = text_bytes("fake");
  for (const auto* m : {&forged, &real}) {
    Rpc rpc;
    rpc.publish.push_back(*m);
    ASSERT_TRUE(net[1].handle_frame(net.ids[0], encode_rpc(rpc)).has_value());
  }
  auto got = messages(net[1]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, text_bytes("real"));
}

// Four nodes in a line with links of three different versions. propagation_source is the last hop,
// node 1, while source stays the author, node 3.
TEST(GossipsubRouter, MessagesCrossALineOfMeshes) {
  Net net;
  for (int i = 0; i < 4; ++i) net.add();
  net.connect(0, 1, Version::V10);
  net.connect(1, 2, Version::V11);
  net.connect(2, 3, Version::V12);
  for (int i = 0; i < 4; ++i) net[i].subscribe("t");
  net.pump();
  net.heartbeat_all();
  ASSERT_EQ(net[3].publish("t", text_bytes("end to end")).kind, PublishOutcome::Kind::Published);
  net.pump();
  auto got = messages(net[0]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, net.ids[3]);
  EXPECT_EQ(got[0].propagation_source, net.ids[1]);
  EXPECT_EQ(got[0].topic, "t");
}

// The only event node 0 gets is node 1's subscription.
TEST(GossipsubRouter, SubscribedEventsAndUnsubscribedTopicsIgnored) {
  Net net;
  net.add();
  net.add();
  net.connect(0, 1);
  net[1].subscribe("t");
  net.pump();
  auto events = net[0].take_events();
  ASSERT_EQ(events.size(), 1u);
  auto* s = std::get_if<SubscribedEvent>(&events[0]);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->peer, net.ids[1]);
  EXPECT_EQ(s->topic, "t");
  // Node 0 has not joined "t": what node 1 publishes there is not delivered to it.
  net[1].publish("t", text_bytes("x"));
  net.pump();
  EXPECT_TRUE(messages(net[0]).empty());
}

// With d_lo 0 the eight peers never graft on their own heartbeat. Node 0 subscribes after it has
// seen all eight subscriptions, and its mesh holds 6 of them.
TEST(GossipsubRouter, MeshIsRepairedAfterPeersLeave) {
  // Node 0 meshes with 6 of its 8 peers; the others never graft on their own.
  Net net;
  Config quiet;
  quiet.d_lo = 0;
  net.add();
  for (int i = 1; i < 9; ++i) net.add(quiet);
  for (int i = 1; i < 9; ++i) {
    net.connect(0, i);
    net[i].subscribe("t");
  }
  net.pump();
  net[0].subscribe("t");
  net.pump();
  auto mesh = net[0].mesh_peers("t");
  ASSERT_EQ(mesh.size(), 6u);
  // Disconnecting removes both sides and takes the peer out of node 0's mesh at once. That leaves
  // 3 mesh peers out of 5 still connected, so the heartbeat grafts the other 2 and the mesh
  // reaches 5.
  for (std::size_t k = 0; k < 3; ++k) net.disconnect(0, net.index_of(mesh[k]));
  ASSERT_EQ(net[0].mesh_peers("t").size(), 3u);
  net[0].heartbeat();
  net.pump();
  auto repaired = net[0].mesh_peers("t");
  EXPECT_EQ(repaired.size(), 5u) << "both remaining peers are grafted";
  for (const auto& p : repaired) {
    EXPECT_TRUE(net[0].has_peer(p));
    auto theirs = net[net.index_of(p)].mesh_peers("t");
    EXPECT_NE(std::find(theirs.begin(), theirs.end(), net.ids[0]), theirs.end()) << "the graft was accepted";
  }
}

// Node 0 is set to d_hi 5, d 3 and d_lo 2, and its seven peers all graft it. The heartbeat finds
// more than 5 and prunes down to 3, and the 4 pruned peers each record a backoff.
TEST(GossipsubRouter, OversizedMeshIsPrunedToTarget) {
  Net net;
  Config c;
  c.d_hi = 5;
  c.d = 3;
  c.d_lo = 2;
  net.add(c);
  for (int i = 1; i < 8; ++i) net.add();
  net[0].subscribe("t");
  for (int i = 1; i < 8; ++i) {
    net.connect(0, i);
    net[i].subscribe("t");
  }
  net.pump();
  // Every peer grafted node 0 on seeing its subscription.
  ASSERT_GT(net[0].mesh_peers("t").size(), 5u);
  net[0].heartbeat();
  net.pump();
  auto mesh = net[0].mesh_peers("t");
  EXPECT_EQ(mesh.size(), 3u);
  for (int i = 1; i < 8; ++i) {
    bool in = std::find(mesh.begin(), mesh.end(), net.ids[i]) != mesh.end();
    EXPECT_EQ(net[i].in_backoff("t", net.ids[0]), !in) << "pruned peers back off";
  }
}

// The prune from node 1 asks for a 30 s backoff.
TEST(GossipsubRouter, PruneBackoffRefusesEarlyGraft) {
  Net net;
  net.add();
  net.add();
  net.connect(0, 1);
  net[0].subscribe("t");
  net[1].subscribe("t");
  net.pump();
  ASSERT_EQ(net[0].mesh_peers("t").size(), 1u);
  // Node 1 leaves the mesh with a prune; node 0 must wait out the backoff.
  ControlMessage prune;
  prune.prune.push_back({"t", {}, 30});
  Rpc rpc;
  rpc.control = prune;
  ASSERT_TRUE(net[0].handle_frame(net.ids[1], encode_rpc(rpc)).has_value());
  EXPECT_TRUE(net[0].mesh_peers("t").empty());
  EXPECT_TRUE(net[0].in_backoff("t", net.ids[1]));
  net[0].heartbeat();
  EXPECT_TRUE(net[0].mesh_peers("t").empty()) << "no graft inside the backoff";

  // A graft from a peer we backed off is answered with a prune.
  ControlMessage graft;
  graft.graft.push_back({"t"});
  Rpc g;
  g.control = graft;
  // Clears node 0's queue for node 1, so that the frames read next are the answer to the graft.
  net[0].take_outbound(net.ids[1]);
  ASSERT_TRUE(net[0].handle_frame(net.ids[1], encode_rpc(g)).has_value());
  EXPECT_TRUE(net[0].mesh_peers("t").empty());
  auto out = net[0].take_outbound(net.ids[1]);
  ASSERT_FALSE(out.empty());
  auto reply = decode_rpc(out.back());
  ASSERT_TRUE(reply && reply->control && reply->control->prune.size() == 1);
  EXPECT_EQ(reply->control->prune[0].topic, "t");

  // At +59 s the mesh is still empty although the prune asked for only 30 s, so the early graft
  // set a longer backoff; by +61 s it has run out.
  net.now += std::chrono::seconds(59);
  net[0].heartbeat();
  EXPECT_TRUE(net[0].mesh_peers("t").empty()) << "the early graft renewed the backoff";
  net.now += std::chrono::seconds(2);
  net[0].heartbeat();
  EXPECT_EQ(net[0].mesh_peers("t").size(), 1u) << "grafted again once the backoff ran out";
}

// Over a V10 link the prune sent on unsubscribe must carry no backoff field.
TEST(GossipsubRouter, PruneToVersion10PeerCarriesNoBackoff) {
  Net net;
  net.add();
  net.add();
  net.connect(0, 1, Version::V10);
  net[0].subscribe("t");
  net[1].subscribe("t");
  net.pump();
  // Clears the earlier frames, so only those caused by unsubscribe are checked.
  net[0].take_outbound(net.ids[1]);
  net[0].unsubscribe("t");
  bool saw_prune = false;
  for (const auto& f : net[0].take_outbound(net.ids[1])) {
    auto rpc = decode_rpc(f);
    ASSERT_TRUE(rpc.has_value());
    if (rpc->control && !rpc->control->prune.empty()) {
      saw_prune = true;
      EXPECT_FALSE(rpc->control->prune[0].backoff_seconds.has_value());
    }
  }
  EXPECT_TRUE(saw_prune);
}

TEST(GossipsubRouter, IwantIsAnsweredFromTheCacheUntilItAgesOut) {
  Net net;
  Config c;
  c.mcache_len = 3;
  net.add(c);
  net.add();
  net.connect(0, 1);
  net[0].subscribe("t");
  net[1].subscribe("t");
  net.pump();
  auto out = net[0].publish("t", text_bytes("cached"));
  ASSERT_TRUE(out.ok());
  net.pump();
  messages(net[1]);

  // Sends one IWANT for the id and counts the publish frames node 0 answers with, checking that
  // each carries the cached data with a valid signature.
  auto ask = [&] {
    ControlMessage want;
    want.iwant.push_back({{out.id}});
    Rpc rpc;
    rpc.control = want;
    EXPECT_TRUE(net[0].handle_frame(net.ids[1], encode_rpc(rpc)).has_value());
    std::size_t answered = 0;
    for (const auto& f : net[0].take_outbound(net.ids[1]))
      if (frame_has_publish(f)) {
        auto rpc2 = decode_rpc(f);
        EXPECT_EQ(rpc2->publish[0].data, text_bytes("cached"));
        EXPECT_TRUE(validate_signed(rpc2->publish[0]).has_value());
        ++answered;
      }
    return answered;
  };
  EXPECT_EQ(ask(), 1u);
  EXPECT_EQ(ask(), 1u);
  EXPECT_EQ(ask(), 1u);
  // Three answers and then none, all within one heartbeat, so the limit comes from the count of
  // answers to this peer and not from the message ageing out.
  EXPECT_EQ(ask(), 0u) << "a peer gets a message by IWANT at most three times";

  Net fresh;
  fresh.add(c);
  fresh.add();
  fresh.connect(0, 1);
  fresh[0].subscribe("t");
  fresh[1].subscribe("t");
  fresh.pump();
  auto o2 = fresh[0].publish("t", text_bytes("aging"));
  fresh.pump();
  // With mcache_len 3 the message survives two heartbeats and is gone after the third.
  for (int i = 0; i < 2; ++i) fresh[0].heartbeat();
  EXPECT_TRUE(fresh[0].has_cached(o2.id));
  fresh[0].heartbeat();
  EXPECT_FALSE(fresh[0].has_cached(o2.id)) << "gone after mcache_len heartbeats";
}

TEST(GossipsubRouter, IhaveGossipReachesPeersOutsideTheMesh) {
  // Node 1 is subscribed but kept out of node 0's mesh: it learns of the message by
  // IHAVE, asks with IWANT and receives it.
  Net net;
  net.add();
  net.add();
  net.connect(0, 1);
  net[0].subscribe("t");
  net[1].subscribe("t");
  net.pump();
  ControlMessage prune;
  prune.prune.push_back({"t", {}, 600});
  Rpc p;
  p.control = prune;
  ASSERT_TRUE(net[0].handle_frame(net.ids[1], encode_rpc(p)).has_value());
  // Both sides take a 600 s prune, so neither grafts the other again during the test.
  ASSERT_TRUE(net[1].handle_frame(net.ids[0], encode_rpc(p)).has_value());
  ASSERT_TRUE(net[0].mesh_peers("t").empty());

  // Drop the flood-published copy so only gossip can carry the message.
  bool dropped = false;
  auto out = net[0].publish("t", text_bytes("lazy"));
  ASSERT_TRUE(out.ok());
  // Returns true exactly once: the assignment sets dropped and yields true, so only the first
  // publish frame is swallowed.
  net.pump([&](std::size_t, std::size_t, const Bytes& f) { return frame_has_publish(f) && !dropped && (dropped = true); });
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(messages(net[1]).empty());
  // The heartbeat sends IHAVE to node 1, and the same pump carries its IWANT and node 0's answer.
  net[0].heartbeat();
  net.pump();
  auto got = messages(net[1]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, text_bytes("lazy"));
}

TEST(GossipsubRouter, IdontwantStopsForwardingAndIsSentForLargeMessages) {
  Net net;
  for (int i = 0; i < 3; ++i) net.add();
  net.connect(0, 1);
  net.connect(1, 2);
  for (int i = 0; i < 3; ++i) net[i].subscribe("t");
  net.pump();
  net.heartbeat_all();

  // Signed by key_n(0), which no node uses. The 2048-byte payload is large enough that node 1
  // announces IDONTWANT for it.
  auto m = signed_message(key_n(0), "t", std::string(2048, 'z'));
  ControlMessage dont;
  dont.idontwant.push_back({{message_id(m)}});
  Rpc d;
  d.control = dont;
  ASSERT_TRUE(net[1].handle_frame(net.ids[2], encode_rpc(d)).has_value());
  // Clears both queues, so only the frames caused by handling the publish are looked at.
  net[1].take_outbound(net.ids[0]);
  net[1].take_outbound(net.ids[2]);

  Rpc pub;
  pub.publish.push_back(m);
  ASSERT_TRUE(net[1].handle_frame(net.ids[0], encode_rpc(pub)).has_value());
  bool forwarded_to_2 = false, idontwant_to_2 = false;
  for (const auto& f : net[1].take_outbound(net.ids[2])) {
    auto rpc = decode_rpc(f);
    forwarded_to_2 |= !rpc->publish.empty();
    idontwant_to_2 |= rpc->control && !rpc->control->idontwant.empty();
  }
  EXPECT_FALSE(forwarded_to_2) << "node 2 said it does not want it";
  EXPECT_TRUE(idontwant_to_2) << "a large message is announced to the rest of the mesh";
  for (const auto& f : net[1].take_outbound(net.ids[0])) EXPECT_FALSE(frame_has_publish(f)) << "never back to the sender";
}

// With flood_publish off and node 0 not subscribed, its publish picks fanout peers, here all
// three.
TEST(GossipsubRouter, FanoutCarriesPublishesOnTopicsNotJoined) {
  Net net;
  Config c;
  c.flood_publish = false;
  net.add(c);
  for (int i = 1; i < 4; ++i) {
    net.add();
    net.connect(0, i);
    net[i].subscribe("t");
  }
  net.pump();
  ASSERT_TRUE(net[0].publish("t", text_bytes("via fanout")).ok());
  EXPECT_EQ(net[0].fanout_peers("t").size(), 3u);
  net.pump();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(messages(net[i]).size(), 1u);
  // Joining the topic turns the fanout into the mesh.
  net[0].subscribe("t");
  EXPECT_TRUE(net[0].fanout_peers("t").empty());
  EXPECT_EQ(net[0].mesh_peers("t").size(), 3u);
  // The clock is moved past the prune backoffs before unsubscribing; the next publish builds a
  // fresh fanout even though node 0 has just pruned.
  net.now += std::chrono::seconds(61);
  net[0].unsubscribe("t");
  ASSERT_TRUE(net[0].publish("t", text_bytes("again")).ok()) << "a prune's backoff is no bar to publishing";
  EXPECT_FALSE(net[0].fanout_peers("t").empty());
  // No publish happens during these 61 s, so this heartbeat expires the fanout.
  net.now += std::chrono::seconds(61);
  net[0].heartbeat();
  EXPECT_TRUE(net[0].fanout_peers("t").empty()) << "fanout expires after its ttl";
}

// ---- bounded memory under a flood ----

IdKey key_n_of(std::uint64_t n) {
  // A 16-byte id with n stored in its first 8 bytes, least significant byte first, so every n
  // gives a different id.
  Bytes id(16, 0);
  for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(n >> (8 * b));
  return id_key(id);
}

TEST(GossipsubSeenCache, WindowAndCapacity) {
  using std::chrono::seconds;
  const TimePoint t0{};
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t inserted;  // ids 0..inserted-1, all at t0
    seconds aged_at;       // age() is called at t0 + aged_at
    std::size_t first_kept;  // ids below this are gone, the rest are there
  };
  // The window is 120 s: ids aged at 119 s all stay, and at exactly 120 s all go. With capacity
  // 1000 and 50000 inserted, the newest 1000 are kept, so the first kept id is 50000 - 1000 =
  // 49000.
  const Case cases[] = {
      {"within the window all are kept", 100, 100, seconds(119), 0},
      {"at the window's end all go", 100, 100, seconds(120), 100},
      {"over capacity the oldest go first", 1000, 50000, seconds(1), 49000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeenCache cache(seconds(120), c.capacity);
    for (std::size_t i = 0; i < c.inserted; ++i) ASSERT_TRUE(cache.insert(key_n_of(i), t0));
    // The last inserted id is always still present here, so inserting it again must return false.
    EXPECT_FALSE(cache.insert(key_n_of(c.inserted - 1), t0)) << "a duplicate within the window";
    cache.age(t0 + c.aged_at);
    EXPECT_LE(cache.size(), c.capacity);
    EXPECT_EQ(cache.size(), c.inserted - c.first_kept);
    for (std::size_t i = 0; i < c.inserted; ++i) ASSERT_EQ(cache.contains(key_n_of(i)), i >= c.first_kept) << i;
  }

  // A bucket goes only when its newest id has had its full window.
  SeenCache cache(seconds(120), 100);
  // Ids 1 and 2 share a bucket. At 125 s id 1 is past 120 s but id 2 has had only 115 s, so both
  // stay. At 130 s id 2 reaches 120 s and the bucket goes, taking id 1 with it, while id 3 stays.
  cache.insert(key_n_of(1), t0);
  cache.insert(key_n_of(2), t0 + seconds(10));
  cache.age(t0 + seconds(125));
  EXPECT_TRUE(cache.contains(key_n_of(1)));
  cache.insert(key_n_of(3), t0 + seconds(125));
  cache.age(t0 + seconds(130));
  EXPECT_FALSE(cache.contains(key_n_of(1)));
  EXPECT_FALSE(cache.contains(key_n_of(2)));
  EXPECT_TRUE(cache.contains(key_n_of(3)));
}

TEST(GossipsubSeenCache, KeysDependOnEveryByteAndTheLength) {
  const Bytes a{1, 2, 3};
  const Bytes b{1, 2, 4};
  const Bytes c{1, 2, 3, 0};
  // Equal inputs give equal keys. Changing the last byte or adding a trailing zero changes the
  // key, and empty input still gives a non-empty key.
  EXPECT_EQ(id_key(a), id_key(a));
  EXPECT_NE(id_key(a), id_key(b));
  EXPECT_NE(id_key(a), id_key(c));
  EXPECT_FALSE(id_key(Bytes{}).empty());
}

TEST(GossipsubRouter, FloodStaysWithinTheCacheLimitsAndDuplicatesAreStillCaught) {
  Net net;
  Config c;
  // The caps are far below the 2000-message flood, so they are reached many times. The clock never
  // moves, so only capacity ever evicts.
  c.seen_capacity = 500;
  c.mcache_capacity = 100;
  c.mcache_max_bytes = 64 * 1024;
  net.add(c);
  net.add();
  net.connect(0, 1);
  net[0].subscribe("t");
  net[1].subscribe("t");
  net.pump();
  net.heartbeat_all();
  // key_n(2) is node 1's own key, so the flood is authored by the peer it comes from. Seqnos from
  // 100 up make every id distinct.
  const auto flooder = key_n(2);
  const std::size_t total = 2000;
  std::size_t delivered = 0;
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < total; ++i) {
    Rpc rpc;
    rpc.publish.push_back(signed_message(flooder, "t", std::string(200, 'x'), 100 + i));
    frames.push_back(encode_rpc(rpc));
    ASSERT_TRUE(net[0].handle_frame(net.ids[1], frames.back()).has_value());
    delivered += messages(net[0]).size();
    EXPECT_LE(net[0].seen_size(), c.seen_capacity);
    EXPECT_LE(net[0].cached_messages(), c.mcache_capacity);
    EXPECT_LE(net[0].cached_bytes(), c.mcache_max_bytes);
    // A heartbeat every 500 messages lets the cache rotate while the bounds are checked after each
    // frame.
    if (i % 500 == 499) net[0].heartbeat();
  }
  // All 2000 are distinct, so each is delivered once even though earlier ids have been evicted.
  EXPECT_EQ(delivered, total);
  // The seen cache ends exactly full at 500, which holds the last 500 ids; replaying those frames
  // must deliver nothing.
  EXPECT_EQ(net[0].seen_size(), c.seen_capacity);
  // Every message still in the window is a duplicate when it comes again.
  for (std::size_t i = total - c.seen_capacity; i < total; ++i)
    ASSERT_TRUE(net[0].handle_frame(net.ids[1], frames[i]).has_value());
  EXPECT_TRUE(messages(net[0]).empty());
  // The newest messages are still answerable by IWANT; the oldest are not.
  EXPECT_TRUE(net[0].has_cached(message_id(*decode_rpc(frames.back())->publish.begin())));
  EXPECT_FALSE(net[0].has_cached(message_id(*decode_rpc(frames.front())->publish.begin())));
}

}  // namespace
}  // namespace kelvo::net::gossipsub
