#pragma once
// Files written so that a crash leaves either the old or the new content, never a mix.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_system.h"
#include "util/result.h"

namespace kelvo::util {

// The steps of an atomic write, in order; a failure names the one that failed.
enum class WriteStep { Open, Write, Fsync, Rename, DirFsync };

struct AtomicWriteOptions {
  mode_t mode = 0600;  // the mode of a new file
  // A new file gets `mode` under the process's umask (as any file a program creates),
  // not `mode` exactly; the umask itself is never read or changed.
  bool mode_under_umask = false;
  // A file being replaced keeps its mode (and its owner, where this process may give it).
  bool keep_existing_mode = false;
  // A symbolic link at the target: the file it names is written, beside that file, and
  // the link stays.
  bool through_links = false;
  // Placed only when nothing is at the target; otherwise step Rename with EEXIST.
  bool no_replace = false;
  // The temporary file: this exact path, or this suffix after the (resolved) target's
  // name; by default "<target>.tmp.<pid>.<attempt>".
  std::optional<std::string> temp_path;
  std::optional<std::string> temp_suffix;
  // A named temporary file already there is a crash's left-over and goes first (only a
  // regular file of this user); without this, it makes the write fail at step Open.
  bool clear_stale_temp = true;
  FileSystem* fs = nullptr;  // the real calls when null
};

struct WriteError {
  WriteStep step;
  int err = 0;           // the system's error number
  std::string path;      // the file the failed step acted on (the temporary one, or the target)
  std::string message;   // "cannot write <target>: <reason>", for a user
};

// The one writer of files that must never be seen half-written: a temporary file beside
// the target (O_CREAT|O_EXCL|O_NOFOLLOW), written in full, fsynced, renamed over the
// target, then the folder fsynced. On every failure before the rename the target is
// untouched and the temporary file removed; a failed folder fsync after it is reported
// (the new content is in place but may not survive a crash).
std::expected<void, WriteError> write_atomically(const std::string& target, std::string_view bytes,
                                                 const AtomicWriteOptions& options = {});

// The file a chain of symbolic links at `path` ends at (a path that is no link: itself);
// a relative link is read against its own folder. Fails on a loop.
Result<std::string> resolve_link_chain(const std::string& path);

struct ReplaceOptions {
  mode_t mode = 0600;
  // Temporary file to write; by default "<target>.tmp.<pid>.<attempt>" beside the target.
  std::optional<std::string> temp_path;
};

// write_atomically with a mode of its own, as a plain status.
Status atomic_replace(const std::string& target, std::string_view bytes, const ReplaceOptions& options = {});

// The whole file; an error names the path and the reason. `missing` is set when the
// file does not exist (so callers can tell "absent" from "unreadable").
Result<std::string> read_file(const std::string& path, bool* missing = nullptr);

// A regular file of at most max_bytes, opened O_NONBLOCK|O_NOFOLLOW so that a FIFO, a
// device or a symbolic link is refused at once instead of read; `missing` as for
// read_file. With `harden`, a file of this user then loses its group and other
// permission bits. Every file of the user's that Kelvo reads comes through here.
Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes, bool* missing = nullptr,
                                      bool harden = false);

// The descriptor behind read_regular_file, for readers that need one (a database to
// restore from): opened O_RDONLY|O_NONBLOCK|O_NOFOLLOW, checked on the descriptor to be
// a regular file, then switched back to blocking reads. The caller closes it.
Result<int> open_regular_file(const std::string& path, bool* missing = nullptr, bool follow_links = false);

// The same, but a symbolic link is followed: only for files whose target we then write
// through the link (shell start-up files, MCP client files). The end of the chain must
// still be a regular file.
Result<std::string> read_regular_file_through_links(const std::string& path, std::size_t max_bytes,
                                                    bool* missing = nullptr);

// Clears the group and other bits of this user's folder at `dir`, through a descriptor
// opened with O_NOFOLLOW: never sets a bit, never follows a link, never touches a folder
// of another user. True when the folder is there, ours and now without those bits.
bool tighten_private_dir(const std::string& dir);

// Clears the group and other permission bits of an open regular file owned by this
// user; never sets a bit, never touches anything else.
void clear_group_and_other_bits(int fd);

// Parent directory of a path ("." for a bare name).
std::string parent_dir(const std::string& path);

// Creates dir and its missing ancestors; the last component is made with `mode`
// directly, ancestors with `ancestor_mode` (under the umask). An existing directory is fine.
Status make_dirs(const std::string& dir, mode_t mode, mode_t ancestor_mode = 0777);

}  // namespace kelvo::util
