/*
 * Saves the terminal mode when entering raw mode and restores it on leaving; raw_on makes repeated
 * calls no-ops.
 */
#include "util/tty.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace kelvo::util {

namespace {
termios saved_mode;
std::atomic<bool> raw_on{false};
}  // namespace

bool enter_raw_mode() {
  if (raw_on.load()) return true;
  if (::tcgetattr(STDIN_FILENO, &saved_mode) != 0) return false;
  termios raw = saved_mode;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
  raw_on.store(true);
  return true;
}

bool leave_raw_mode() {
  // exchange reads and clears the flag in one step, so the mode is restored once.
  if (!raw_on.exchange(false)) return true;
  return ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_mode) == 0;
}

}  // namespace kelvo::util
