#pragma once
// Child processes of the installer (systemctl, gtk-update-icon-cache): found through
// PATH, inheriting standard input, output and error, waited for to the end.
#include <string>
#include <vector>

#include "util/result.h"

namespace kelvo::install {

// The child's exit status (128 + the signal's number when a signal ended it), or the
// system's description when the program cannot be started (a missing program).
util::Result<int> run_program(const std::vector<std::string>& argv);

}  // namespace kelvo::install
