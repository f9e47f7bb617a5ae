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

}  // namespace kelvo::testing
