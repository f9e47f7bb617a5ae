#include "p2p/send_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  for (Time t = start; !q.empty(); t += 1ms)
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
  auto first = q.pop_due(t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic, "query");
  EXPECT_FALSE(q.pop_due(t0 + SEND_INTERVAL - 1us)) << "one record per interval";
  EXPECT_EQ(*q.next_due(), t0 + SEND_INTERVAL);
  EXPECT_EQ(q.pop_due(t0 + SEND_INTERVAL)->topic, "tombstone");
  // A record the mesh refused goes back ahead of its lane.
  q.push_front(record(SendLane::Inference, "retried"));
  EXPECT_EQ(q.pop_due(t0 + 2 * SEND_INTERVAL)->topic, "retried");
  EXPECT_EQ(q.pop_due(t0 + 3 * SEND_INTERVAL)->topic, "inference");
  EXPECT_TRUE(q.empty());

  for (std::size_t i = 0; i < MAX_QUEUED_INFERENCES; ++i)
    EXPECT_FALSE(q.push(record(SendLane::Inference, std::to_string(i))));
  const auto dropped = q.push(record(SendLane::Inference, "newest"));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->topic, "0");
  EXPECT_EQ(q.size(), MAX_QUEUED_INFERENCES);
  EXPECT_FALSE(q.push(record(SendLane::Query, "q"))) << "lanes are bounded apart";
}

}  // namespace
}  // namespace kelvo::p2p
