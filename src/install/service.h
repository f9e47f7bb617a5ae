#pragma once
// `kelvo service`: the daemon as a systemd user service of the current user (driven
// through `systemctl --user`), the desktop entry and icons, and the MCP registration.
// Everything is written under the home directory; nothing needs administrator rights.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/console.h"
#include "util/result.h"

namespace kelvo::install {

// The programs the service words run, found through PATH; tests put stubs there.
struct ServiceTools {
  std::string systemctl = "systemctl";
  std::string icon_cache = "gtk-update-icon-cache";
};

// The executable's path as the first word of ExecStart=: unchanged when it holds no
// blank, control, quote, backslash or "%"; otherwise double-quoted with systemd's
// escapes, so a blank cannot start another program. ("$" is not expanded in the
// program's own name, so it stays as it is.)
std::string systemd_exec_word(std::string_view path);

// The Exec= value of the desktop entry: `sh -c "<path> || $SHELL"` quoted by the desktop
// entry rules, the path itself quoted for the shell whenever it holds a character the
// shell would read (so a quote in a path cannot run shell text).
std::string desktop_exec_value(std::string_view path);

std::string unit_file_text(std::string_view executable);
std::string desktop_entry_text(std::string_view executable);

// The running executable's absolute path.
util::Result<std::string> current_executable();

// The whole `service` command (the arguments after `service`): the exit status.
int service_command(const std::vector<std::string>& args, const ServiceTools& tools = {},
                    const Console& console = {});

// `systemctl --user start kelvo` / `stop kelvo`; on success the "started"/"stopped" line.
util::Status service_start(const ServiceTools& tools = {}, const Console& console = {});
util::Status service_stop(const ServiceTools& tools = {}, const Console& console = {});

}  // namespace kelvo::install
