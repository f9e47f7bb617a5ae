/*
 * Starts test programs in child processes through fork and execve, with arguments and environment
 * built by ExecArgs. run_process feeds standard input from a string, collects both outputs through
 * pipes and waits for the child. BackgroundProcess leaves the child running with its output in
 * files under a private temporary folder, and reaps it in running(), wait() or the destructor.
 */
#include "process.h"

#include "exec_args.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kelvo::testing {

namespace {

// A missing file yields an empty string, so out() before the child has opened anything is empty.
std::string slurp(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::optional<std::string>>& env,
                                     std::optional<unsigned> as_user) {
  char tmpl[] = "/tmp/kelvo-bg-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  out_path_ = std::string(tmpl) + "/out";
  err_path_ = std::string(tmpl) + "/err";
  const ExecArgs exec(program, args, env);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error("background process files");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // setgid comes before setuid, because after dropping to a user id the group can no longer be
    // changed. Exit code 126 tells a failed switch apart from a failed execve (127).
    if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) ::_exit(126);
    ::execve(program.c_str(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
}

// A child that still runs is killed and reaped first. Then both files and their folder, the part
// of out_path_ before its last slash, are removed.
BackgroundProcess::~BackgroundProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
  ::rmdir(out_path_.substr(0, out_path_.rfind('/')).c_str());
}

void BackgroundProcess::signal(int sig) const { ::kill(pid_, sig); }

bool BackgroundProcess::running() {
  // status_ stays -1 until the child is reaped; after that it is final and waitpid is not called
  // again.
  if (status_ >= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
  // A death by signal maps to 128 plus its number, e.g. SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

int BackgroundProcess::wait(int timeout_ms) {
  // waited counts 10 ms sleeps rather than measured time, so the default of 20000 allows about
  // 2000 checks.
  for (int waited = 0; running(); waited += 10) {
    if (waited >= timeout_ms) return -1;
    ::usleep(10'000);
  }
  return status_;
}

std::string BackgroundProcess::out() const { return slurp(out_path_); }
std::string BackgroundProcess::err() const { return slurp(err_path_); }

std::string kelvo_binary() {
  const char* dir = std::getenv("KELVO_TEST_BUILD_DIR");
  return std::string(dir ? dir : "build") + "/kelvo";
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env, const std::string& input) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  const ExecArgs exec(program, args, env);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(program.c_str(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::size_t written = 0;
  // With no input, closing the write end at once gives the child end of file, and poll watches
  // only the two output pipes.
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  ProcessResult r;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open_readers = 2;
  // Outputs are read while input is written, so a child blocked on a full output pipe cannot stall
  // the input writes. The loop ends only when both outputs reach end of file.
  while (open_readers > 0) {
    const nfds_t n = in[1] >= 0 ? 3 : 2;
    if (::poll(fds, n, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_readers;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A failed write closes the pipe instead of retrying, so the loop stops offering it to poll.
      if (w <= 0 || written == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace kelvo::testing
