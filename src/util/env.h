#pragma once
// Reading the process environment.
#include <optional>
#include <string>

namespace kelvo::util {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// The home directory: HOME, else USERPROFILE, each when set and valid UTF-8.
std::optional<std::string> home_dir();

}  // namespace kelvo::util
