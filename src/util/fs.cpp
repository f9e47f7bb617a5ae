/*
 * Reads and writes the user's files. write_atomically writes a temporary file beside the target,
 * fsyncs it, renames it over the target and fsyncs the folder, each through the FileSystem seam;
 * resolve_link_chain gives it the target when links are followed. The readers check a descriptor's
 * type with fstat and drain it with read_to_end under a byte cap, so the file checked is the file
 * read.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace kelvo::util {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Reads fd to its end, refusing more than max_bytes; the caller closes fd.
Result<std::string> read_to_end(int fd, const std::string& path, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read " + path + ": " + errno_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each append: with max_bytes 100, a 100-byte file returns at the next empty
    // read while a 101-byte one fails here.
    if (out.size() > max_bytes) return fail(path + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
}

}  // namespace

// Everything before the last slash: "a/b/c" and "a/b/" give "a/b", "/etc" gives "/", "name" gives
// ".".
std::string parent_dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// How many "<target>.tmp.<pid>.<n>" names are tried before giving up.
constexpr int TEMP_NAME_ATTEMPTS = 100;
// Links followed before a chain counts as a loop (the kernel's own limit).
constexpr int MAX_LINK_HOPS = 40;

std::unexpected<WriteError> write_error(WriteStep step, int err, const std::string& path, const std::string& what) {
  return std::unexpected(WriteError{step, err, path, what + ": " + errno_text(err)});
}

}  // namespace

// lstat ends the chain at a path that is missing or no link, returned unchanged. A relative link
// is joined to its own folder: "dir/middle" holding "dotfiles/bashrc" leads to
// "dir/dotfiles/bashrc".
Result<std::string> resolve_link_chain(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char buf[4096];
    const ssize_t n = ::readlink(current.c_str(), buf, sizeof buf);
    // readlink adds no terminator, and a result filling the buffer may be cut short, so it is
    // refused.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return fail("cannot read the link " + current);
    std::string next(buf, static_cast<std::size_t>(n));
    if (next.empty()) return fail("cannot read the link " + current);
    if (next.front() != '/') {
      const auto slash = current.find_last_of('/');
      if (slash != std::string::npos) next = current.substr(0, slash + 1) + next;
    }
    current = std::move(next);
  }
  return fail(path + " is a loop of symbolic links");
}

std::expected<void, WriteError> write_atomically(const std::string& requested, std::string_view bytes,
                                                 const AtomicWriteOptions& options) {
  FileSystem& fs = options.fs ? *options.fs : real_file_system();
  std::string target = requested;
  if (options.through_links) {
    auto resolved = resolve_link_chain(requested);
    if (!resolved) return std::unexpected(WriteError{WriteStep::Open, ELOOP, requested, resolved.error()});
    target = std::move(*resolved);
  }
  const std::string failed_write = "cannot write " + target;

  mode_t mode = options.mode;
  struct stat old {};
  // Only an existing regular file hands over its bits (07777, the file type dropped).
  const bool replacing = options.keep_existing_mode && ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (replacing) mode = old.st_mode & 07777;

  std::string temp;
  int fd = -1;
  auto open_temp = [&](const std::string& name) {
    temp = name;
    // A crash's left-over goes first, but only a regular file of this user.
    struct stat st {};
    if (options.clear_stale_temp && ::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      fs.unlink(temp.c_str());
    // O_EXCL refuses any name already there, a link included, so the file written is always one
    // this call created.
    fd = fs.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  };
  if (options.temp_path) {
    open_temp(*options.temp_path);
  } else if (options.temp_suffix) {
    open_temp(target + *options.temp_suffix);
  } else {
    // Default names differ in the attempt: "settings.tmp.<pid>.0", ".1", up to 100; only EEXIST
    // moves on.
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && fd < 0; ++attempt) {
      temp = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
      fd = fs.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) return write_error(WriteStep::Open, errno, temp, "cannot create " + temp);

  // Until the close succeeds every failure closes the descriptor and removes the temporary file,
  // leaving the target as it was.
  auto abandon = [&](WriteStep step, int err) {
    fs.close(fd);
    fs.unlink(temp.c_str());
    return write_error(step, err, temp, failed_write);
  };
  // The replacement keeps the old file's owner where we may give it (root editing a
  // user's file); otherwise it is ours, as any new file.
  if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) (void)::fchown(fd, old.st_uid, old.st_gid);
  // O_CREAT's mode passes through the umask; the file must end with exactly `mode`,
  // unless a new file is to take the umask's.
  if ((replacing || !options.mode_under_umask) && ::fchmod(fd, mode) != 0) return abandon(WriteStep::Open, errno);
  // write may take fewer bytes than asked, so the loop resumes at `done`; EINTR retries, and a
  // zero return, which would repeat for ever, is reported as EIO.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = fs.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon(WriteStep::Write, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before its name is: a crash must not leave an empty file.
  if (fs.fsync(fd) != 0) return abandon(WriteStep::Fsync, errno);
  // The failure counts as step Write: close can report an error of an earlier write.
  if (fs.close(fd) != 0) {
    const int err = errno;
    fs.unlink(temp.c_str());
    return write_error(WriteStep::Write, err, temp, failed_write);
  }
  // From here the target holds the new content. With no_replace an existing target makes this fail
  // with EEXIST, and only the temporary file is removed.
  const int placed = options.no_replace ? fs.rename_no_replace(temp.c_str(), target.c_str())
                                        : fs.rename(temp.c_str(), target.c_str());
  if (placed != 0) {
    const int err = errno;
    fs.unlink(temp.c_str());
    return write_error(WriteStep::Rename, err, target, "cannot replace " + target);
  }
  // A rename changes only the folder's entries, so the folder is fsynced; a failure here leaves
  // the new content in place.
  const int dir = fs.open(parent_dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return write_error(WriteStep::DirFsync, errno, parent_dir(target), "cannot make " + target + " durable");
  const int synced = fs.fsync_dir(dir);
  const int err = errno;
  fs.close(dir);
  if (synced != 0) return write_error(WriteStep::DirFsync, err, parent_dir(target), "cannot make " + target + " durable");
  return {};
}

// Only mode and temp_path are passed on: a link at the target is replaced, not written through,
// and the mode is set exactly.
Status atomic_replace(const std::string& target, std::string_view bytes, const ReplaceOptions& options) {
  AtomicWriteOptions o;
  o.mode = options.mode;
  o.temp_path = options.temp_path;
  auto w = write_atomically(target, bytes, o);
  if (!w) return fail(w.error().message);
  return {};
}

Result<std::string> read_file(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    return fail("cannot read " + path + ": " + errno_text(errno));
  }
  auto out = read_to_end(fd, path, std::numeric_limits<std::size_t>::max());
  ::close(fd);
  return out;
}

// Keeps the owner's and special bits (07700): 0644 becomes 0600, 04755 becomes 04700. fchmod runs
// only when a bit would change, and its failure is ignored.
void clear_group_and_other_bits(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  const mode_t kept = st.st_mode & 07700;
  if (kept != (st.st_mode & 07777)) ::fchmod(fd, kept);
}

Result<int> open_regular_file(const std::string& path, bool* missing, bool follow_links) {
  if (missing) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    if (errno == ELOOP && !follow_links) return fail(path + " is a symbolic link, not a regular file");
    return fail("cannot read " + path + ": " + errno_text(errno));
  }
  struct stat st {};
  // The type is checked on the open descriptor, not by name, so the file checked is the one read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path + " is not a regular file");
  }
  // A regular file never blocks; the flag only kept a FIFO from holding the open.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes, bool* missing, bool harden) {
  auto fd = open_regular_file(path, missing);
  if (!fd) return std::unexpected(fd.error());
  auto out = read_to_end(*fd, path, max_bytes);
  if (out && harden) clear_group_and_other_bits(*fd);
  ::close(*fd);
  return out;
}

Result<std::string> read_regular_file_through_links(const std::string& path, std::size_t max_bytes, bool* missing) {
  auto fd = open_regular_file(path, missing, /*follow_links=*/true);
  if (!fd) return std::unexpected(fd.error());
  auto out = read_to_end(*fd, path, max_bytes);
  ::close(*fd);
  return out;
}

// 0755 becomes 0700 and 0311 becomes 0300; false for a missing path, a link, a non-folder, another
// user's folder or a failed fchmod.
bool tighten_private_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  // Only bits are taken away: a folder the user made 0500 stays 0500.
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, st.st_mode & 07700) == 0;
  ::close(fd);
  return ok;
}

// Walks up until a path exists, then creates ancestors with ancestor_mode and dir last with mode:
// for "a/b/c" with only "a" present, "a/b" then "a/b/c".
Status make_dirs(const std::string& dir, mode_t mode, mode_t ancestor_mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(dir + " is not a directory");
  }
  const std::string parent = parent_dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto p = make_dirs(parent, ancestor_mode, ancestor_mode); !p) return p;
  }
  // EEXIST is accepted: the folder may appear between the stat and the mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail("cannot create " + dir + ": " + errno_text(errno));
  return {};
}

}  // namespace kelvo::util
