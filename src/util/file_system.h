#pragma once
// The system calls behind the atomic writer, as a small interface: the real one passes
// straight to the kernel, a test's can fail any one of them or record their order.
#include <sys/types.h>

#include <cstddef>

namespace kelvo::util {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Each returns what the system call returns and leaves errno as it does.
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);  // a file's data
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  // Renames only when nothing is at `to` (EEXIST otherwise).
  virtual int rename_no_replace(const char* from, const char* to);
  virtual int fsync_dir(int fd);  // a folder's entries, after a rename
  virtual int unlink(const char* path);
};

// The kernel's own calls.
FileSystem& real_file_system();

}  // namespace kelvo::util
