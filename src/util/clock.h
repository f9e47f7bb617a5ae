#pragma once
// The clock seam: code that stamps or ages records takes a Clock, so tests can fix time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "util/doorbell.h"

namespace kelvo::util {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_unix() const = 0;         // real-time clock, unix seconds
  virtual std::int64_t now_unix_nanos() const = 0;   // real-time clock, unix nanoseconds
};

// The machine's clock.
const Clock& system_clock();

// A clock that reads what the test sets.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t unix_seconds) : nanos_(unix_seconds * 1'000'000'000) {}
  std::int64_t now_unix() const override { return nanos_ / 1'000'000'000; }
  std::int64_t now_unix_nanos() const override { return nanos_; }
  void set(std::int64_t unix_seconds) { nanos_ = unix_seconds * 1'000'000'000; }
  void set_nanos(std::int64_t nanos) { nanos_ = nanos; }

 private:
  std::int64_t nanos_;
};

// The monotonic clock and its pauses: the question road's delays and windows read it,
// so tests move time by hand instead of sleeping.
class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual time_point now() const = 0;
  // Pauses about d; a caller that waits for a time loops on now().
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
  // The same pause, cut short when bell rings (true then); a clock that keeps its own
  // time pauses as sleep_for does and leaves the ring for the next wait.
  virtual bool sleep_until_rung(std::chrono::nanoseconds d, Doorbell& bell) const {
    (void)bell;
    sleep_for(d);
    return false;
  }
};

// The machine's monotonic clock.
const SteadyClock& steady_clock();

// A monotonic clock that moves only when the test advances it; a pause yields for a
// real millisecond at most, so a waiting loop sees the test's advance soon.
class ManualSteadyClock final : public SteadyClock {
 public:
  ManualSteadyClock() : base_(std::chrono::steady_clock::now()) {}
  time_point now() const override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void sleep_for(std::chrono::nanoseconds d) const override {
    pauses_.fetch_add(1);
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(1)));
  }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  // Waits, in real time up to `limit`, until a loop that pauses on this clock has read
  // it since the call (two pauses begun: the second read the time after the first
  // began), so a test knows the loop saw its last advance; false when none did.
  bool wait_for_pausing_loop(std::chrono::nanoseconds limit = std::chrono::seconds(30)) const {
    const auto seen = pauses_.load() + 2;
    for (const auto until = std::chrono::steady_clock::now() + limit; pauses_.load() < seen;) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

 private:
  time_point base_;
  std::atomic<std::int64_t> offset_{0};
  mutable std::atomic<std::uint64_t> pauses_{0};
};

}  // namespace kelvo::util
