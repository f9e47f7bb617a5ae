#pragma once
// The default mode: the full-screen terminal UI on the controlling terminal.
#include "tui/app.h"
#include "util/result.h"

namespace kelvo::tui {

// The loop waits at most this long for one terminal event before it ticks.
inline constexpr std::chrono::milliseconds EVENT_WAIT{50};
// At most this many already decoded events are handled before the next frame, so a
// long burst still shows progress.
inline constexpr std::size_t EVENTS_PER_FRAME = 64;

// Raw mode, the alternate screen and bracketed paste; then frame, event wait and
// tick until the App asks to quit; then the terminal is handed back. The failure of
// the set-up, the loop or the teardown is the result.
util::Status run_terminal_ui(AppServices services = default_app_services());

}  // namespace kelvo::tui
