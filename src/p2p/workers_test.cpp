// A fault thrown by a job of the node's background threads, or by the hand-over of a
// finished proof of work, is logged once and the thread goes on: later jobs run and
// later proofs are still handed over in their turn.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "p2p/pow_pool.h"
#include "p2p/workers.h"
#include "store/log.h"
#include "test_env.h"

namespace kelvo::p2p {
namespace {

using namespace std::chrono_literals;

class FaultyJobsTest : public testing::TempHomeTest {
 protected:
  std::string log() { return testing::read_text_file(*store::log_file_path()); }
};

TEST_F(FaultyJobsTest, AWorkerJobThatThrowsIsLoggedAndTheNextOneRuns) {
  Workers workers(1);
  ASSERT_TRUE(workers.post([] { throw std::runtime_error("store unavailable"); }));
  ASSERT_TRUE(workers.post([] { throw 42; }));
  std::promise<void> ran;
  ASSERT_TRUE(workers.post([&] { ran.set_value(); }));
  ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  workers.stop();
  const std::string text = log();
  EXPECT_NE(text.find("[Kelvo P2P] a background job failed: store unavailable"), std::string::npos) << text;
  EXPECT_NE(text.find("[Kelvo P2P] a background job failed: an unknown fault"), std::string::npos) << text;
}

TEST_F(FaultyJobsTest, AProofWhoseHandOverThrowsDoesNotHoldUpTheNextOnes) {
  PowPool pool(2);
  const std::vector<std::uint8_t> key(36, 7);
  const std::string hash(64, 'a');
  pool.submit(key, hash, 8, [](std::optional<std::uint64_t>) { throw std::runtime_error("the loop is gone"); });
  auto next = std::async(std::launch::async, [&] { return pool.solve(key, std::string(64, 'b'), 8); });
  const bool came = next.wait_for(30s) == std::future_status::ready;
  if (!came) pool.stop();  // so that the waiting call returns and the test can end
  ASSERT_TRUE(came) << "the proof after a failed hand-over never came";
  EXPECT_TRUE(next.get());
  pool.stop();
  EXPECT_NE(log().find("[Kelvo P2P] a proof of work could not be handed over: the loop is gone"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::p2p
