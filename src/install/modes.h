#pragma once
// The command words served by the installer, registered with the dispatch table.

namespace kelvo::install {

// `service`, `update` and `uninstall` for cli::run_main.
void register_install_modes();

}  // namespace kelvo::install
