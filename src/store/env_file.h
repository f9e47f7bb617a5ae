#pragma once
// The env file: NAME=value lines, hand-editable, holding the provider API keys, the
// per-provider models and ACTIVE_PROVIDER. Its entries never enter the process
// environment. The file is kept at mode 0600 and replaced atomically.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelvo::store {

using EnvMap = std::map<std::string, std::string>;

// KELVO_ENV_FILE when set (unchanged, even empty); else <data directory>/.env, which
// creates the data directory and forces it to 0700; else ".env" in the working directory.
std::string env_file_path();

// Parses env file text: blank and "#" lines skipped, each other line split at its
// first "=", name and value trimmed, one pair of matching quotes dropped from the value,
// the last of repeated names winning. A line that is not valid UTF-8 is skipped (its
// number, from 1, goes to skipped_lines).
EnvMap parse_env_text(std::string_view text, std::vector<std::size_t>* skipped_lines = nullptr);

// The env file is read only when it is a regular file of at most this size.
inline constexpr std::size_t ENV_FILE_MAX_BYTES = 1 << 20;

// The entries of the env file; never fails (missing or unreadable gives nothing). When
// the file is missing and KELVO_ENV_FILE is unset, a ".env" in the working directory
// is read instead, without touching its mode. A file that is not a regular file (a
// FIFO, a device, a symbolic link) or is larger than ENV_FILE_MAX_BYTES is not used,
// with one line on standard error, and so is each line that is not valid UTF-8. The env
// file itself loses its group and other permission bits once read.
EnvMap load_env_file();

// Makes the env file hold the line name=value: every line of that name is replaced,
// or the line appended; every other line stays as it was. Refuses names and values
// that would break the file's lines (CR, LF, NUL, "=" in a name, ...); a value is
// written bare, so blanks at its ends or surrounding quotes read back trimmed or
// unquoted. Never replaces a file that exists but cannot be read. The message never
// contains the value.
util::Status env_file_set(std::string_view name, std::string_view value);

}  // namespace kelvo::store
