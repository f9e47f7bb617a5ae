// Kelvo: answers technical questions from a local cache, a peer-to-peer swarm and
// the user's own AI provider. main only dispatches.
#include "cli/dispatch.h"

int main(int argc, char** argv) { return kelvo::cli::run_main(argc, argv); }
