#pragma once
// For tests: the real file system, except that one chosen step of the atomic writer
// fails with EIO, and every step is recorded in order.
#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "util/file_system.h"
#include "util/fs.h"

namespace kelvo::util {

class FailingFileSystem : public FileSystem {
 public:
  std::optional<WriteStep> fail_at;
  std::vector<std::string> steps;  // "open", "write", "fsync", "rename", "dir open", "dir fsync"

  int open(const char* path, int flags, mode_t mode) override {
    const bool dir = (flags & O_DIRECTORY) != 0;
    steps.push_back(dir ? "dir open" : "open");
    if (!dir && fails(WriteStep::Open)) return -1;
    return FileSystem::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (steps.empty() || steps.back() != "write") steps.push_back("write");
    if (fails(WriteStep::Write)) return -1;
    return FileSystem::write(fd, data, size);
  }
  int fsync(int fd) override {
    steps.push_back("fsync");
    if (fails(WriteStep::Fsync)) return -1;
    return FileSystem::fsync(fd);
  }
  int rename(const char* from, const char* to) override {
    steps.push_back("rename");
    if (fails(WriteStep::Rename)) return -1;
    return FileSystem::rename(from, to);
  }
  int rename_no_replace(const char* from, const char* to) override {
    steps.push_back("rename");
    if (fails(WriteStep::Rename)) return -1;
    return FileSystem::rename_no_replace(from, to);
  }
  int fsync_dir(int fd) override {
    steps.push_back("dir fsync");
    if (fails(WriteStep::DirFsync)) return -1;
    return FileSystem::fsync_dir(fd);
  }

 private:
  bool fails(WriteStep step) {
    if (fail_at != step) return false;
    errno = EIO;
    return true;
  }
};

}  // namespace kelvo::util
