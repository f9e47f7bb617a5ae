// The road's swarm timing on its clock seam: the 50 to 300 ms start delay and the
// 2.5 s window, moved by hand instead of slept through; and its wait for an answer,
// which an arrival ends at once.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "p2p/handle.h"
#include "p2p/signing.h"
#include "pipeline/road.h"
#include "store/meta.h"
#include "test_env.h"
#include "test_store.h"
#include "util/clock.h"
#include "wait.h"

namespace kelvo::pipeline {
namespace {

using namespace std::chrono_literals;

class RoadClockTest : public testing::TempHomeTest {
 protected:
  RoadClockTest() {
    auto [handle, ends] = p2p::make_p2p_channels();
    handle_ = std::make_unique<p2p::P2pHandle>(std::move(handle));
    ends_ = std::make_unique<p2p::P2pNodeEnds>(std::move(ends));
    ends_->status->write([](p2p::P2pStatus& s) {
      s.peer_id = "12D3KooWAsker";
      s.peers = 2;
    });
  }
  // Events the road reports, for the test to watch.
  struct Recorder final : RoadSink {
    void on_event(RoadEvent ev) override {
      std::lock_guard lock(mutex);
      kinds.push_back(ev.kind);
    }
    bool saw(RoadEvent::Kind k) {
      std::lock_guard lock(mutex);
      return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
    }
    std::mutex mutex;
    std::vector<RoadEvent::Kind> kinds;
  };
  std::unique_ptr<p2p::P2pHandle> handle_;
  std::unique_ptr<p2p::P2pNodeEnds> ends_;
  std::shared_ptr<util::ManualSteadyClock> clock_ = std::make_shared<util::ManualSteadyClock>();
};

TEST_F(RoadClockTest, QueryLeavesWithinItsDelayAndTheWindowClosesAtTwoAndAHalfSeconds) {
  Recorder sink;
  auto done = std::async(std::launch::async, [&] {
    return run_road("How do I undo the last commit in git?", RoadOptions{.store = kelvo::testing::home_store(), .clock = clock_}, handle_.get(), sink);
  });
  // Whatever fails below, the road's clock runs out at the end so its thread returns.
  struct RunOut {
    util::ManualSteadyClock& clock;
    ~RunOut() { clock.advance(std::chrono::hours(1)); }
  } run_out{*clock_};
  // The delay counts from when the road planned the query: no time passes before that.
  ASSERT_TRUE(testing::wait_until([&] { return sink.saw(RoadEvent::Kind::SwarmWaitStarted); }));
  p2p::SwarmQueryRequest q;
  // The delay is at least 50 ms of the road's clock.
  clock_->advance(49ms);
  ASSERT_TRUE(clock_->wait_for_pausing_loop());
  EXPECT_EQ(ends_->publish_queries.try_recv(q), util::RecvStatus::Empty);
  // And at most 300 ms.
  clock_->advance(251ms);
  ASSERT_EQ(ends_->publish_queries.recv_timeout(q, 30s), util::RecvStatus::Value);
  // The road says so just after the query leaves.
  EXPECT_TRUE(testing::wait_until([&] { return sink.saw(RoadEvent::Kind::SwarmSent); }));
  // Just before the window ends the road still waits; at its end it goes on to the provider.
  clock_->advance(2499ms);
  ASSERT_TRUE(clock_->wait_for_pausing_loop());
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  clock_->advance(1ms);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("API Key Required", 0), 0u) << r.error();
  EXPECT_TRUE(sink.saw(RoadEvent::Kind::Error));
}


// A clock on which time passes only in the road's blind pauses, which are over at once:
// a road that polled for answers by pausing would run through its whole window before
// the answer came. A pause that an arrival may end waits for the arrival in real time.
class ArrivalClock final : public util::SteadyClock {
 public:
  time_point now() const override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void sleep_for(std::chrono::nanoseconds d) const override { offset_ += d.count(); }
  bool sleep_until_rung(std::chrono::nanoseconds d, util::Doorbell& bell) const override {
    if (bell.wait_for(testing::GENEROUS_WAIT)) return true;
    offset_ += d.count();
    return false;
  }

 private:
  time_point base_ = std::chrono::steady_clock::now();
  mutable std::atomic<std::int64_t> offset_{0};
};

TEST_F(RoadClockTest, AnAnswerEndsTheWaitForItAtOnce) {
  Recorder sink;
  auto clock = std::make_shared<ArrivalClock>();
  const std::string question = "How do I undo the last commit in git?";
  auto done = std::async(std::launch::async, [&] {
    return run_road(question, RoadOptions{.store = kelvo::testing::home_store(), .clock = clock}, handle_.get(), sink);
  });
  p2p::SwarmQueryRequest q;
  ASSERT_EQ(ends_->publish_queries.recv_timeout(q, 30s), util::RecvStatus::Value);
  p2p::SwarmQueryResponse r;
  r.request_id = q.request_id;
  r.responder_peer_id = "12D3KooWResponder";
  r.question = question;
  r.content = "Run `git reset --soft HEAD~1` to keep the changes staged.";
  r.simhash = q.simhash;
  r.provider = "Anthropic";
  r.model = "claude-sonnet";
  r.content_hash = p2p::response_content_hash(r);
  ASSERT_TRUE(ends_->received_responses->deliver(r));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const auto answer = done.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->content, r.content);
  EXPECT_TRUE(sink.saw(RoadEvent::Kind::SwarmAnswer));
}

}  // namespace
}  // namespace kelvo::pipeline
