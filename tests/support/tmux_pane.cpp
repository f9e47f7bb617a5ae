/*
 * Drives tmux for terminal tests. Every call goes to this pane's own server socket with no
 * configuration file. The helpers start a detached session running a shell command, send keys and
 * read the pane text back.
 */
#include "tmux_pane.h"

#include <unistd.h>

#include "wait.h"

namespace kelvo::testing {

namespace {
constexpr const char* TMUX = "/usr/bin/tmux";
}

bool TmuxPane::available() { return ::access(TMUX, X_OK) == 0; }

ProcessResult TmuxPane::tmux(std::vector<std::string> args) const {
  // "-f /dev/null" keeps any user tmux configuration out, and socket_ gives each pane its own
  // server.
  args.insert(args.begin(), {"-S", socket_, "-f", "/dev/null"});
  return run_process(TMUX, args, {{"TERM", "xterm-256color"}});
}

ProcessResult TmuxPane::start(const std::string& command, int width, int height) const {
  return tmux({"new-session", "-d", "-s", session_, "-x", std::to_string(width), "-y", std::to_string(height), "sh", "-c",
               command});
}

std::string TmuxPane::screen() const { return tmux({"capture-pane", "-p", "-t", session_}).out; }

void TmuxPane::keys(std::vector<std::string> keys) const {
  keys.insert(keys.begin(), {"send-keys", "-t", session_});
  tmux(keys);
}

std::string TmuxPane::display(const std::string& format) const {
  return tmux({"display", "-p", "-t", session_, format}).out;
}

bool TmuxPane::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return wait_until(done, limit);
}

bool TmuxPane::shows(const std::string& text) const {
  // The screen is captured again on every check, so text that appears only after later redraws is
  // still found.
  return wait_for([&] { return screen().find(text) != std::string::npos; });
}

}  // namespace kelvo::testing
