#pragma once
// Runs the built kelvo binary as a whole process, for end-to-end tests.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::testing {

struct ProcessResult {
  int exit_status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// The kelvo binary of this build (from KELVO_TEST_BUILD_DIR).
std::string kelvo_binary();

// Runs program with args (argv[0] is the program), the current environment plus
// `env` (a value of nullopt removes the variable), standard input from `input`.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::string& input = {});

// A process left running in the background (a daemon): standard input is empty,
// standard output and error go to files read back with out() and err(). The
// destructor kills it when it still runs.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env = {},
                    std::optional<unsigned> as_user = std::nullopt);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the end: the exit code, or 128 + signal; -1 after timeout_ms.
  int wait(int timeout_ms = 20'000);
  bool running();
  std::string out() const;
  std::string err() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

}  // namespace kelvo::testing
