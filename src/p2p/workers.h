#pragma once
// Threads for the node's blocking work (store lookups with their busy timeout, the
// bootstrap-list download and its cache write), so that its event loop only moves
// bytes and timers. Jobs run in the order queued; a full queue refuses more.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvo::p2p {

inline constexpr std::string_view WORKER_THREAD_NAME = "kelvo-p2p-work";
// Two threads: a lookup stuck behind a busy store does not hold up every other one.
inline constexpr std::size_t NODE_WORKER_THREADS = 2;
// Jobs waiting at most; the intake's rate windows keep far fewer in flight.
inline constexpr std::size_t MAX_QUEUED_JOBS = 1024;

// Runs body; a fault it throws is logged as "[Kelvo P2P] <what>: <fault>" and goes no
// further, so the thread that ran it goes on.
void run_logging_faults(std::string_view what, const std::function<void()>& body) noexcept;

class Workers {
 public:
  explicit Workers(std::size_t threads = NODE_WORKER_THREADS);
  ~Workers();  // stops and joins
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False when the queue is full or the workers stopped: the job is not run.
  bool post(std::function<void()> job);
  // Drops the queued jobs, lets the running ones finish and joins the threads.
  void stop();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelvo::p2p
