/*
 * Scales the current base by a random factor in [0.8, 1.2], caps it at a minute, then doubles the
 * base up to that cap.
 */
#include "p2p/redial.h"

#include <algorithm>

namespace kelvo::p2p {

std::chrono::milliseconds RedialBackoff::next_delay() {
  std::uniform_real_distribution<double> spread(1.0 - REDIAL_JITTER, 1.0 + REDIAL_JITTER);
  const auto delay = std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base_.count()) * spread(rng_)));
  base_ = std::min(base_ * 2, REDIAL_MAX_DELAY);
  return std::min(delay, REDIAL_MAX_DELAY);
}

}  // namespace kelvo::p2p
