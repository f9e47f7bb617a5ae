#pragma once
// Start-up and command dispatch: the first argument chooses the mode; the developer
// flags and --accept-terms/--check are looked for in the whole argument list.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelvo::cli {

inline constexpr std::string_view CURRENT_VERSION = "1.0.1";

// The text that help, --help and -h print.
std::string usage_text();

// One line to standard output with a flush; failures (a closed pipe) are ignored.
void print_line(std::string_view text);

bool has_accept_terms_flag(const std::vector<std::string>& args);
bool has_check_flag(const std::vector<std::string>& args);

// Leaves raw mode, the alternate screen and the hidden cursor; every step runs even
// when an earlier one fails.
void restore_terminal();

// Installs the fault hook: a fault on any thread restores the terminal before the
// previous hook reports it.
void install_fault_hook();

// Modes served by libraries above the command line (installation): main registers
// them before run_main. A handler gets the whole argument list, program name first,
// and returns the exit status.
using ModeHandler = std::function<int(const std::vector<std::string>& args)>;
void set_mode_handler(std::string word, ModeHandler handler);

// The modes built in the libraries above this one; main hands them in. A mode left
// empty reports that it is not available in this build.
struct FrontEnds {
  std::function<util::Status()> terminal_ui;  // the default mode
  std::function<void()> snapshot;             // --snapshot
};

// The whole program: returns the exit status, but for a one-shot command (ask), which
// ends the process itself once its store is closed and its output flushed.
int run_main(int argc, char** argv, const FrontEnds& fronts = {});

}  // namespace kelvo::cli
