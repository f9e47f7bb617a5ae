#pragma once
// The installer's file writer, on the one atomic writer of kelvo_util: a temporary file
// beside the target, written in full, fsynced and renamed over it, then the directory
// fsynced, so a crash leaves the old file or the new one, never half of one.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_system.h"

namespace kelvo::install {

struct WriteFailure {
  enum class Step {
    Write,    // the temporary file could not be created or written
    Replace,  // the rename over the target failed
  };
  Step step;
  std::string description;  // the system's description
  std::string path;         // the temporary file (Write) or the target (Replace)
};

// The temporary file is "<target><temp_suffix>", created with O_EXCL|O_NOFOLLOW; a stale
// one (a crash's left-over) is removed first only when it is a regular file of this
// user. The new file takes the mode (and, where allowed, the owner) of the file it
// replaces, or `new_mode` (ORDINARY_FILE_MODE: 0666 under the umask, as any program's
// new file). A symbolic link at the target is written through: the file it names is
// replaced, beside itself, and the link stays.
std::expected<void, WriteFailure> write_replacing(const std::string& target, std::string_view bytes,
                                                  std::optional<mode_t> new_mode, std::string_view temp_suffix,
                                                  util::FileSystem* fs = nullptr);

// The mode an ordinary new file gets: 0666 under the process's umask, applied by the
// kernel at creation (the umask is shared by every thread: it is never changed to be read).
inline constexpr std::optional<mode_t> ORDINARY_FILE_MODE = std::nullopt;

}  // namespace kelvo::install
