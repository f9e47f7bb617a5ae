#pragma once
// Waiting for a condition in real time, with a deadline generous enough for a loaded
// two-core machine: tests wait for what they need, never for a fixed time or a count
// of rounds.
#include <chrono>
#include <functional>

namespace kelvo::testing {

// Long enough that only a fault, not a slow machine, runs it out.
inline constexpr std::chrono::seconds GENEROUS_WAIT{30};

// True as soon as `done` holds (asked every few milliseconds), false when `limit` passed first.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = GENEROUS_WAIT);

}  // namespace kelvo::testing
