/*
 * Gives the machine's real-time and monotonic clocks behind the Clock and SteadyClock interfaces,
 * each one function-local static that system_clock and steady_clock hand out by reference.
 */
#include "util/clock.h"

#include <chrono>
#include <thread>

namespace kelvo::util {

namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t now_unix() const override {
    // duration_cast drops the part of a second, so the time reads in whole seconds.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  std::int64_t now_unix_nanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

class MachineSteadyClock final : public SteadyClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
  // The doorbell's wait also takes a ring left from before the pause, which then ends at once.
  bool sleep_until_rung(std::chrono::nanoseconds d, Doorbell& bell) const override { return bell.wait_for(d); }
};
}  // namespace

const SteadyClock& steady_clock() {
  static const MachineSteadyClock clock;
  return clock;
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace kelvo::util
