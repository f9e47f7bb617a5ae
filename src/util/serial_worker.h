#pragma once
// One named thread that runs posted jobs in order, for work a loop must never wait on
// (the terminal UI's store work). The thread starts with the first job.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelvo::util {

class SerialWorker {
 public:
  explicit SerialWorker(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}
  // Jobs not yet started are dropped; the one running is waited for.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Runs job after those posted before it; a job's fault is reported and ends only it.
  void post(std::function<void()> job);
  // Jobs posted and not yet finished.
  std::size_t pending() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::size_t running = 0;
    bool stop = false;
  };
  std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kelvo::util
