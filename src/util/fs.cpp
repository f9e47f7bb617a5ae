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

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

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
    if (out.size() > max_bytes) return fail(path + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
}

}  // namespace

std::string parent_dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status atomic_replace(const std::string& target, std::string_view bytes, const ReplaceOptions& options) {
  std::string temp;
  int fd = -1;
  if (options.temp_path) {
    temp = *options.temp_path;
    ::unlink(temp.c_str());  // a stale temporary from a crashed writer
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  } else {
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      temp = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) return fail("cannot create " + temp + ": " + errno_text(errno));
  auto cleanup = [&](const std::string& why) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail("cannot write " + target + ": " + why);
  };
  // O_CREAT's mode is reduced by the umask; the file must end with exactly `mode`.
  if (::fchmod(fd, options.mode) != 0) return cleanup(errno_text(errno));
  if (auto w = write_all(fd, bytes); !w) return cleanup(w.error());
  if (::fsync(fd) != 0) return cleanup(errno_text(errno));
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail("cannot write " + target + ": " + errno_text(errno));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail("cannot replace " + target + ": " + errno_text(err));
  }
  const int dir = ::open(parent_dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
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

void clear_group_and_other_bits(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  const mode_t kept = st.st_mode & 07700;
  if (kept != (st.st_mode & 07777)) ::fchmod(fd, kept);
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes, bool* missing, bool harden) {
  if (missing) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    if (errno == ELOOP) return fail(path + " is a symbolic link, not a regular file");
    return fail("cannot read " + path + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path + " is not a regular file");
  }
  auto out = read_to_end(fd, path, max_bytes);
  if (out && harden) clear_group_and_other_bits(fd);
  ::close(fd);
  return out;
}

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
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail("cannot create " + dir + ": " + errno_text(errno));
  return {};
}

}  // namespace kelvo::util
