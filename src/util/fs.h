#pragma once
// Files written so that a crash leaves either the old or the new content, never a mix.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelvo::util {

struct ReplaceOptions {
  mode_t mode = 0600;
  // Temporary file to write; by default "<target>.tmp.<pid>.<attempt>" beside the target.
  std::optional<std::string> temp_path;
};

// Writes bytes to a temporary file beside target (O_CREAT|O_EXCL|O_NOFOLLOW), fsyncs
// it, renames it over target and fsyncs the directory. On failure the target is
// untouched and the temporary file removed.
Status atomic_replace(const std::string& target, std::string_view bytes, const ReplaceOptions& options = {});

// The whole file; an error names the path and the reason. `missing` is set when the
// file does not exist (so callers can tell "absent" from "unreadable").
Result<std::string> read_file(const std::string& path, bool* missing = nullptr);

// Parent directory of a path ("." for a bare name).
std::string parent_dir(const std::string& path);

// Creates dir and its missing ancestors; the last component is made with `mode`
// directly (ancestors with 0777 under the umask). An existing directory is fine.
Status make_dirs(const std::string& dir, mode_t mode);

}  // namespace kelvo::util
