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

// A regular file of at most max_bytes, opened O_NONBLOCK|O_NOFOLLOW so that a FIFO, a
// device or a symbolic link is refused at once instead of read; `missing` as for
// read_file. With `harden`, a file of this user then loses its group and other
// permission bits.
Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes, bool* missing = nullptr,
                                      bool harden = false);

// Clears the group and other permission bits of an open regular file owned by this
// user; never sets a bit, never touches anything else.
void clear_group_and_other_bits(int fd);

// Parent directory of a path ("." for a bare name).
std::string parent_dir(const std::string& path);

// Creates dir and its missing ancestors; the last component is made with `mode`
// directly, ancestors with `ancestor_mode` (under the umask). An existing directory is fine.
Status make_dirs(const std::string& dir, mode_t mode, mode_t ancestor_mode = 0777);

}  // namespace kelvo::util
