#pragma once
// Child processes of the installer (systemctl, gtk-update-icon-cache): found through
// PATH and waited for to the end. They inherit standard input, output and error, or,
// when `output` is given, write into it instead (a full-screen view must not be
// painted over), with standard input from /dev/null.
#include <string>
#include <vector>

#include "util/result.h"

namespace kelvo::install {

// What a captured child may write; the rest is read and dropped.
inline constexpr std::size_t CHILD_OUTPUT_CAP = 64 * 1024;

// The child's exit status (128 + the signal's number when a signal ended it), or the
// system's description when the program cannot be started (a missing program).
util::Result<int> run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace kelvo::install
