#pragma once
// For tests and benchmarks that speak multicast (mDNS, SSDP): a network namespace of
// their own, so that nothing leaves the machine and parallel tests do not hear each
// other, and a child process whose output is read line by line. The skip macro needs
// GoogleTest, which a test includes before this header.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::net::testing {

// Moves the calling thread, and every thread and child it starts afterwards, into a new
// network namespace whose loopback is up and carries multicast. Returns why not when the
// machine allows no namespace.
inline std::optional<std::string> enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0) {
    // Without privileges a user namespace comes first (possible only single-threaded).
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("cannot create a network namespace: ") + std::strerror(errno);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (std::system("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo") != 0)
    return std::string("cannot bring up loopback with multicast in the new namespace (is iproute2 installed?)");
  return std::nullopt;
}

// Skips the test when no namespace can be made, except under CI=true where it fails.
#define KELVO_ENTER_PRIVATE_NETWORK()                                         \
  do {                                                                        \
    if (auto why_ = ::kelvo::net::testing::enter_private_network()) {         \
      const char* ci_ = std::getenv("CI");                                    \
      if (ci_ && std::string(ci_) == "true") FAIL() << *why_;                 \
      GTEST_SKIP() << *why_;                                                  \
    }                                                                         \
  } while (0)

// A child process with its standard output and error read without blocking.
class Child {
 public:
  Child(const std::string& dir, const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0 && fd_ >= 0; }
  // True once the process has ended (it is reaped then).
  bool exited() {
    if (pid_ > 0 && !exited_ && waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  // The first line starting with prefix, or "" when none has arrived yet.
  std::string line(const std::string& prefix) {
    pump();
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) return l;
    return {};
  }
  // Every line starting with prefix, in arrival order.
  std::vector<std::string> lines(const std::string& prefix) {
    pump();
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::string all() {
    pump();
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out + partial_;
  }

 private:
  void pump() {
    char buf[4096];
    for (;;) {
      auto n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      partial_.append(buf, static_cast<std::size_t>(n));
    }
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace kelvo::net::testing
