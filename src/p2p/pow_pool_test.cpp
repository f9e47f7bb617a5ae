#include "p2p/pow_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "p2p/pow.h"
#include "wait.h"

namespace kelvo::p2p {
namespace {

using namespace pow_detail;
using namespace std::chrono_literals;

std::vector<std::uint8_t> key_encoding(std::uint8_t fill) {
  std::vector<std::uint8_t> k = {0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<std::uint8_t>(fill + i));
  return k;
}

std::string hash_text(unsigned seed) {
  std::string hex;
  for (int i = 0; i < 64; ++i) hex.push_back("0123456789abcdef"[(seed * 7 + static_cast<unsigned>(i) * 13) % 16]);
  return hex;
}

// However many threads search, the answer is the single-thread search's smallest nonce,
// and it passes the same check every receiver runs.
TEST(PowPool, FindsTheSmallestNonceWhateverTheThreadCount) {
  struct Case {
    unsigned threads;
    unsigned difficulty;
    std::string hash;
  };
  const std::vector<Case> cases = {
      {1, 12, hash_text(1)}, {3, 16, hash_text(2)}, {8, 18, hash_text(3)},
      {5, 20, hash_text(4)}, {2, 0, hash_text(5)},
      // A hash text the lanes cannot take goes through the plain search.
      {4, 10, std::string(1200, 'a')},
  };
  for (const auto& c : cases) {
    PowPool pool(c.threads);
    const auto key = key_encoding(static_cast<std::uint8_t>(c.threads));
    const auto nonce = pool.solve(key, c.hash, c.difficulty);
    ASSERT_TRUE(nonce) << c.threads << " threads";
    EXPECT_EQ(*nonce, solve_pow_nonce(key, c.hash, c.difficulty, PowKernel::Portable)) << c.threads << " threads";
    EXPECT_TRUE(verify_pow(key, c.hash, std::to_string(*nonce), c.difficulty));
  }
}

// Several proofs queued at once each get their own answer, in the order queued.
TEST(PowPool, QueuedProofsFinishInOrderWithTheirOwnAnswers) {
  PowPool pool(4);
  const auto key = key_encoding(9);
  std::mutex mutex;
  std::vector<std::pair<unsigned, std::uint64_t>> finished;
  std::vector<std::promise<void>> done(6);
  for (unsigned i = 0; i < done.size(); ++i)
    pool.submit(key, hash_text(100 + i), 16, [&, i](std::optional<std::uint64_t> n) {
      std::lock_guard lock(mutex);
      finished.emplace_back(i, n.value_or(UINT64_MAX));
      done[i].set_value();
    });
  for (auto& d : done) ASSERT_EQ(d.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_EQ(finished.size(), done.size());
  for (unsigned i = 0; i < finished.size(); ++i) {
    EXPECT_EQ(finished[i].first, i);
    EXPECT_EQ(finished[i].second, solve_pow_nonce(key, hash_text(100 + i), 16, PowKernel::Portable));
  }
}

// A stopped pool abandons what it holds: every waiting proof hears "none", none hangs.
TEST(PowPool, StopAbandonsQueuedAndRunningProofs) {
  std::atomic<int> abandoned{0};
  {
    PowPool pool(2);
    const auto key = key_encoding(3);
    // 40 bits would take hours: the stop must cut it short.
    for (int i = 0; i < 3; ++i)
      pool.submit(key, hash_text(200 + static_cast<unsigned>(i)), 40, [&](std::optional<std::uint64_t> n) {
        if (!n) ++abandoned;
      });
    // Both threads on the first proof, the others queued behind it.
    testing::wait_until([&] { return pool.searching() == pool.threads(); });
    ASSERT_EQ(pool.searching(), pool.threads());
    const auto t0 = std::chrono::steady_clock::now();
    pool.stop();
    // Hours of search cut short; the bound is wide for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_FALSE(pool.solve(key, hash_text(1), 8)) << "a stopped pool takes nothing more";
  }
  EXPECT_EQ(abandoned, 3);
}

}  // namespace
}  // namespace kelvo::p2p
