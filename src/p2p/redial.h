#pragma once
// How soon a node alone, or without one of its bootstrap peers, dials again: 1 s, then
// twice as long each time up to a minute, each wait spread by a random fifth either
// way so that the nodes of a restarted peer do not all come back in step.
#include <chrono>
#include <random>

namespace kelvo::p2p {

inline constexpr std::chrono::milliseconds REDIAL_FIRST_DELAY{1000};
inline constexpr std::chrono::milliseconds REDIAL_MAX_DELAY{60'000};
inline constexpr double REDIAL_JITTER = 0.2;

class RedialBackoff {
 public:
  explicit RedialBackoff(std::uint32_t seed = std::random_device{}()) : rng_(seed) {}
  // The wait before the next attempt; each call doubles the one after it.
  std::chrono::milliseconds next_delay();
  // Connected again: the next loss starts from the first delay.
  void reset() { base_ = REDIAL_FIRST_DELAY; }

 private:
  std::chrono::milliseconds base_ = REDIAL_FIRST_DELAY;
  std::mt19937 rng_;
};

}  // namespace kelvo::p2p
