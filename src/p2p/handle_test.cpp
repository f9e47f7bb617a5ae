/*
 * Tests the channel pair that make_p2p_channels returns: a P2pHandle for the application and a
 * node end for the network loop. The gates of send_query and publish_inference decide what reaches
 * the node's publish queues. A shared status is written by the node and read through the handle
 * and local_peer_id. A ResponseRouter hands each response only to the waiter registered for its
 * request id, with a bounded queue per request. Later tests cover what each end sees once the
 * other is dropped, the response window counted from when a query left the node, and NodeRunner
 * stopping the node thread within a time bound.
 */
#include "p2p/handle.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kelvo::p2p {
namespace {

// Fixed asker and similarity threshold; tests vary only the question and the request id.
SwarmQueryRequest query(std::string question, std::string id = "00000000000000aa") {
  SwarmQueryRequest q;
  q.request_id = std::move(id);
  q.asker_peer_id = "12D3KooWme";
  q.question = std::move(question);
  q.min_similarity = 85.0f;
  return q;
}

// The truncated flag lets a test check that the gate refuses incomplete answers.
SwarmInferenceMessage inference(std::string question, std::string content, bool truncated = false) {
  SwarmInferenceMessage r;
  r.question = std::move(question);
  r.content = std::move(content);
  r.is_truncated = truncated;
  r.provider = "OpenAI";
  r.model = "gpt-4o";
  return r;
}

// The request id is the key ResponseRouter routes on; content only tells deliveries apart.
SwarmQueryResponse response(std::string id, std::string content = "an answer") {
  SwarmQueryResponse r;
  r.request_id = std::move(id);
  r.content = std::move(content);
  return r;
}

// The question is judged after trimming white space but passed on untrimmed: "  ab  " fails, while
// " a b " passes because the inner space still counts.
TEST(P2pHandle, SendQueryGate) {
  const struct {
    const char* question;
    bool sent;
  } cases[] = {
      {"  ab  ", false}, {"abc", true}, {"\xE2\x82\xAC", true} /* one 3-byte character */,
      {"\xE3\x80\x80" "ab\xC2\xA0", false}, {"", false}, {" a b ", true},
  };
  for (const auto& c : cases) {
    // Fresh channels per case, so a query sent by one case cannot be read by the next.
    auto [handle, node] = make_p2p_channels();
    handle.send_query(query(c.question));
    // This overload returns an optional; the out-parameter overload used further down returns a
    // util::RecvStatus instead.
    auto got = node.publish_queries.try_recv();
    EXPECT_EQ(got.has_value(), c.sent) << c.question;
    if (got) {
      EXPECT_EQ(got->question, c.question) << "passed on as given";
    }
  }
}

// Content must still hold ten bytes after trimming (nine fails), the question must pass the same
// gate as send_query, and truncated records never go out.
TEST(P2pHandle, PublishInferenceGate) {
  const struct {
    const char* name;
    SwarmInferenceMessage record;
    bool sent;
  } cases[] = {
      {"complete", inference("why?", "0123456789"), true},
      {"truncated", inference("why?", "0123456789", true), false},
      {"nine bytes of content after trimming", inference("why?", "  123456789 \n"), false},
      {"ten bytes between no-break spaces", inference("why?", "\xC2\xA0" "0123456789\xC2\xA0"), true},
      {"two-letter question", inference(" ab ", "0123456789"), false},
  };
  for (const auto& c : cases) {
    auto [handle, node] = make_p2p_channels();
    handle.publish_inference(c.record);
    auto got = node.publish_inferences.try_recv();
    EXPECT_EQ(got.has_value(), c.sent) << c.name;
    if (got) {
      // The record arrives equal to the one published, so the gate only decides and does not trim
      // or change fields.
      EXPECT_EQ(*got, c.record) << c.name;
    }
  }
}

TEST(P2pHandle, StatusAndPeerId) {
  auto [handle, node] = make_p2p_channels();
  EXPECT_EQ(local_peer_id(handle), "");
  // Before the node writes anything, reads give a default P2pStatus and local_peer_id gives an
  // empty string.
  EXPECT_EQ(handle.status->read().value(), P2pStatus{});
  // The node side changes the status inside a callback given to write; the handle's later reads
  // see the result.
  node.status->write([](P2pStatus& s) {
    s.peer_id = "12D3KooWself";
    s.peers = 3;
    s.listen_addrs.push_back("/ip4/127.0.0.1/tcp/37777");
  });
  EXPECT_EQ(local_peer_id(handle), "12D3KooWself");
  EXPECT_EQ(handle.status->read()->peers, 3u);
  // A writer that fails half-way breaks the lock for every later reader.
  EXPECT_THROW(node.status->write([](P2pStatus& s) {
    s.peers = 4;
    throw std::runtime_error("fault inside the node");
  }),
               std::runtime_error);
  // After the throwing write, read() has no value at all, not the half-written peers = 4, and
  // local_peer_id falls back to empty.
  EXPECT_EQ(local_peer_id(handle), "");
  EXPECT_FALSE(handle.status->read());
}

// A request id can be registered once while its waiter lives, and an empty id is refused.
TEST(P2pHandle, ResponsesReachOnlyTheirAsker) {
  auto [handle, node] = make_p2p_channels();
  auto a = handle.expect_responses("aaaa");
  auto b = handle.expect_responses("bbbb");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(handle.expect_responses("aaaa")) << "one asker per request id";
  EXPECT_FALSE(handle.expect_responses(""));

  // deliver returns true only when a live waiter exists for the id; cccc has none and is dropped.
  EXPECT_TRUE(node.received_responses->deliver(response("bbbb", "for b")));
  EXPECT_TRUE(node.received_responses->deliver(response("aaaa", "for a 1")));
  EXPECT_FALSE(node.received_responses->deliver(response("cccc"))) << "nobody asked: dropped";
  EXPECT_TRUE(node.received_responses->deliver(response("aaaa", "for a 2")));

  // Each waiter gets only its own responses, in the order they were delivered.
  EXPECT_EQ(a->try_recv()->content, "for a 1");
  EXPECT_EQ(a->try_recv()->content, "for a 2");
  EXPECT_FALSE(a->try_recv());
  EXPECT_EQ(b->try_recv()->content, "for b");
  EXPECT_FALSE(b->try_recv());

  // Once the asker is gone its responses are dropped and its id may be used again.
  a.reset();
  // Destroying the waiter unregisters its id: the delivery is refused, waiting_requests counts
  // only bbbb, and aaaa can be registered again.
  EXPECT_FALSE(node.received_responses->deliver(response("aaaa")));
  EXPECT_EQ(handle.responses->waiting_requests(), 1u);
  EXPECT_TRUE(handle.expect_responses("aaaa"));
}

// MAX_QUEUED_PER_REQUEST deliveries fill one request's queue; the next is refused rather than
// pushing out an older one, and reading one entry frees a slot.
TEST(P2pHandle, QueueOfOneRequestIsBounded) {
  auto [handle, node] = make_p2p_channels();
  auto w = handle.expect_responses("id");
  for (std::size_t i = 0; i < ResponseRouter::MAX_QUEUED_PER_REQUEST; ++i)
    ASSERT_TRUE(node.received_responses->deliver(response("id", std::to_string(i))));
  EXPECT_FALSE(node.received_responses->deliver(response("id", "one too many")));
  EXPECT_EQ(w->try_recv()->content, "0");
  EXPECT_TRUE(node.received_responses->deliver(response("id", "room again")));
}

// Eight waiters each expect 50 responses from one feeder thread that delivers round-robin, while
// one thread per asker polls its own waiter and yields when it is empty.
TEST(P2pHandle, ConcurrentAskersEachGetTheirOwn) {
  auto [handle, node] = make_p2p_channels();
  constexpr int ASKERS = 8, EACH = 50;
  std::vector<ResponseWaiter> waiters;
  for (int i = 0; i < ASKERS; ++i) waiters.push_back(*handle.expect_responses("q" + std::to_string(i)));
  // The node end is captured through an explicit init-capture next to the default reference
  // capture.
  std::thread feeder([&, &node = node] {
    for (int n = 0; n < EACH; ++n)
      for (int i = 0; i < ASKERS; ++i) node.received_responses->deliver(response("q" + std::to_string(i)));
  });
  std::vector<std::thread> askers;
  std::vector<int> counts(ASKERS, 0);
  for (int i = 0; i < ASKERS; ++i) {
    askers.emplace_back([&, i] {
      while (counts[i] < EACH) {
        if (auto r = waiters[i].try_recv()) {
          // Every response an asker takes must carry its own request id, so a mix-up between
          // waiters fails here.
          EXPECT_EQ(r->request_id, "q" + std::to_string(i));
          ++counts[i];
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  // The feeder is joined first; each asker thread only ends once its count reaches EACH.
  feeder.join();
  for (auto& t : askers) t.join();
  for (int i = 0; i < ASKERS; ++i) EXPECT_EQ(counts[i], EACH);
}

// With the node end destroyed, handle calls neither fail nor block, and the response router still
// registers waiters.
TEST(P2pHandle, AfterTheNodeEnds) {
  auto [handle, node] = make_p2p_channels();
  { P2pNodeEnds gone = std::move(node); }
  handle.send_query(query("still fine"));
  handle.publish_inference(inference("why?", "0123456789"));
  SwarmInferenceMessage inf;
  EXPECT_EQ(handle.inference_rx.try_recv(inf), util::RecvStatus::Empty) << "the spare sender keeps it open";
  SwarmTombstoneMessage tomb;
  // The tombstone channel has no sender left once the node end is gone, so it reports Closed,
  // unlike the inference channel.
  EXPECT_EQ(handle.tombstone_rx.try_recv(tomb), util::RecvStatus::Closed);
  auto w = handle.expect_responses("x");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->try_recv());
}

// Dropping the handle closes every channel the node feeds: sends report false, and the query queue
// reads Closed because its only sender, in the handle, is gone.
TEST(P2pHandle, DroppingTheHandleDiscardsWhatTheNodeHandsOn) {
  auto [handle, node] = make_p2p_channels();
  // While the handle lives, the node's send is accepted.
  ASSERT_TRUE(node.received_inferences.send(SwarmInferenceMessage{}));
  { P2pHandle gone = std::move(handle); }
  EXPECT_FALSE(node.received_inferences.send(SwarmInferenceMessage{}));
  EXPECT_FALSE(node.received_tombstones.send(SwarmTombstoneMessage{}));
  EXPECT_FALSE(node.received_responses->deliver(response("any")));
  SwarmQueryRequest q;
  EXPECT_EQ(node.publish_queries.try_recv(q), util::RecvStatus::Closed);
}

// Two channel sets share no queue and no status: a query or status write on one is not seen by the
// other.
TEST(P2pHandle, SeparateChannelSetsAreIndependent) {
  auto [h1, n1] = make_p2p_channels();
  auto [h2, n2] = make_p2p_channels();
  h1.send_query(query("first node"));
  EXPECT_FALSE(n2.publish_queries.try_recv());
  EXPECT_TRUE(n1.publish_queries.try_recv());
  n2.status->write([](P2pStatus& s) { s.peer_id = "two"; });
  EXPECT_EQ(local_peer_id(h1), "");
  EXPECT_EQ(local_peer_id(h2), "two");
}

}  // namespace
}  // namespace kelvo::p2p

namespace kelvo::p2p {
namespace {

using namespace std::chrono_literals;

// An asker's window counts from when its query left the node, which may hold it a
// while to pace what it sends; a query no node took counts from the asking.
TEST(ResponseWindow, CountsFromWhenTheQueryLeftTheNode) {
  // A steady time point one hour past the clock's epoch, so the case offsets can be added to it.
  const auto asked = std::chrono::steady_clock::time_point() + 1h;
  // The plain window is 2500 ms, and its end is exclusive: 2499 ms is open, 2500 ms is closed. A
  // queued query keeps the window open, for MAX_SEND_WAIT plus the window at most, while it waits
  // to be sent. Sent at 5000 ms, the window runs from 5000 ms to 7500 ms.
  const struct {
    const char* label;
    bool queued;
    std::optional<std::chrono::milliseconds> sent_after;
    std::chrono::milliseconds at;
    bool open;
  } cases[] = {
      {"not taken, inside", false, std::nullopt, 2499ms, true},
      {"not taken, past", false, std::nullopt, 2500ms, false},
      {"queued, past the plain window", true, std::nullopt, 6000ms, true},
      {"queued too long", true, std::nullopt, ResponseRouter::MAX_SEND_WAIT + 2500ms, false},
      {"sent late, inside its own window", true, 5000ms, 7499ms, true},
      {"sent late, past its own window", true, 5000ms, 7500ms, false},
  };
  for (const auto& c : cases) {
    auto router = std::make_shared<ResponseRouter>();
    auto waiter = router->expect("req");
    ASSERT_TRUE(waiter);
    // Marks are made in the node's order: queued, then sent with its time.
    if (c.queued) router->mark_queued("req");
    if (c.sent_after) router->mark_sent("req", asked + *c.sent_after);
    EXPECT_EQ(waiter->window_open(asked, 2500ms, asked + c.at), c.open) << c.label;
  }
}

// A handle without a node stops at once; a node's handle stops it when it goes, and
// its stop wakes a loop that sleeps on the bell, with the flag already raised.
TEST(NodeRunner, StopsOnceWithinItsBound) {
  // The stop flag the node loop checks and the bell that wakes it are shared with the NodeRunner.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto bell = std::make_shared<NodeBell>();
  std::promise<bool> rung;
  // The bell's answer records the flag's value at the moment it rings, which lets the body thread
  // check that stop raised the flag first.
  bell->answer_with([&rung, flag] { rung.set_value(flag->load()); });
  std::promise<void> ended;
  // The body thread blocks until the bell rings, then fulfils ended, the future NodeRunner waits
  // on.
  std::thread body([woken = rung.get_future(), &ended]() mutable {
    EXPECT_TRUE(woken.get()) << "the flag is raised before the bell rings";
    ended.set_value();
  });
  P2pHandle handle = make_p2p_channels().first;
  // A handle with no runner has nothing to stop and reports success at once.
  EXPECT_TRUE(handle.stop());
  handle.runner = std::make_shared<NodeRunner>(flag, bell, std::move(body), ended.get_future());
  std::weak_ptr<NodeRunner> runner = handle.runner;
  {
    // Moving the handle moves the runner with it: the moved-from handle no longer stops the node,
    // and the moved-to handle stops it when it goes.
    P2pHandle moved = std::move(handle);
    EXPECT_FALSE(flag->load()) << "the moved-to handle holds the node";
  }
  EXPECT_TRUE(flag->load()) << "the last handle to go stopped it";
  // The runner is freed with the last handle that held it.
  EXPECT_TRUE(runner.expired());

  // A thread that does not end in time is let go after the bound.
  auto stuck_flag = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> never;
  // The thread ends only when release is set, and its future is never fulfilled, so stop can only
  // time out.
  NodeRunner stuck(stuck_flag, nullptr, std::thread([release] { while (!release->load()) std::this_thread::sleep_for(1ms); }),
                   never.get_future());
  const auto t0 = std::chrono::steady_clock::now();
  // stop(100ms) reports false, and only after waiting at least the full bound.
  EXPECT_FALSE(stuck.stop(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  // A second stop reports the same outcome as the first.
  EXPECT_FALSE(stuck.stop()) << "the outcome stays";
  // Lets the looping thread end before the test returns.
  release->store(true);
}

}  // namespace
}  // namespace kelvo::p2p
