/*
 * A seeded backoff is checked against bases doubling from 1 s to 60 s: each delay within a fifth
 * either way, capped at a minute, and near 1 s again after reset.
 */
#include "p2p/redial.h"

#include <gtest/gtest.h>

namespace kelvo::p2p {
namespace {

using namespace std::chrono_literals;

TEST(RedialBackoff, DoublesFromOneSecondToAMinuteWithJitterThenResets) {
  RedialBackoff b(42);
  const std::chrono::milliseconds bases[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (const auto base : bases) {
    const auto d = b.next_delay();
    // Minus one allows for truncation to whole milliseconds.
    const double low = static_cast<double>(base.count()) * (1 - REDIAL_JITTER) - 1;
    const double high = static_cast<double>(base.count()) * (1 + REDIAL_JITTER);
    EXPECT_GE(static_cast<double>(d.count()), low) << base.count();
    EXPECT_LE(static_cast<double>(d.count()), std::min(high, static_cast<double>(REDIAL_MAX_DELAY.count())));
  }
  b.reset();
  EXPECT_LE(b.next_delay(), 1200ms);
}

}  // namespace
}  // namespace kelvo::p2p
