#include "cli/dispatch.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>

#include "cli/commands.h"
#include "cli/daemon.h"
#include "cli/mcp.h"
#include "p2p/rendezvous.h"
#include "store/database.h"
#include "term/tty.h"
#include "util/result.h"
#include "util/text.h"
#include "util/thread.h"

namespace kelvo::cli {

std::string usage_text() {
  std::string out = "Kelvo \xe2\x80\x94 answers from your cache, the swarm, then your own AI (v" +
                    std::string(CURRENT_VERSION) + ")\n";
  out += "\nUsage:\n";
  static constexpr const char* LINES[] = {
      "  kelvo                     Launch the interactive retro terminal UI",
      "  kelvo ask <query> [--json] Ask a question via headless 3-layer pipeline",
      "  kelvo daemon              Run the 24/7 background P2P & IPC daemon",
      "  kelvo bootstrap           Run a dedicated rendezvous node (Kademlia + relay server, no data)",
      "  kelvo uninstall           Interactive uninstaller \xe2\x80\x94 choose what to remove and what to keep",
      "  kelvo mcp [--accept-terms] Start stdio JSON-RPC 2.0 MCP server (Cursor, Claude, agents)",
      "  kelvo status              Check operational status of service & P2P swarm",
      "  kelvo service install     Install Kelvo daemon as system auto-start service",
      "  kelvo service status      Check operational status of service & P2P swarm",
      "  kelvo service start|stop  Start or stop the background service",
      "  kelvo service uninstall   Uninstall and remove the background service",
      "  kelvo update [--check]    Seamlessly upgrade Kelvo executable (zero DB loss)",
      "  kelvo help                Show this help message",
  };
  for (const char* line : LINES) {
    out += line;
    out.push_back('\n');
  }
  return out;
}

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::clearerr(stdout);
}

bool has_accept_terms_flag(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--accept-terms") return true;
  return false;
}

bool has_check_flag(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--check") return true;
  return false;
}

void restore_terminal() {
  // Only a terminal session changes the screen and the cursor, and it runs in raw mode:
  // nothing else gets restore sequences, and never a pipe or a file.
  const bool session = term::raw_mode_on();
  term::disable_bracketed_paste();
  term::leave_raw_mode();
  if (!session || !::isatty(STDOUT_FILENO)) return;
  std::fputs(term::LEAVE_ALTERNATE_SCREEN, stdout);
  std::fflush(stdout);
  std::fputs(term::SHOW_CURSOR, stdout);
  std::fflush(stdout);
}

namespace {

std::terminate_handler previous_terminate = nullptr;

void on_fault() {
  restore_terminal();
  if (previous_terminate) previous_terminate();
  std::abort();
}

// The end of a one-shot command that has closed its store and written its last line:
// what is buffered goes out and the process ends without the static destructors
// (ICU's sets, asio's services, the screens' tables), which would only give memory back
// to a process about to lose it, each first touching code pages nothing else needs.
[[noreturn]] void leave_now(int status) {
  std::fflush(nullptr);
  term::restore_terminal_signal_safe();  // what the exit hook would have done
  ::_exit(status);
}

// Modes whose handlers come with later work.
int not_available(std::string_view what) {
  std::fprintf(stderr, "kelvo: %.*s is not available in this build\n", static_cast<int>(what.size()), what.data());
  return 2;
}

// A mode's failure: "Error: " and its text, status 1.
int report(const util::Status& result) {
  if (result) return 0;
  std::fprintf(stderr, "Error: %s\n", result.error().c_str());
  return 1;
}

std::map<std::string, ModeHandler, std::less<>>& mode_handlers() {
  static std::map<std::string, ModeHandler, std::less<>> handlers;
  return handlers;
}

int terminal_ui(const FrontEnds& fronts) {
  if (!fronts.terminal_ui) return not_available("the terminal UI");
  return report(fronts.terminal_ui());
}

}  // namespace

void set_mode_handler(std::string word, ModeHandler handler) { mode_handlers()[std::move(word)] = std::move(handler); }

void install_fault_hook() { previous_terminate = std::set_terminate(on_fault); }

int run_main(int argc, char** argv, const FrontEnds& fronts) {
  // Before any thread opens the store. A one-shot ask reads the store's head through a
  // mapping; what stays up (daemon, terminal UI, MCP server) reads it.
  store::configure_sqlite(argc > 1 && argv[1] && std::string_view(argv[1]) == "ask");
  install_fault_hook();
  // A write to a closed pipe fails as an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    if (!util::is_valid_utf8(a)) {
      restore_terminal();
      std::fprintf(stderr, "kelvo: argument %d is not valid UTF-8\n", i);
      return 101;
    }
    args.push_back(std::move(a));
  }
  if (args.empty()) return terminal_ui(fronts);

  int status = 0;
  bool one_shot = false;
  const bool ok = util::run_guarded("main", [&] {
    for (const auto& a : args)
      if (a == "--seed") {
        seed_command();
        return;
      }
    for (const auto& a : args)
      if (a == "--snapshot") {
        if (fronts.snapshot) fronts.snapshot();
        else status = not_available("--snapshot");
        return;
      }
    if (args.size() == 1) {
      status = terminal_ui(fronts);
      return;
    }
    const std::string& word = args[1];
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    if (word == "help" || word == "--help" || word == "-h") {
      const std::string u = usage_text();
      std::fwrite(u.data(), 1, u.size(), stdout);
      std::fflush(stdout);
    } else if (word == "ask") {
      status = ask_command(rest);
      one_shot = true;
    } else if (word == "status") {
      status_command();
    } else if (word == "mcp") {
      status = report(mcp_main(has_accept_terms_flag(args)));
    } else if (auto h = mode_handlers().find(word); h != mode_handlers().end()) {
      status = h->second(args);
    } else if (word == "daemon" || word == "--daemon") {
      auto r = daemon_main(has_accept_terms_flag(args));
      status = r ? *r : report(util::Status(util::fail(r.error())));
    } else if (word == "bootstrap") {
      if (auto r = p2p::bootstrap_main(); !r) {
        std::fprintf(stderr, "Bootstrap node error: %s\n", r.error().c_str());
        status = 1;
      }
    } else if (word == "service" || word == "update" || word == "uninstall") {
      status = not_available(word);
    } else {
      status = terminal_ui(fronts);
    }
  });
  if (one_shot) leave_now(ok ? status : 1);
  return ok ? status : 1;
}

}  // namespace kelvo::cli
