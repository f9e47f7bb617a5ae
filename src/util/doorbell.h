#pragma once
// A wake-up that one thread rings and another waits for, with a bound. A ring while
// nobody waits is kept for the next wait, so a value queued just before the wait began
// is never slept past.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvo::util {

class Doorbell {
 public:
  void ring() {
    {
      std::lock_guard lock(mutex_);
      rung_ = true;
    }
    ready_.notify_all();
  }
  // True when rung (the ring is taken), false when d passed first.
  bool wait_for(std::chrono::nanoseconds d) {
    std::unique_lock lock(mutex_);
    const bool rung = ready_.wait_for(lock, d, [&] { return rung_; });
    rung_ = false;
    return rung;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool rung_ = false;
};

}  // namespace kelvo::util
