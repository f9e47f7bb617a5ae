#pragma once
// The controlling terminal's modes: raw mode, the alternate screen and bracketed
// paste, remembered process-wide so that a fault or a signal on any thread can hand
// the terminal back the way it was found.
#include <chrono>
#include <optional>

#include "term/event.h"
#include "term/input.h"
#include "util/result.h"

namespace kelvo::term {

inline constexpr const char* ENTER_ALTERNATE_SCREEN = "\x1b[?1049h";
inline constexpr const char* LEAVE_ALTERNATE_SCREEN = "\x1b[?1049l";
inline constexpr const char* HIDE_CURSOR = "\x1b[?25l";
inline constexpr const char* SHOW_CURSOR = "\x1b[?25h";
inline constexpr const char* ENABLE_BRACKETED_PASTE = "\x1b[?2004h";
inline constexpr const char* DISABLE_BRACKETED_PASTE = "\x1b[?2004l";

// Switches standard input's terminal to raw mode; an error when it is no terminal.
util::Status enter_raw_mode();
// Restores the mode saved by enter_raw_mode; a no-op when raw mode is not on. Safe in
// a signal handler.
bool leave_raw_mode();
bool raw_mode_on();

// The alternate screen on standard output, remembered so that a restore leaves it
// only when it was entered. Leaving also resets the style and shows the cursor.
util::Status enter_alternate_screen();
util::Status leave_alternate_screen();

// Bracketed paste on standard output, so a pasted text arrives as one paste event
// (a pasted line break never reads as Enter). Both write and flush standard output.
util::Status enable_bracketed_paste();
// Switches it off when it is on; safe in a signal handler (one write(2)).
void disable_bracketed_paste();

// Undoes what a terminal session changed, with write(2) and tcsetattr only, so a
// signal handler may call it: paste off, raw mode off, normal screen, cursor shown.
// Nothing is written when no session is on, so output to a pipe stays clean.
void restore_terminal_signal_safe();

// For the terminal loop's lifetime: a terminating signal (SIGTERM, SIGHUP, SIGINT,
// SIGQUIT) or a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) restores the terminal
// and then takes its default course. Resize signals wake the event wait.
void install_terminal_signal_handlers();

// Events from standard input: waits up to a timeout for bytes and decodes them; a
// lone Esc becomes the Esc key when no further byte follows within ESC_WAIT.
class EventReader {
 public:
  static constexpr std::chrono::milliseconds ESC_WAIT{30};
  // The next event, none when the timeout passed without one; an error when standard
  // input ended or failed (the terminal is gone).
  util::Result<std::optional<Event>> poll(std::chrono::milliseconds timeout);
  // An event already decoded from bytes read before, without reading or waiting.
  std::optional<Event> buffered() { return decoder_.next(); }

 private:
  InputDecoder decoder_;
};

}  // namespace kelvo::term
