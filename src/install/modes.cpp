/*
 * Binds the `service`, `uninstall` and `update` command words to handlers in the dispatch table.
 * When the build has a configured release source, it also gives the daemon an updater pair: an
 * update loop driven by running and restart callbacks, and a restart into the updated executable.
 * Each handler returns 0 on success and 1 after printing an error.
 */
#include "install/modes.h"

#include "cli/dispatch.h"
#include "cli/daemon.h"
#include "install/auto_update.h"
#include "install/release.h"
#include "install/service.h"
#include "install/uninstall.h"
#include "install/update.h"

namespace kelvo::install {

void register_install_modes() {
  cli::set_mode_handler("service", [](const std::vector<std::string>& args) {
    // Drops the first two arguments before passing the rest on, so args must hold at least two.
    return service_command(std::vector<std::string>(args.begin() + 2, args.end()));
  });
  // A build without a release source starts no update thread at all.
  if (is_configured(release_source())) {
    // The first callable runs the update loop with hooks built from the daemon's callbacks. The
    // second restarts the updated program.
    cli::set_daemon_updater({[](std::function<bool()> running, std::function<void()> restart) {
                               auto_update_loop(default_update_hooks(std::move(running), std::move(restart)));
                             },
                             [] { restart_updated_executable(); }});
  }
  cli::set_mode_handler("uninstall", [](const std::vector<std::string>&) {
    if (auto r = run_uninstaller(); !r) {
      Console{}.error("Error: " + r.error() + "\n");
      return 1;
    }
    return 0;
  });
  cli::set_mode_handler("update", [](const std::vector<std::string>& args) {
    const Console console;
    // The update command receives whether the check flag is present, along with the same release
    // source checked above.
    if (auto r = update_command(cli::has_check_flag(args), release_source()); !r) {
      console.error("Update error: " + r.error() + "\n");
      return 1;
    }
    return 0;
  });
}

}  // namespace kelvo::install
