#include "install/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fs.h"

namespace kelvo::install {

namespace {

std::unexpected<WriteFailure> failure(WriteFailure::Step step, int err) {
  return std::unexpected(WriteFailure{step, std::strerror(err)});
}

}  // namespace

mode_t default_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::expected<void, WriteFailure> write_replacing(const std::string& target, std::string_view bytes,
                                                  mode_t new_mode, const std::string& temp_path) {
  using Step = WriteFailure::Step;
  mode_t mode = new_mode;
  struct stat st {};
  const bool replacing = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (replacing) mode = st.st_mode & 07777;

  struct stat temp_st {};
  if (::lstat(temp_path.c_str(), &temp_st) == 0 && S_ISREG(temp_st.st_mode) && temp_st.st_uid == ::geteuid())
    ::unlink(temp_path.c_str());

  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failure(Step::Write, errno);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return failure(Step::Write, err);
  };
  // O_CREAT's mode passes through the umask; the file must end with exactly `mode`.
  // The replacement keeps the old file's owner where we may give it (root editing a
  // user's file); otherwise it is ours, as any new file.
  if (replacing && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) (void)::fchown(fd, st.st_uid, st.st_gid);
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    return failure(Step::Write, err);
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    return failure(Step::Replace, err);
  }
  const int dir = ::open(util::parent_dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace kelvo::install
