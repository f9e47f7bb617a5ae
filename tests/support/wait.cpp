/*
 * Asks done before each deadline check, 5 ms apart on the steady clock, so even a zero limit asks
 * it once.
 */
#include "wait.h"

#include <thread>

namespace kelvo::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kelvo::testing
