// Kelvo: answers technical questions from a local cache, a peer-to-peer swarm and
// the user's own AI provider. main only dispatches.
#include "cli/dispatch.h"
#include "install/modes.h"

int main(int argc, char** argv) {
  kelvo::install::register_install_modes();
  return kelvo::cli::run_main(argc, argv);
}
