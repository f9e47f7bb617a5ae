/*
 * Runs a program as a child, with its standard input on one pipe and its standard output and error
 * merged on another, and reads that output as lines. pump is the only reader: it drains the
 * non-blocking pipe into partial_ and moves complete lines into lines_. wait_line, lines, all and
 * wait_exit all call pump. Once waitpid has reaped the child, status_ is set, and after that
 * signal and the destructor leave the pid alone.
 */
#include "child.h"

#include "exec_args.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kelvo::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::string& working_dir) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the program; the dup2 copies made for 0, 1 and 2
  // do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Built before fork, so the child only calls dup2, chdir, execve and _exit.
  const ExecArgs exec(program, args, env);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    // A failed chdir or execve shows up as exit status 127 from wait_exit.
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
}

// Closing stdin first gives the child end of input. A child not yet reaped is killed and reaped so
// that no zombie remains.
ChildProcess::~ChildProcess() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::send_line(const std::string& line) {
  const std::string s = line + "\n";
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(in_, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The read loop stops at EAGAIN as well as at end of file, and a trailing fragment stays in
// partial_. For example, "ab\ncd" adds "ab" to lines_ and keeps "cd".
void ChildProcess::pump(int timeout_ms) {
  if (out_ < 0) return;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    partial_.append(buf, static_cast<std::size_t>(n));
  }
  for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
    lines_.push_back(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
}

std::optional<std::string> ChildProcess::wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t looked = 0;
  for (;;) {
    for (; looked < lines_.size(); ++looked)
      if (lines_[looked].rfind(prefix, 0) == 0) return lines_[looked];
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    // Polls in slices of at most 100 ms; the +1 rounds a sub-millisecond remainder up so the poll
    // timeout is not 0.
    pump(static_cast<int>(std::min<long long>(
        100, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1)));
  }
}

std::vector<std::string> ChildProcess::lines(const std::string& prefix) {
  pump(0);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

std::string ChildProcess::all() {
  pump(0);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out + partial_;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A child killed by SIGKILL (9) reports 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pump(0);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(20);
  }
}

bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  ::close(s);
  return ok;
}

std::string build_path(const std::string& relative) {
  const char* dir = std::getenv("KELVO_TEST_BUILD_DIR");
  return std::string(dir ? dir : "build") + "/" + relative;
}

}  // namespace kelvo::testing
