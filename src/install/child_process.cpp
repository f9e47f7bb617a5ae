/*
 * Starts a program found through PATH with posix_spawnp and waits for it. When output is wanted,
 * the child's standard output and error share one pipe, and the parent drains it into a string
 * capped at CHILD_OUTPUT_CAP. Anything past the cap is read and dropped, so the child does not
 * block on a full pipe.
 */
#include "install/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace kelvo::install {

util::Result<int> run_program(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return util::fail(std::strerror(EINVAL));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    // O_CLOEXEC keeps both pipe ends out of other children, while dup2 onto descriptors 1 and 2
    // gives this child copies without the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return util::fail(std::strerror(errno));
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  }
  pid_t pid = 0;
  // posix_spawnp reports a failed exec (ENOENT, EACCES) as its own result.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end before reading; otherwise read would never see end of file
  // once the child exits.
  if (output) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (output) ::close(pipe_fds[0]);
    return util::fail(std::strerror(rc));
  }
  if (output) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // room falls to zero once output holds 64 KiB, so later reads still empty the pipe but
      // append nothing.
      const std::size_t room = CHILD_OUTPUT_CAP - std::min(CHILD_OUTPUT_CAP, output->size());
      output->append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return util::fail(std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child killed by signal 9 reports 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace kelvo::install
