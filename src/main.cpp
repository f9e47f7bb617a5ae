// Kelvo: answers technical questions from a local cache, a peer-to-peer swarm and
// the user's own AI provider. main only dispatches.
#include "cli/dispatch.h"
#include "install/modes.h"
#include "tui/snapshot.h"
#include "tui/terminal_loop.h"

int main(int argc, char** argv) {
  kelvo::install::register_install_modes();
  return kelvo::cli::run_main(argc, argv,
                              {.terminal_ui = [] { return kelvo::tui::run_terminal_ui(); },
                               .snapshot = kelvo::tui::print_snapshot});
}
