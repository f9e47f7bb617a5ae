/*
 * Builds execve's argv (program, then args) and envp: the current environ copied into a map,
 * overrides applied and removals erased, then written back as KEY=VALUE sorted by key.
 */
#include "exec_args.h"

extern char** environ;

namespace kelvo::testing {

ExecArgs::ExecArgs(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& env) {
  args_.push_back(program);
  args_.insert(args_.end(), args.begin(), args.end());
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    const auto eq = s.find('=');
    vars[s.substr(0, eq)] = eq == std::string::npos ? "" : s.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  for (const auto& [k, v] : vars) vars_.push_back(k + "=" + v);
  // Pointers are taken only after args_ and vars_ stop growing, so no later reallocation can move
  // the strings they point into.
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& s : vars_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
}

}  // namespace kelvo::testing
