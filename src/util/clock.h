#pragma once
// The clock seam: code that stamps or ages records takes a Clock, so tests can fix time.
#include <cstdint>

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

}  // namespace kelvo::util
