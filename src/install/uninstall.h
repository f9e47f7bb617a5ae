#pragma once
// `kelvo uninstall`: a full-screen checklist of the nine things an installation leaves
// on the machine; the chosen ones are removed after a confirmation, then a report.
// It needs neither the database nor a daemon.
#include <optional>
#include <string>
#include <vector>

#include "install/service.h"
#include "term/buffer.h"
#include "term/event.h"
#include "util/result.h"

namespace kelvo::install {

enum class UninstallItemKind {
  DaemonService,
  LauncherIcons,
  Executable,
  ShellPath,
  McpIntegrations,
  Logs,
  P2pIdentity,
  ApiKeys,
  Database,
};

struct UninstallItem {
  std::string label;
  std::string description;
  UninstallItemKind kind;
  bool selected;
};

struct UninstallOutcome {
  std::string label;
  bool done;
  // What the step's programs wrote (systemctl's "Removed …"), shown under its line.
  std::vector<std::string> output = {};
  bool operator==(const UninstallOutcome&) const = default;
};

enum class UninstallScreen { Checklist, Confirm, Report };

// What the steps act on besides HOME: the service manager, and the executable to
// remove (the running one when not given; tests pass a copy).
struct UninstallEnv {
  ServiceTools tools;
  std::optional<std::string> executable;
};

// The executable the Executable row removes: the given one, else the running one
// (empty when it cannot be found).
std::string executable_to_remove(const UninstallEnv& env);

struct Uninstaller {
  Uninstaller() : Uninstaller(UninstallEnv{}) {}
  // The executable row names the file that `env` says will go.
  explicit Uninstaller(const UninstallEnv& env)
      : items(default_uninstall_items(executable_to_remove(env))), executable(executable_to_remove(env)) {}
  std::vector<UninstallItem> items;
  std::string executable;
  std::vector<UninstallOutcome> report;
  std::size_t cursor = 0;
  UninstallScreen screen = UninstallScreen::Checklist;

  // One key press; true when the run is over (Esc or q on the checklist, any key on the
  // report). Enter on the confirmation performs the removals.
  bool handle_key(const term::KeyEvent& key, const UninstallEnv& env = {});

  static std::vector<UninstallItem> default_uninstall_items(const std::string& executable = "~/.local/bin/kelvo");
};

// The files in data_dir that the selected rows remove and that are there now, by name
// (for the confirmation).
std::vector<std::string> data_files_to_remove(const Uninstaller& uninstaller);

// ~/.kelvo (HOME, else USERPROFILE, else the working directory); nothing is created.
std::string data_dir();

// Removes each named file in data_dir; true unless one that exists could not be removed.
bool remove_data_files(const std::vector<std::string>& names);

// "~/…" for a path under HOME, else the path.
std::string home_relative(const std::string& path);

// The middle of a 20/60/20 split of the height and a 10/80/10 split of the width.
term::Rect centered_rect(term::Rect area);

// Performs the selected items (the daemon service first, the executable last), fills
// the report and shows it.
void run_uninstall_steps(Uninstaller& uninstaller, const UninstallEnv& env = {});

void draw_uninstaller(term::Buffer& buf, term::Rect area, const Uninstaller& uninstaller);

// The screen loop on the controlling terminal.
util::Status run_uninstaller();

}  // namespace kelvo::install
