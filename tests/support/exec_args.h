#pragma once
// The argument and environment arrays execve takes, made before fork, so a test's
// child processes all start from the same environment rule.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::testing {

class ExecArgs {
 public:
  // program with args; the current environment plus env (nullopt removes a variable).
  ExecArgs(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env);
  // The arrays point into this object's strings, so it is neither copied nor moved.
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> vars_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace kelvo::testing
