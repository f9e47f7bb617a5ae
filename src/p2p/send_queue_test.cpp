#include "p2p/send_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <random>
#include <vector>

#include "p2p/node.h"

namespace kelvo::p2p {
namespace {

using namespace std::chrono_literals;
using Time = SendQueue::Time;

OutgoingRecord record(SendLane lane, std::string topic) {
  return OutgoingRecord{std::move(topic), net::Bytes{1, 2, 3}, lane};
}

// The topic of what came due, or words for nothing, so a pacing fault reads as a failure.
std::string topic_of(const std::optional<OutgoingRecord>& popped) {
  return popped ? popped->topic : "(nothing due)";
}

// A burst handed over at once reaches a receiver whole: every record passes its
// per-source window even when the network bunches arrivals by up to 200 ms.
TEST(SendQueue, ABurstPassesTheReceiversPerSourceWindow) {
  SendQueue q;
  constexpr int BURST = 100;
  for (int i = 0; i < BURST; ++i) EXPECT_FALSE(q.push(record(SendLane::Inference, std::to_string(i))));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay_ms(0, 200);
  std::vector<Time> arrivals;
  const Time start = Time() + 1h;
  // Far longer than the burst needs at the send interval; a queue that stops ends here.
  for (Time t = start; !q.empty() && t < start + 10min; t += 1ms)
    if (q.pop_due(t)) arrivals.push_back(t + std::chrono::milliseconds(delay_ms(rng)));
  ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(BURST));
  std::sort(arrivals.begin(), arrivals.end());
  RateWindow window{arrivals.front(), 0};
  int admitted = 0;
  for (const auto a : arrivals) admitted += admit(window, a, PER_SOURCE_RATE_LIMIT);
  EXPECT_EQ(admitted, BURST);
}

TEST(SendQueue, PacedQueriesFirstAndTheOldestInferenceDropped) {
  SendQueue q;
  const Time t0 = Time() + 1h;
  EXPECT_FALSE(q.next_due());
  q.push(record(SendLane::Inference, "inference"));
  q.push(record(SendLane::Tombstone, "tombstone"));
  q.push(record(SendLane::Query, "query"));
  ASSERT_TRUE(q.next_due());
  EXPECT_LE(*q.next_due(), t0) << "nothing sent yet: due at once";
  EXPECT_EQ(topic_of(q.pop_due(t0)), "query");
  EXPECT_EQ(topic_of(q.pop_due(t0 + SEND_INTERVAL - 1us)), "(nothing due)") << "one record per interval";
  EXPECT_EQ(q.next_due(), std::optional<Time>(t0 + SEND_INTERVAL));
  EXPECT_EQ(topic_of(q.pop_due(t0 + SEND_INTERVAL)), "tombstone");
  // A record the mesh refused goes back ahead of its lane.
  q.push_front(record(SendLane::Inference, "retried"));
  EXPECT_EQ(topic_of(q.pop_due(t0 + 2 * SEND_INTERVAL)), "retried");
  EXPECT_EQ(topic_of(q.pop_due(t0 + 3 * SEND_INTERVAL)), "inference");
  EXPECT_TRUE(q.empty());

  for (std::size_t i = 0; i < MAX_QUEUED_INFERENCES; ++i)
    EXPECT_FALSE(q.push(record(SendLane::Inference, std::to_string(i))));
  EXPECT_EQ(topic_of(q.push(record(SendLane::Inference, "newest"))), "0") << "the oldest is dropped";
  EXPECT_EQ(q.size(), MAX_QUEUED_INFERENCES);
  EXPECT_FALSE(q.push(record(SendLane::Query, "q"))) << "lanes are bounded apart";
}

}  // namespace
}  // namespace kelvo::p2p
