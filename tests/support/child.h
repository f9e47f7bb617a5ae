#pragma once
// A long-running child process driven line by line: commands on its standard input,
// its standard output and error read as lines, an interrupt, its exit status.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::testing {

class ChildProcess {
 public:
  // program with args, the current environment plus env (nullopt removes a variable).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {},
               const std::string& working_dir = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // SIGKILL when still running

  void send_line(const std::string& line);
  // The first line (standard output and error together) starting with prefix, waiting
  // up to timeout; none when it did not come.
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every line starting with prefix seen so far, after reading what has arrived.
  std::vector<std::string> lines(const std::string& prefix = {});
  std::string all();  // everything read so far
  void signal(int sig);
  // The exit status (code, or 128 + signal), waiting up to timeout; none while running.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::string partial_;
  std::vector<std::string> lines_;
};

// Moves the calling thread (and the threads it starts later) into a fresh network
// namespace with only loopback up; false when the machine does not allow one.
bool enter_private_network();

// A build output of this build tree (from KELVO_TEST_BUILD_DIR).
std::string build_path(const std::string& relative);

}  // namespace kelvo::testing
