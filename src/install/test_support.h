#pragma once
// Helpers of the installer's tests: captured messages, stub programs, read-only folders.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "install/console.h"
#include "test_env.h"

namespace kelvo::install::test {

// A Console over two in-memory streams.
class CapturedConsole {
 public:
  CapturedConsole() : out_file_(open_memstream(&out_buf_, &out_len_)), err_file_(open_memstream(&err_buf_, &err_len_)) {}
  ~CapturedConsole() {
    std::fclose(out_file_);
    std::fclose(err_file_);
    std::free(out_buf_);
    std::free(err_buf_);
  }
  Console console() const { return {out_file_, err_file_}; }
  std::string out() {
    std::fflush(out_file_);
    return std::string(out_buf_, out_len_);
  }
  std::string err() {
    std::fflush(err_file_);
    return std::string(err_buf_, err_len_);
  }

 private:
  char* out_buf_ = nullptr;
  std::size_t out_len_ = 0;
  char* err_buf_ = nullptr;
  std::size_t err_len_ = 0;
  std::FILE* out_file_;
  std::FILE* err_file_;
};

// Writes an executable shell script.
inline void write_script(const std::string& path, const std::string& body) {
  testing::write_text_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Runs fn in a child process in which `dir` cannot be written (a read-only bind mount in
// a mount namespace of its own when running as root, whom permission bits do not stop),
// and returns what fn wrote to its Console's error stream.
inline std::string with_read_only_dir(const std::string& dir, const std::function<void(const Console&)>& fn) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::geteuid() == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        ::_exit(3);
    } else {
      ::chmod(dir.c_str(), 0500);
    }
    std::FILE* err = ::fdopen(pipefd[1], "w");
    std::FILE* out = std::fopen("/dev/null", "w");
    fn(Console{out, err});
    std::fclose(err);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(dir.c_str(), 0700);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return got;
}

}  // namespace kelvo::install::test
