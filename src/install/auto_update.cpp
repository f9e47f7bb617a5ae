#include "install/auto_update.h"

#include <thread>

#include "install/release.h"
#include "install/update.h"
#include "util/env.h"
#include "util/text.h"

namespace kelvo::install {

AutoUpdateHooks default_update_hooks(std::function<bool()> running, std::function<void()> stop) {
  AutoUpdateHooks hooks;
  hooks.running = std::move(running);
  hooks.stop = std::move(stop);
  // sleep_for runs on the steady clock and resumes after an interruption.
  hooks.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  hooks.check = [] { return check_for_update(release_source()); };
  hooks.apply = []() -> util::Status {
    // Installed by us or by a concurrent updater: either way the new executable is in place.
    if (auto r = apply_update(release_source()); !r) return std::unexpected(r.error());
    return {};
  };
  if (release_source().loopback_seam) {
    if (const auto delay = util::env_utf8("KELVO_TEST_FIRST_UPDATE_CHECK")) {
      try {
        hooks.first_check_delay = std::chrono::seconds(std::stoll(*delay));
      } catch (const std::exception&) {
      }
    }
  }
  return hooks;
}

bool auto_update_enabled() {
  const auto value = util::env_utf8("KELVO_AUTO_UPDATE");
  return !value || util::trim_white_space(*value) != "0";
}

void auto_update_loop(const AutoUpdateHooks& hooks) {
  if (!auto_update_enabled()) {
    hooks.console.error("[daemon] automatic updates disabled via KELVO_AUTO_UPDATE=0.\n");
    return;
  }
  hooks.sleep(hooks.first_check_delay);
  while (true) {
    // A failed check is silent; the next one comes at the usual time.
    if (auto newer = hooks.check(); newer && *newer) {
      const std::string& v = **newer;
      hooks.console.error("[daemon] new Kelvo version v" + v + " available \xe2\x80\x94 applying verified self-update...\n");
      if (auto applied = hooks.apply(); applied) {
        hooks.console.error("[daemon] updated to v" + v + ". Restarting service...\n");
        hooks.stop();
        return;
      } else {
        hooks.console.error("[daemon] self-update failed: " + applied.error() + "\n");
      }
    }
    if (!hooks.running()) return;
    hooks.sleep(UPDATE_CHECK_INTERVAL);
  }
}

}  // namespace kelvo::install
