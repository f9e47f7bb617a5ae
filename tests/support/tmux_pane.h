// A tmux server of a test's own (its socket in the test's temporary HOME) holding one
// session: the program under test in a real terminal, read back with capture-pane.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "process.h"
#include "wait.h"

namespace kelvo::testing {

class TmuxPane {
 public:
  static bool available();
  // `socket` is the server's socket path; `session` the one session's name.
  TmuxPane(std::string socket, std::string session) : socket_(std::move(socket)), session_(std::move(session)) {}
  ~TmuxPane() { tmux({"kill-server"}); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  ProcessResult tmux(std::vector<std::string> args) const;
  // Starts the session in a width x height pane running `sh -c command`.
  ProcessResult start(const std::string& command, int width = 110, int height = 30) const;
  std::string screen() const;
  void keys(std::vector<std::string> keys) const;
  // A pane format variable such as "#{alternate_on}", as tmux prints it.
  std::string display(const std::string& format) const;
  // Polls `done` every 50 ms until it holds or `limit` passes.
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = GENEROUS_WAIT);
  bool shows(const std::string& text) const;

 private:
  std::string socket_, session_;
};

}  // namespace kelvo::testing
