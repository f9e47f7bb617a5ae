// Kelvo: answers technical questions from a local cache, a peer-to-peer swarm and
// the user's own AI provider. main only dispatches.
#include <cstdlib>

#include "cli/dispatch.h"
#include "install/modes.h"
#include "tui/snapshot.h"
#include "term/tty.h"
#include "tui/terminal_loop.h"

int main(int argc, char** argv) {
  // An exit from any thread while a terminal session is on still hands the terminal
  // back (a no-op otherwise); faults and signals have their own hooks.
  std::atexit(kelvo::term::restore_terminal_signal_safe);
  kelvo::install::register_install_modes();
  return kelvo::cli::run_main(argc, argv,
                              {.terminal_ui = [] { return kelvo::tui::run_terminal_ui(); },
                               .snapshot = kelvo::tui::print_snapshot});
}
