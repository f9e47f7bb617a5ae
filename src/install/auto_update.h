#pragma once
// The daemon's automatic updates: a first check half an hour after the start, then six
// hours after each check ends; a newer release is installed and the daemon told to stop
// (it then comes back as the new executable).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "install/console.h"
#include "util/result.h"

namespace kelvo::install {

inline constexpr std::chrono::seconds FIRST_UPDATE_CHECK_DELAY{1'800};
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{21'600};

// What the loop works with; tests replace the clock, the check and the installation.
struct AutoUpdateHooks {
  std::function<bool()> running;  // the daemon's running flag
  std::function<void()> stop;     // clears it, once an update is installed
  std::function<void(std::chrono::seconds)> sleep;  // on the monotonic clock
  std::function<util::Result<std::optional<std::string>>()> check;
  std::function<util::Status()> apply;
  Console console;  // its own lines go to standard error
  std::chrono::seconds first_check_delay = FIRST_UPDATE_CHECK_DELAY;
};

// The real clock, release check and installation, against this build's release source.
// Under the loopback test seam only, KELVO_TEST_FIRST_UPDATE_CHECK (seconds) moves the
// first check, so a whole-daemon test need not wait half an hour.
AutoUpdateHooks default_update_hooks(std::function<bool()> running, std::function<void()> stop);

// True unless KELVO_AUTO_UPDATE, trimmed of white space, is exactly "0".
bool auto_update_enabled();

// The update thread's body.
void auto_update_loop(const AutoUpdateHooks& hooks);

}  // namespace kelvo::install
