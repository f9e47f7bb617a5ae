#pragma once
// The one-shot commands: ask, status and --seed.
#include <string>
#include <vector>

namespace kelvo::cli {

// `kelvo ask <words…> [--json] [--accept-terms]`: the exit status (0, or 1 after a
// message on standard error).
int ask_command(const std::vector<std::string>& args);

// `kelvo status`: the daemon's report, or that it is stopped. Never fails.
void status_command();

// `--seed`: replaces the cache with the built-in rows.
void seed_command();

}  // namespace kelvo::cli
