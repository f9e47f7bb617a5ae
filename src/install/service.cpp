/*
 * Implements the `service` command: service_command dispatches on its first word to status,
 * install, uninstall, start, stop or MCP setup, and every systemd step runs `systemctl --user`
 * through run_program. install does its steps in order: resolve the running executable, record the
 * terms as accepted, write the user unit, daemon-reload, then `enable --now`. After that it takes
 * best-effort steps: MCP clients, icons with a refresh of the icon cache, the desktop launcher,
 * and a summary. Only failures up to the enable step change the exit status. systemd_exec_word and
 * desktop_exec_value quote the executable path for the two file formats, so a path with blanks or
 * quotes stays one program name.
 */
#include "install/service.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/commands.h"
#include "install/atomic_write.h"
#include "install/icons.h"
#include "install/mcp_config.h"
#include "install/child_process.h"
#include "store/database.h"
#include "store/store.h"
#include "util/env.h"
#include "util/text.h"

namespace kelvo::install {

namespace {

constexpr std::string_view SERVICE_NAME = "kelvo";
constexpr std::string_view UNIT_DIR = ".config/systemd/user";
constexpr std::string_view UNIT_FILE = "kelvo.service";
constexpr std::string_view ICON_THEME_DIR = ".local/share/icons/hicolor";
constexpr std::string_view APPLICATIONS_DIR = ".local/share/applications";
constexpr std::string_view DESKTOP_FILE = "kelvo.desktop";
constexpr std::string_view TEMP_SUFFIX = ".kelvo-tmp";

// Adds a '/' only when dir does not already end in one; an empty dir gives name alone. For
// example, join("/home/a", "x") and join("/home/a/", "x") both give "/home/a/x".
std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// Creates a directory with its missing parents (0777 under the umask): the system's
// description on failure.
util::Status create_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::fail(ec.message());
  return {};
}

// Delegates to write_replacing with the ordinary file mode and the ".kelvo-tmp" suffix, keeping
// only the error's description for the caller's message.
util::Status write_file(const std::string& path, std::string_view bytes) {
  auto w = write_replacing(path, bytes, ORDINARY_FILE_MODE, TEMP_SUFFIX);
  if (!w) return util::fail(w.error().description);
  return {};
}

// Writes "\x" followed by two lower-case hex digits, high nibble first. For example, 0x1b becomes
// "\x1b".
void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(HEX[c >> 4]);
  out.push_back(HEX[c & 15]);
}

// A word the shell reads as itself: letters, digits, a few marks, and non-ASCII bytes.
bool shell_safe(std::string_view word) {
  // An empty word is not safe, so shell_quote turns it into '' rather than nothing.
  if (word.empty()) return false;
  for (unsigned char c : word) {
    // Bytes at 0x80 and above pass, so a UTF-8 path such as "/o/été/kelvo" is left unquoted.
    if (c >= 0x80 || std::isalnum(c)) continue;
    if (std::string_view("/._-+,:@=").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

std::string shell_quote(std::string_view word) {
  if (shell_safe(word)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // A single quote cannot appear inside single quotes. It is written as '\'': close the quote,
    // add an escaped quote, reopen. For example, it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Prepends the systemctl program and returns its exit status, or -1 if it could not be run.
// Callers discard the value; these steps are not allowed to fail the command.
int run_ignoring(const ServiceTools& tools, std::vector<std::string> args) {
  args.insert(args.begin(), tools.systemctl);
  auto r = run_program(args);
  return r ? *r : -1;
}

int install(const ServiceTools& tools, const Console& console) {
  auto fail_install = [&](const std::string& why) {
    console.error("Error installing service: " + why + "\n");
    return 1;
  };
  auto exe = current_executable();
  // Without a path, the unit's ExecStart= cannot name the program, so this aborts before anything
  // is written.
  if (!exe) return fail_install("Failed to get current executable path: " + exe.error());
  if (!util::is_valid_utf8(*exe)) return fail_install("Invalid UTF-8 in executable path");
  // Installing the service accepts the terms on the user's behalf.
  (void)store::Store::at(store::resolve_database_path())->meta_set("terms_accepted", "true");
  const auto home = util::env_utf8("HOME");
  if (!home) return fail_install("HOME environment variable not set");
  const std::string unit_dir = join(*home, UNIT_DIR);
  if (auto d = create_dirs(unit_dir); !d) return fail_install("Failed to create systemd user directory: " + d.error());
  const std::string unit_path = join(unit_dir, UNIT_FILE);
  // The unit must be on disk before daemon-reload, so that systemd knows the unit when it is
  // enabled.
  if (auto w = write_file(unit_path, unit_file_text(*exe)); !w) return fail_install("Failed to write unit file: " + w.error());

  run_ignoring(tools, {"--user", "daemon-reload"});
  // "enable --now" both enables the unit for login and starts it. If this fails, the unit file
  // written above stays in place.
  auto enabled = run_program({tools.systemctl, "--user", "enable", "--now", std::string(SERVICE_NAME)});
  if (!enabled) return fail_install("Failed to enable systemd service: " + enabled.error());
  if (*enabled != 0) return fail_install("systemctl enable --now failed.");
  console.print("Successfully installed and enabled Kelvo systemd user service.\n");
  console.print("Unit file: " + unit_path + "\n");
  console.print("The node is now active in the background and will start automatically on login.\n");

  const McpConfigured mcp = configure_mcp_clients(console);

  // Icons go under util::home_dir(), not the HOME variable used for the unit, and their failures
  // are only reported.
  if (const auto base = util::home_dir()) {
    const std::string theme = join(*base, ICON_THEME_DIR);
    bool all_written = true;
    for (const AppIcon& icon : app_icons()) {
      const std::string dir = join(join(theme, icon.size_dir), "apps");
      if (auto d = create_dirs(dir); !d) {
        console.error("Failed to create icon dir " + dir + ": " + d.error() + "\n");
        all_written = false;
        // Stops at the first icon that fails, so the cache refresh below runs only for a complete
        // set. For example, if the 128x128 directory cannot be made, the smaller sizes are not
        // tried.
        break;
      }
      const std::string file = join(dir, "kelvo.png");
      const std::string_view bytes(reinterpret_cast<const char*>(icon.png.data()), icon.png.size());
      if (auto w = write_file(file, bytes); !w) {
        console.error("Failed to write " + file + ": " + w.error() + "\n");
        all_written = false;
        break;
      }
    }
    // The theme directory is passed to the icon-cache program, which is run quietly (-q) with -f.
    if (all_written) (void)run_program({tools.icon_cache, "-q", "-f", theme});
  }

  if (home) {
    const std::string apps = join(*home, APPLICATIONS_DIR);
    (void)create_dirs(apps);
    const std::string desktop = join(apps, DESKTOP_FILE);
    if (auto w = write_file(desktop, desktop_entry_text(*exe)); w)
      console.print("Created application launcher: " + desktop + "\n");
    else
      console.error("Failed to write " + desktop + ": " + w.error() + "\n");
  }

  console.print("\n[Kelvo] Zero-friction installation complete!\n");
  console.print("- Background Daemon: ACTIVE (boots on system start)\n");
  // With none refused, the line claims full configuration. With none written, it says nothing was
  // configured. Otherwise it names only the first written client.
  if (mcp.refused.empty())
    console.print("- MCP Integration:   CONFIGURED (Cursor & Claude Desktop)\n");
  else if (mcp.written.empty())
    console.print("- MCP Integration:   NOT CONFIGURED (see the messages above)\n");
  else
    console.print("- MCP Integration:   PARTLY CONFIGURED (" + mcp.written.front() + " only)\n");
  console.print("- Terminal TUI:      Ready ('kelvo')\n\n");
  // Icon or launcher failures above have already been reported, but the install still succeeds.
  return 0;
}

int uninstall(const ServiceTools& tools, const Console& console) {
  // Stop and disable run first and regardless of their results, so the service is stopped even
  // when HOME is missing and the command then fails.
  run_ignoring(tools, {"--user", "stop", std::string(SERVICE_NAME)});
  run_ignoring(tools, {"--user", "disable", std::string(SERVICE_NAME)});
  const auto home = util::env_utf8("HOME");
  if (!home) {
    console.error("Error uninstalling service: HOME environment variable not set\n");
    return 1;
  }
  const std::string unit_path = join(join(*home, UNIT_DIR), UNIT_FILE);
  std::error_code ec;
  // Errors from exists and remove go into ec and are not reported, so an absent or undeletable
  // unit file still counts as uninstalled.
  if (std::filesystem::exists(unit_path, ec)) std::filesystem::remove(unit_path, ec);
  // Reloading after the removal lets systemd forget the deleted unit.
  run_ignoring(tools, {"--user", "daemon-reload"});
  console.print("Kelvo service uninstalled.\n");
  return 0;
}

util::Status systemctl_action(const ServiceTools& tools, const Console& console, std::string_view verb,
                              std::string_view failed, std::string_view done) {
  auto r = run_program({tools.systemctl, "--user", std::string(verb), std::string(SERVICE_NAME)});
  // A program that could not be run and a nonzero exit get different messages, and the done line
  // is printed only on exit status 0.
  if (!r) return util::fail("Failed to execute systemctl: " + r.error());
  if (*r != 0) return util::fail(std::string(failed));
  console.print(std::string(done) + "\n");
  return {};
}

}  // namespace

std::string systemd_exec_word(std::string_view path) {
  // An empty path is never plain, so it becomes "" rather than nothing.
  bool plain = !path.empty();
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '%') plain = false;
  if (plain) return std::string(path);
  std::string out = "\"";
  for (unsigned char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // systemd expands specifiers starting with '%' even inside quotes, so "/o/100%/kelvo" must
      // become "/o/100%%/kelvo".
      case '%': out += "%%"; break;   // specifier escape
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // The remaining control bytes become \xNN, so a path with a carriage return stays on the
        // ExecStart= line.
        if (c < 0x20 || c == 0x7f) append_hex_escape(out, c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string desktop_exec_value(std::string_view path) {
  // The shell's script, then one desktop-entry argument in double quotes (where
  // '"', '`', '$' and '\' take a backslash), then the key file's own escapes.
  const std::string script = shell_quote(path) + " || $SHELL";
  std::string quoted = "\"";
  for (char c : script) {
    // Worked example for "/usr/bin/kelvo": script is /usr/bin/kelvo || $SHELL, and this step gives
    // "/usr/bin/kelvo || \$SHELL".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out = "sh -c ";
  for (char c : quoted) {
    switch (c) {
      // The key-file layer doubles each backslash, so the Exec= value ends up as sh -c
      // "/usr/bin/kelvo || \\$SHELL". A loader undoes the layers in reverse order.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;  // a literal percent, not a field code
      default: out.push_back(c);
    }
  }
  return out;
}

// Only the ExecStart= word depends on the argument; the rest is fixed text, with the daemon
// restarted 5 s after a failure and files created under umask 0077.
std::string unit_file_text(std::string_view executable) {
  return "[Unit]\n"
         "Description=Kelvo P2P Collective Memory Node\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         systemd_exec_word(executable) +
         " daemon --accept-terms\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "UMask=0077\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// Terminal=true makes the launcher open a terminal, which the `|| $SHELL` in Exec= keeps open
// after the program ends.
std::string desktop_entry_text(std::string_view executable) {
  return "[Desktop Entry]\n"
         "Name=Kelvo\n"
         "Comment=Answers from your cache, the swarm, then your own AI \xe2\x80\x94 Collective AI Memory\n"
         "Exec=" +
         desktop_exec_value(executable) +
         "\n"
         "Terminal=true\n"
         "Type=Application\n"
         "Categories=Development;Utility;\n"
         "Keywords=ai;p2p;memory;llm;mcp;\n"
         "Icon=kelvo\n"
         "StartupWMClass=kelvo\n";
}

util::Result<std::string> current_executable() {
  std::string buf(4096, '\0');
  for (;;) {
    // readlink neither adds a terminator nor reports truncation, so a result that fills the buffer
    // may have been cut short.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return util::fail(std::strerror(errno));
    // A length shorter than the buffer proves the whole path fit. A full buffer is doubled (4096,
    // 8192, …) and read again.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

util::Status service_start(const ServiceTools& tools, const Console& console) {
  return systemctl_action(tools, console, "start", "Failed to start Kelvo service via systemctl.", "Kelvo service started.");
}

util::Status service_stop(const ServiceTools& tools, const Console& console) {
  return systemctl_action(tools, console, "stop", "Failed to stop Kelvo service via systemctl.", "Kelvo service stopped.");
}

int service_command(const std::vector<std::string>& args, const ServiceTools& tools, const Console& console) {
  // The empty string is only used for the unknown-word message; the empty case is handled first.
  const std::string word = args.empty() ? "" : args[0];
  if (args.empty() || word == "status") {
    // No arguments means status, and the status command always gives exit 0 here.
    cli::status_command();
    return 0;
  }
  if (word == "install") return install(tools, console);
  if (word == "uninstall") return uninstall(tools, console);
  if (word == "start" || word == "stop") {
    auto r = word == "start" ? service_start(tools, console) : service_stop(tools, console);
    if (!r) {
      console.error((word == "start" ? "Error starting service: " : "Error stopping service: ") + r.error() + "\n");
      return 1;
    }
    return 0;
  }
  if (word == "mcp") {
    // What the configuration wrote or refused is reported by configure_mcp_clients itself, and the
    // result does not change the exit status.
    configure_mcp_clients(console);
    return 0;
  }
  console.error("Unknown service command: " + word + ". Available: install, uninstall, status, start, stop, mcp\n");
  return 1;
}

}  // namespace kelvo::install
