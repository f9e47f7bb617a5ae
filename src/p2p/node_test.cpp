/*
 * Tests the node's intake and publishing helpers without a network: the public-address test, the
 * one-second rate window, the drop log, and handle_gossip_message, handle_tombstone_message and
 * publish_or_queue driven directly. IntakeTest owns every piece of state a NodeContext borrows, so
 * rate windows, known keys, the send queue and the process window carry over from one delivery to
 * the next within a test. Each delivery builds a fresh context that reads the hand-set clock, the
 * current drop log and the home store. Which check stopped a record is read back by counting lines
 * in the log file that the fixture points the node at.
 */
#include "p2p/node.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fstream>
#include <sstream>

#include "p2p/pow.h"
#include "p2p/signing.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/sql.h"
#include "store/records.h"
#include "store/tombstones.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::p2p {
namespace {

using namespace std::chrono_literals;

// Each address is parsed and then checked. A multi-address with one private IP component is
// refused as a whole, a DNS name has no IP component and passes, and the IPv4-mapped IPv6 form is
// expected public.
TEST(IsPublicAddr, RefusesEveryNonGlobalRange) {
  const struct {
    const char* addr;
    bool is_public;
  } cases[] = {
      {"/ip4/8.8.8.8/tcp/4001", true},
      {"/ip4/0.0.0.0/tcp/4001", false},
      {"/ip4/0.1.2.3/tcp/4001", true},
      {"/ip4/10.1.2.3/tcp/4001", false},
      {"/ip4/100.64.0.1/tcp/4001", false},
      {"/ip4/100.127.255.255/tcp/4001", false},
      {"/ip4/100.128.0.1/tcp/4001", true},
      {"/ip4/127.0.0.1/tcp/4001", false},
      {"/ip4/169.254.9.9/tcp/4001", false},
      {"/ip4/172.16.0.1/tcp/4001", false},
      {"/ip4/172.31.255.1/tcp/4001", false},
      {"/ip4/172.32.0.1/tcp/4001", true},
      {"/ip4/192.0.2.7/tcp/4001", false},
      {"/ip4/192.0.0.7/tcp/4001", true},
      {"/ip4/192.168.1.1/tcp/4001", false},
      {"/ip4/198.18.0.1/tcp/4001", true},
      {"/ip4/198.51.100.1/tcp/4001", false},
      {"/ip4/203.0.113.1/tcp/4001", false},
      {"/ip4/224.0.0.251/tcp/4001", false},
      {"/ip4/239.255.255.255/tcp/4001", false},
      {"/ip4/240.0.0.1/tcp/4001", true},
      {"/ip4/255.255.255.254/tcp/4001", true},
      {"/ip4/255.255.255.255/tcp/4001", false},
      {"/ip6/::/tcp/4001", false},
      {"/ip6/::1/tcp/4001", false},
      {"/ip6/::2/tcp/4001", true},
      {"/ip6/fe80::1/tcp/4001", false},
      {"/ip6/febf::1/tcp/4001", false},
      {"/ip6/fec0::1/tcp/4001", true},
      {"/ip6/fd00::1/tcp/4001", false},
      {"/ip6/fc00::1/tcp/4001", false},
      {"/ip6/ff02::1/tcp/4001", false},
      {"/ip6/2001:db8::1/tcp/4001", true},
      {"/ip6/::ffff:10.0.0.1/tcp/4001", true},
      {"/dns4/example.org/tcp/4001", true},
      {"/ip4/8.8.8.8/tcp/1/ip4/10.0.0.1/tcp/2", false},
  };
  for (const auto& c : cases) {
    auto a = net::Multiaddr::parse(c.addr);
    // Parsing is asserted first so that a malformed row fails with its own address rather than
    // dereferencing an empty optional.
    ASSERT_TRUE(a.has_value()) << c.addr;
    EXPECT_EQ(is_public_addr(*a), c.is_public) << c.addr;
  }
}

// Trace: the window opens at t0 with a count of 0, and twenty admits at 0 to 190 ms fill it. At
// 999 ms the window is still open and full. At exactly t0+1s the elapsed time equals the window
// length, so a new window starts there with count 1.
TEST(RateWindowTest, TwentyPerSecondThenANewWindow) {
  const SteadyTime t0 = SteadyClock::now();
  RateWindow w{t0, 0};
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(admit(w, t0 + 10ms * i, 20)) << i;
  EXPECT_FALSE(admit(w, t0 + 999ms, 20)) << "the 21st within the window";
  // An earlier reading is taken as zero elapsed time, not as a negative one, so it stays in the
  // full window.
  EXPECT_FALSE(admit(w, t0 - 5s, 20)) << "a reading before the window counts as no time passed";
  EXPECT_TRUE(admit(w, t0 + 1s, 20)) << "a second later a new window opens";
  EXPECT_EQ(w.count, 1u);
  EXPECT_EQ(w.window_start, t0 + 1s);
}

// The intake with a real behaviour (no listener, no peers) and a hand-set clock.
// A peer id that holds the SHA-256 of its key (RSA and other large keys): no key to take from it.
net::PeerId hashed_peer_id() { return *net::PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"); }

// Member order matters here: behaviour is initialised from io and key, so both must stay declared
// above it.
class IntakeTest : public kelvo::testing::TempHomeTest {
 protected:
  IntakeTest() : behaviour(*build_node_behaviour(io.get_executor(), key)) {
    env_.set("KELVO_LOG_FILE", home() + "/kelvo.log");
    own_id = net::PeerId::from_public_key(key.public_key()).to_base58();
    peer_id = net::PeerId::from_public_key(peer_key.public_key());
    std::tie(handle, ends) = make_p2p_channels();
    now = SteadyClock::now();
    // poll runs only the work that is ready and returns without blocking, which is enough for the
    // behaviour's tasks to take their first steps.
    io.poll();  // the members' own tasks start
  }
  // Resetting the host lets its tasks wind down. The io_context is stopped once it ran out of
  // work, so restart is needed before poll can run those last steps ahead of its destruction.
  ~IntakeTest() override {
    behaviour.host.reset();
    io.restart();
    io.poll();
  }

  // Offload is left empty, so store lookups and proofs run inline and a reply is already in
  // send_queue when deliver returns. drops and now are read when the context is made, so a test
  // that swaps drops or advances now affects the next delivery.
  NodeContext context() {
    NodeContext ctx{behaviour,        own_id,     key,      peer_rate_windows,        peer_keys,
                    send_queue,       topics,     ends.received_inferences, ends.received_tombstones,
                    *ends.received_responses, screen, process_window};
    ctx.now = [this] { return now; };
    ctx.drops = drops;
    ctx.store = kelvo::testing::home_store();
    return ctx;
  }
  // The cases here watch each drop's line: every one is written.
  DropLog every_drop{std::chrono::nanoseconds(0)};
  DropLog* drops = &every_drop;
  void deliver(std::string_view topic, const std::string& json, std::optional<net::PeerId> source) {
    NodeContext ctx = context();
    handle_gossip_message(GossipMessage{std::move(source), std::string(topic), net::Bytes(json.begin(), json.end())},
                          ctx);
  }
  std::string log() const {
    std::ifstream in(home() + "/kelvo.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The search resumes one character past each hit, so overlapping matches are counted too. The
  // whole log is read again on every call.
  std::size_t count(const std::string& text) const {
    const std::string l = log();
    std::size_t n = 0;
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  // Stands in for identify with the peer: its key is recorded just as identify would record it.
  void know_peer() { peer_keys.insert_or_assign(peer_id, peer_key.public_key()); }

  // Signed with the peer's own key, and with the peer's id as asker, so the query passes the
  // signature check. Passing 0 for min_similarity lets a differently worded question still find
  // the stored row.
  SwarmQueryRequest query_from_peer(const std::string& question = "how do I list files", float min_similarity = 90) {
    SwarmQueryRequest q;
    q.request_id = "req-1";
    q.asker_peer_id = peer_id.to_base58();
    q.question = question;
    q.simhash = store::simhash64(question);
    q.min_similarity = min_similarity;
    sign_query(q, peer_key);
    return q;
  }
  // content_hash is set before signing; changing any field after sign_query_response makes the
  // signature check fail, as the altered-content case shows.
  SwarmQueryResponse response_from_peer() {
    SwarmQueryResponse r;
    r.request_id = "req-9";
    r.responder_peer_id = peer_id.to_base58();
    r.question = "how do I list files";
    r.content = "ls -la lists every file, hidden ones too";
    r.simhash = store::simhash64(r.question);
    r.provider = "OpenAI";
    r.model = "gpt-4o";
    r.content_hash = response_content_hash(r);
    sign_query_response(r, peer_key);
    return r;
  }

  asio::io_context io;
  net::Keypair key = net::Keypair::generate();
  net::Keypair peer_key = net::Keypair::generate();
  NodeBehaviour behaviour;
  std::string own_id;
  net::PeerId peer_id;
  P2pHandle handle;
  P2pNodeEnds ends;
  std::map<net::PeerId, RateWindow> peer_rate_windows;
  std::map<net::PeerId, net::PublicKey> peer_keys;
  SendQueue send_queue;
  std::deque<OutgoingRecord> retry_queue;
  Topics topics = node_topics();
  // NodeContext keeps only a reference to this screen, so reassigning it mid-test changes what the
  // next delivery serves.
  AnswerScreen screen = [](std::string_view) { return true; };
  // Each fixture gets its own process-wide window in place of INBOUND_RATE_LIMIT, so the
  // 120-record count never leaks between tests.
  SharedRateWindow process_window;
  SteadyTime now;
};

const std::string QUERY_DROP = "[Kelvo P2P] dropped query: invalid/missing asker signature";
const std::string QUERY_KEY_DROP = "[Kelvo P2P] dropped query: unknown asker key";

// Trace: a body of exactly MAX_GOSSIP_BYTES is admitted and counted (count 1), while one byte more
// is refused before any window sees it. Of the next 25, 19 fill the source's window to 20 and 6
// are refused without a line.
TEST_F(IntakeTest, SizeCapAndBothRateWindows) {
  // Every admitted query from an unidentified source writes one drop line.
  const std::string at_cap(MAX_GOSSIP_BYTES, ' ');
  deliver(TOPIC_QUERIES, at_cap, peer_id);
  deliver(TOPIC_QUERIES, at_cap + " ", peer_id);  // one byte over: dropped before any window
  EXPECT_EQ(peer_rate_windows[peer_id].count, 1u);
  for (int i = 0; i < 25; ++i) deliver(TOPIC_QUERIES, "{}", peer_id);
  EXPECT_EQ(peer_rate_windows[peer_id].count, PER_SOURCE_RATE_LIMIT) << "the 21st is dropped silently";

  // Sources within their own limit still meet the process-wide one at 120.
  std::size_t admitted = 0;
  // The process window already holds the first source's 20. Ten fresh sources each send 15, all
  // inside their own limit of 20, yet only 100 of the 150 pass before the process total reaches
  // 120. An admitted empty query fails its signature check, so a new log line marks each
  // admission.
  for (int s = 0; s < 10; ++s) {
    const auto other = net::PeerId::from_public_key(net::Keypair::generate().public_key());
    for (int i = 0; i < 15; ++i) {
      const auto before = count("[Kelvo P2P] ");
      SwarmQueryRequest q;
      deliver(TOPIC_QUERIES, to_json(q), other);
      admitted += count("[Kelvo P2P] ") > before;
    }
  }
  EXPECT_EQ(admitted, PROCESS_RATE_LIMIT - PER_SOURCE_RATE_LIMIT) << "the first source's 20 already counted";

  // A second later both windows open again; a message without a source skips its own.
  now += 1s;
  deliver(TOPIC_QUERIES, to_json(SwarmQueryRequest{}), std::nullopt);
  deliver(TOPIC_QUERIES, to_json(SwarmQueryRequest{}), peer_id);
  EXPECT_EQ(peer_rate_windows[peer_id].count, 1u);
}

// A hostile source costs the log one line per reason a minute, whatever it sends: the
// node's own drop log holds back the rest of the minute and counts it.
TEST_F(IntakeTest, AHostileSourceCostsTheLogOneLinePerSourceAndReasonAMinute) {
  // A default DropLog holds back repeats within the minute. It is set before any delivery, because
  // context() reads the pointer each time.
  DropLog per_minute;
  drops = &per_minute;
  know_peer();
  const auto other = net::PeerId::from_public_key(net::Keypair::generate().public_key());
  for (int i = 0; i < 15; ++i) {
    deliver(TOPIC_QUERIES, to_json(SwarmQueryRequest{}), peer_id);
    deliver(TOPIC_QUERIES, to_json(SwarmQueryRequest{}), other);
  }
  // Thirty forged queries from two sources: one line for each.
  EXPECT_EQ(count(QUERY_DROP), 2u) << log();
  const auto hashed = hashed_peer_id();  // no key at all: another reason
  for (int i = 0; i < 5; ++i) deliver(TOPIC_QUERIES, to_json(SwarmQueryRequest{}), hashed);
  EXPECT_EQ(count(QUERY_KEY_DROP), 1u) << log();
  EXPECT_EQ(count("[Kelvo P2P] "), 3u) << log();
}

// Trace: A/x is written at 0 s and held at 10 s and 59 s. A/y and B/x are written as new reasons
// or sources. At 60 s, a minute after the last line, A/x is written with the 2 held notes. At 200
// s nothing is held, so the plain line returns.
TEST(DropLog, OneLinePerSourceAndReasonAMinuteWithTheCountOfTheRest) {
  using namespace std::chrono_literals;
  DropLog drops;
  const DropLog::Time t0{};
  struct Step {
    std::string source, message;
    std::chrono::seconds at;
    std::optional<std::string> line;
  };
  const std::vector<Step> steps = {
      {"A", "dropped x", 0s, "dropped x"},
      {"A", "dropped x", 10s, std::nullopt},
      {"A", "dropped y", 10s, "dropped y"},  // another reason
      {"B", "dropped x", 10s, "dropped x"},  // another source
      {"A", "dropped x", 59s, std::nullopt},
      {"A", "dropped x", 60s, "dropped x (2 more like it in the minute before)"},
      {"A", "dropped x", 200s, "dropped x"},
      {"B", "dropped x", 200s, "dropped x"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.source + " " + s.message + " at " + std::to_string(s.at.count()));
    EXPECT_EQ(drops.note(s.source, s.message, t0 + s.at), s.line);
  }
  // With a zero interval nothing is ever held back, even for identical notes at the same instant.
  DropLog every(std::chrono::nanoseconds(0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(every.note("A", "dropped x", t0), "dropped x");
}

// The stored row is found by similarity, not by exact match. The simhash values are asserted to
// differ, so the reply's fingerprint can only have come from the row.
TEST_F(IntakeTest, QueriesAnsweredFromTheStoreWithTheStoredFingerprint) {
  know_peer();
  auto row = store::insert_inference(*kelvo::testing::home_store(), "how do I list files", "ls -la lists every file, hidden ones too",
                                     store::simhash64("how do I list files"), "OpenAI", "gpt-4o", std::nullopt, false,
                                     false, "");
  ASSERT_TRUE(row);
  // Found by similarity: the answer carries the stored fingerprint, not the query's.
  const auto q = query_from_peer("which command lists the files of a folder", 0);
  ASSERT_NE(q.simhash, row->simhash);
  deliver(TOPIC_QUERIES, to_json(q), peer_id);
  ASSERT_EQ(send_queue.size(), 1u) << log();
  // Nothing holds the response back, so the send queue releases it at the current time.
  auto sent = send_queue.pop_due(now);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->topic, TOPIC_RESPONSES);
  EXPECT_EQ(sent->lane, SendLane::Query);
  auto r = query_response_from_json(
      std::string_view(reinterpret_cast<const char*>(sent->payload.data()), sent->payload.size()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request_id, "req-1");
  EXPECT_EQ(r->responder_peer_id, own_id);
  EXPECT_EQ(r->simhash, row->simhash);
  EXPECT_EQ(r->content_hash, row->content_hash);
  // The reply names this node as responder and is signed with the node's key, so a receiver checks
  // it against this node's identity.
  EXPECT_TRUE(verify_query_response(*r, key.public_key()));
  EXPECT_TRUE(validate_query_response(*r));
}

// send_queue is checked only at the end: none of the five queries below may produce a reply.
TEST_F(IntakeTest, QueriesThatGetNoAnswer) {
  know_peer();
  ASSERT_TRUE(store::insert_inference(*kelvo::testing::home_store(), "how do I list files", "ls -la lists every file, hidden ones too",
                                      store::simhash64("how do I list files"), "OpenAI", "gpt-4o", std::nullopt,
                                      false, false, ""));

  // No identify with the asker (a query forwarded by another peer): a peer id that only
  // hashes its key gives none, and neither does a message without a source.
  peer_keys.clear();
  deliver(TOPIC_QUERIES, to_json(query_from_peer()), hashed_peer_id());
  deliver(TOPIC_QUERIES, to_json(query_from_peer()), std::nullopt);
  EXPECT_EQ(count(QUERY_KEY_DROP), 2u) << log();
  EXPECT_EQ(count(QUERY_DROP), 0u);
  // Re-signed after the asker changed, so the signature itself is valid; the key from the source's
  // peer id does not belong to the named asker.
  auto other = query_from_peer();
  other.asker_peer_id = own_id;
  sign_query(other, peer_key);
  deliver(TOPIC_QUERIES, to_json(other), peer_id);
  EXPECT_EQ(count(QUERY_DROP), 1u) << "signed, but naming another asker";
  know_peer();
  auto forged = query_from_peer();
  forged.question = "how do I list hidden files";
  deliver(TOPIC_QUERIES, to_json(forged), peer_id);
  EXPECT_EQ(count(QUERY_DROP), 2u) << "changed after signing";

  // The node's own query, and an answer the safety screen flags, are never served.
  peer_keys.insert_or_assign(net::PeerId::from_public_key(key.public_key()), key.public_key());
  SwarmQueryRequest mine = query_from_peer();
  mine.asker_peer_id = own_id;
  sign_query(mine, key);
  deliver(TOPIC_QUERIES, to_json(mine), net::PeerId::from_public_key(key.public_key()));
  // The screen now refuses everything, so a query that would otherwise match the stored answer
  // sends nothing.
  screen = [](std::string_view) { return false; };
  deliver(TOPIC_QUERIES, to_json(query_from_peer()), peer_id);
  EXPECT_TRUE(send_queue.empty());
  EXPECT_EQ(count(QUERY_DROP), 2u);
}

// A query forwarded over a second hop: identify never ran with its asker, whose key
// comes from the asker's peer id; the answer goes out as for a direct neighbour.
TEST_F(IntakeTest, ForwardedQueryIsAnsweredWithTheKeyOfTheAskersPeerId) {
  ASSERT_TRUE(store::insert_inference(*kelvo::testing::home_store(), "how do I list files", "ls -la lists every file, hidden ones too",
                                      store::simhash64("how do I list files"), "OpenAI", "gpt-4o", std::nullopt,
                                      false, false, ""));
  // No identify ran, so the asker's key can only come from its peer id.
  ASSERT_TRUE(peer_keys.empty());
  deliver(TOPIC_QUERIES, to_json(query_from_peer()), peer_id);
  EXPECT_EQ(send_queue.size(), 1u) << log();
  EXPECT_EQ(count("[Kelvo P2P] dropped query"), 0u) << log();
}

// The identify map is tried first, then the key inlined in the peer id. A peer id that hashes its
// key, or no source at all, yields no key.
TEST(AuthorKey, IdentifyFirstThenTheKeyThePeerIdInlines) {
  const auto identified = net::Keypair::generate();
  const auto inlined = net::Keypair::generate();
  const auto identified_id = net::PeerId::from_public_key(identified.public_key());
  const auto inlined_id = net::PeerId::from_public_key(inlined.public_key());
  const std::map<net::PeerId, net::PublicKey> keys = {{identified_id, identified.public_key()}};
  const struct {
    const char* label;
    std::optional<net::PeerId> peer;
    std::optional<net::PublicKey> key;
  } cases[] = {
      {"identified", identified_id, identified.public_key()},
      {"inlined in the peer id", inlined_id, inlined.public_key()},
      {"hashed peer id", hashed_peer_id(), std::nullopt},
      {"no source", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = author_key(keys, c.peer);
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.label;
    if (got) {
      // Keys are compared through their protobuf encoding.
      EXPECT_EQ(got->to_protobuf(), c.key->to_protobuf()) << c.label;
    }
  }
}

TEST_F(IntakeTest, AStoreThatCannotOpenCostsOnlyTheRecord) {
  know_peer();
  // A directory where the database file should be means the store cannot open. Each record that
  // needs it is dropped with its own line, and the node carries on with the next one.
  env_.set("KELVO_DB", home());  // a directory: the database cannot be opened
  deliver(TOPIC_QUERIES, to_json(query_from_peer()), peer_id);
  EXPECT_EQ(count("[Kelvo P2P] dropped query: store unavailable: "), 1u) << log();
  SwarmInferenceMessage m;
  deliver(TOPIC_INFERENCES, to_json(m), peer_id);
  EXPECT_EQ(count("[Kelvo P2P] dropped inference: store unavailable: "), 1u) << log();
}

// The waiter for req-9 is registered before any delivery; only a response that passes every check
// reaches it.
TEST_F(IntakeTest, ResponsesReachTheirAskerOnly) {
  auto waiter = handle.expect_responses("req-9");
  ASSERT_TRUE(waiter);
  const std::string line = "[Kelvo P2P] dropped response: invalid signature or response PoW";
  deliver(TOPIC_RESPONSES, to_json(response_from_peer()), hashed_peer_id());
  EXPECT_EQ(count("[Kelvo P2P] dropped response: unknown responder key"), 1u) << "no key to check it with";
  auto altered = response_from_peer();
  altered.content += " and more";
  // No identify entry, but the peer id inlines its key, so the altered content is caught by the
  // signature check rather than by a missing key.
  deliver(TOPIC_RESPONSES, to_json(altered), peer_id);
  EXPECT_EQ(count(line), 1u) << "the key from the peer id still checks the signature";
  know_peer();
  auto wrong = response_from_peer();
  wrong.responder_peer_id = own_id;
  sign_query_response(wrong, peer_key);
  // The signature matches peer_key, but the named responder is not the sending peer, so the
  // response is refused.
  deliver(TOPIC_RESPONSES, to_json(wrong), peer_id);
  EXPECT_EQ(count(line), 2u) << "responder is not the source";
  EXPECT_FALSE(waiter->try_recv());
  deliver(TOPIC_RESPONSES, to_json(response_from_peer()), peer_id);
  auto got = waiter->try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, response_from_peer());
}

// The order of checks shown here: the author's key, then the publish proof-of-work, then the
// author signature. A local ban comes before all of them.
TEST_F(IntakeTest, InferenceChecksInTheirOrder) {
  SwarmInferenceMessage m;
  m.question = "how do tides work?";
  m.content = "The moon's gravity pulls the oceans into two bulges.";
  m.timestamp = util::system_clock().now_unix();
  m.simhash = store::simhash64(m.question);
  m.provider = "OpenAI";
  m.model = "gpt-4o";
  m.content_hash = inference_content_hash(m);
  const std::string from = peer_id.to_base58();
  const std::string pow_line = "[Kelvo P2P] dropped inference from " + from + ": invalid/missing publish PoW";

  const auto hashed = hashed_peer_id();
  deliver(TOPIC_INFERENCES, to_json(m), hashed);
  EXPECT_EQ(count("[Kelvo P2P] dropped inference from " + hashed.to_base58() + ": unknown author key"), 1u)
      << "no key: its own line, not the proof-of-work one";
  deliver(TOPIC_INFERENCES, to_json(m), peer_id);
  EXPECT_EQ(count(pow_line), 1u) << "the peer id's key, and no proof: the proof-of-work line";
  know_peer();
  // The proof is solved over the author's protobuf key and the content hash, so it binds the
  // record to that author.
  m.pow = solve_pow(peer_key.public_key().to_protobuf(), m.content_hash, INFERENCE_POW_DIFFICULTY);
  deliver(TOPIC_INFERENCES, to_json(m), peer_id);
  EXPECT_EQ(count("[Kelvo P2P] dropped inference from " + from + ": invalid/missing author signature"), 1u);
  sign_inference(m, peer_key);
  // A record without a source has no author to check against, so it is dropped silently; the
  // single try_recv result below proves only the sourced copy got through.
  deliver(TOPIC_INFERENCES, to_json(m), std::nullopt);  // no source: silent
  deliver(TOPIC_INFERENCES, to_json(m), peer_id);
  auto got = handle.inference_rx.try_recv();
  ASSERT_TRUE(got) << log();
  EXPECT_EQ(got->author, from);
  EXPECT_FALSE(handle.inference_rx.try_recv());

  {
    // The database handle lives only in this block, so it is closed before the next delivery opens
    // the store again.
    store::Database db = store::open_store(*kelvo::testing::home_store());
    store::exec(db, ("INSERT INTO banned_peers (peer_id, reason, banned_at) VALUES ('" + from + "', 'spam', 1)").c_str());
  }
  // With the keys cleared, the record would fail on proof-of-work if the ban were checked later;
  // the unchanged proof-of-work count shows the ban check ran first.
  peer_keys.clear();
  deliver(TOPIC_INFERENCES, to_json(m), peer_id);
  EXPECT_EQ(count("[Kelvo P2P] dropped inference: author " + from + " is locally banned"), 1u)
      << "the ban comes before any proof-of-work check";
  EXPECT_EQ(count(pow_line), 1u);
}

TEST_F(IntakeTest, TombstoneChecks) {
  know_peer();
  const std::string from = peer_id.to_base58();
  // The row is stored with the peer as its author; the not-authored case uses a hash no row has,
  // so nothing matches.
  auto row = store::insert_inference(*kelvo::testing::home_store(), "how do tides work?", "The moon's gravity pulls the oceans.",
                                     store::simhash64("how do tides work?"), "OpenAI", "gpt-4o", std::nullopt, true,
                                     false, from);
  ASSERT_TRUE(row);
  util::FixedClock clock(1'700'000'000);
  // The change is applied before signing, so every case carries a valid signature and fails, if at
  // all, on the check it targets.
  auto make = [&](auto change) {
    SwarmTombstoneMessage t;
    t.content_hash = row->content_hash;
    t.timestamp = clock.now_unix();
    t.reporter_peer_id = from;
    t.reason = "wrong";
    change(t);
    sign_tombstone(t, peer_key);
    return t;
  };
  const std::string pre = "[Kelvo P2P] dropped tombstone from " + from + ": ";
  const struct {
    const char* label;
    std::function<void(SwarmTombstoneMessage&)> change;
    std::optional<net::PeerId> source;
    std::string line;  // empty: handed to the application
  } cases[] = {
      {"sound", [](auto&) {}, peer_id, ""},
      {"anonymous", [](auto&) {}, std::nullopt, "[Kelvo P2P] dropped tombstone: anonymous (unsigned author)"},
      {"reporter", [&](auto& t) { t.reporter_peer_id = own_id; }, peer_id,
       "[Kelvo P2P] dropped tombstone: reporter identity mismatch"},
      {"no key", [](auto&) {}, hashed_peer_id(), ""},
      // No lower bound, and the comparison with now must not overflow at either end.
      {"oldest time", [](auto& t) { t.timestamp = INT64_MIN; }, peer_id, ""},
      {"latest time", [](auto& t) { t.timestamp = INT64_MAX; }, peer_id, pre + "integrity check failed"},
      {"capital hex", [](auto& t) { for (auto& ch : t.content_hash) ch = static_cast<char>(std::toupper(ch)); },
       peer_id, pre + "integrity check failed"},
      {"reason 256", [](auto& t) { t.reason = std::string(256, 'r'); }, peer_id, ""},
      {"reason 257", [](auto& t) { t.reason = std::string(257, 'r'); }, peer_id, pre + "integrity check failed"},
      {"300 s ahead", [&](auto& t) { t.timestamp = clock.now_unix() + 300; }, peer_id, ""},
      {"301 s ahead", [&](auto& t) { t.timestamp = clock.now_unix() + 301; }, peer_id, pre + "integrity check failed"},
      {"not authored", [](auto& t) { t.content_hash = std::string(64, 'b'); }, peer_id,
       "[Kelvo P2P] ignored tombstone from " + from + ": third-party signals never delete"},
  };
  for (const auto& c : cases) {
    auto t = make(c.change);
    std::string line = c.line;
    // The reporter is set to the hashed id so that it matches the source; only the missing key is
    // left to stop the tombstone, and the expected line names that id.
    if (std::string(c.label) == "no key") {
      t.reporter_peer_id = c.source->to_base58();
      line = "[Kelvo P2P] dropped tombstone from " + t.reporter_peer_id + ": public key unknown (no identify)";
    }
    const auto before = count(line.empty() ? "[Kelvo P2P] " : line);
    handle_tombstone_message(kelvo::testing::home_store(), t, c.source, peer_keys, ends.received_tombstones, clock, every_drop);
    if (line.empty()) {
      EXPECT_TRUE(handle.tombstone_rx.try_recv()) << c.label << log();
    } else {
      EXPECT_EQ(count(line), before + 1) << c.label << log();
      EXPECT_FALSE(handle.tombstone_rx.try_recv()) << c.label;
    }
  }
  auto bad_sig = make([](auto&) {});
  // Flipping one bit after signing leaves every field sound, so only the signature check can
  // refuse it.
  bad_sig.signature[0] ^= 1;
  handle_tombstone_message(kelvo::testing::home_store(), bad_sig, peer_id, peer_keys, ends.received_tombstones, clock, every_drop);
  EXPECT_EQ(count(pre + "invalid signature"), 1u);
}

// Trace: the first attempt at now is queued silently. Ticks come every 400 ms, and at 400 to 2400
// ms they all fall inside the 2500 ms window, giving six deferred lines. At 2800 ms the window has
// passed, the record is abandoned and the retry queue empties, which makes seven ticks.
TEST_F(IntakeTest, RetryWindowDefersThenAbandons) {
  // No peer is subscribed: the first attempt queues silently, each tick defers inside
  // the 2.5 s window, and the first tick past it abandons.
  const std::string json = "{\"probe\":1}";
  publish_or_queue(behaviour.gossipsub(), retry_queue,
                   OutgoingRecord{std::string(TOPIC_INFERENCES), net::Bytes(json.begin(), json.end())}, now);
  ASSERT_EQ(retry_queue.size(), 1u);
  EXPECT_EQ(count("[Kelvo P2P] "), 0u);
  int ticks = 0;
  for (auto t = now + RETRY_PERIOD; !retry_queue.empty(); t += RETRY_PERIOD, ++ticks) {
    // Each tick puts it back at the front of the send queue, which lets it go at once.
    retry_pending(retry_queue, send_queue);
    auto again = send_queue.pop_due(t);
    ASSERT_TRUE(again);
    publish_or_queue(behaviour.gossipsub(), retry_queue, std::move(*again), t);
  }
  EXPECT_EQ(ticks, 7);
  EXPECT_EQ(count("[Kelvo P2P] publish deferred (mesh settling): NoPeersSubscribedToTopic"), 6u) << log();
  EXPECT_EQ(count("[Kelvo P2P] publish abandoned after retry window: NoPeersSubscribedToTopic"), 1u);
}

}  // namespace
}  // namespace kelvo::p2p
