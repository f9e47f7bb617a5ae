/*
 * Reads environment variables as text, where a value that is not valid UTF-8 counts the same as an
 * unset one.
 */
#include "util/env.h"

#include <cstdlib>

#include "util/text.h"

namespace kelvo::util {

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_dir() {
  if (auto h = env_utf8("HOME")) return h;
  return env_utf8("USERPROFILE");
}

}  // namespace kelvo::util
