/*
 * Passes each FileSystem method straight to the matching system call and returns its result;
 * fsync_dir is a plain fsync on a folder's descriptor.
 */
#include "util/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo::util {

int FileSystem::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileSystem::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int FileSystem::fsync(int fd) { return ::fsync(fd); }
int FileSystem::close(int fd) { return ::close(fd); }
int FileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::fsync_dir(int fd) { return ::fsync(fd); }
int FileSystem::unlink(const char* path) { return ::unlink(path); }

// Tries renameat2 first; only EINVAL or ENOSYS, a kernel or file system without the flag, falls
// back to link then unlink, as link fails with EEXIST on an existing target.
int FileSystem::rename_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace flag: a hard link refuses an existing target too.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

FileSystem& real_file_system() {
  static FileSystem fs;
  return fs;
}

}  // namespace kelvo::util
