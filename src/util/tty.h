#pragma once
// Raw mode of the controlling terminal, remembered process-wide so that a fault on
// any thread can hand the terminal back in a usable state.
namespace kelvo::util {

// Switches standard input's terminal to raw mode; false when it is no terminal or fails.
bool enter_raw_mode();
// Restores the mode saved by enter_raw_mode; a no-op when raw mode is not on. Safe to
// call from a fault handler.
bool leave_raw_mode();

}  // namespace kelvo::util
