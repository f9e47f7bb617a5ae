/*
 * Runs queued jobs on a fixed set of threads: each thread loops in run(), popping the oldest job
 * under the mutex and running it outside the lock, with faults caught and logged. post() and
 * stop() share the queue and the stopping_ flag; once that flag is set, posts are refused and idle
 * workers return.
 */
#include "p2p/workers.h"

#include <string>
#include <system_error>

#include "store/log.h"
#include "util/result.h"
#include "util/thread.h"

namespace kelvo::p2p {

void run_logging_faults(std::string_view what, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    store::log_line("[Kelvo P2P] " + std::string(what) + ": " + e.what());
  } catch (...) {
    store::log_line("[Kelvo P2P] " + std::string(what) + ": an unknown fault");
  }
}

Workers::Workers(std::size_t threads) {
  try {
    for (std::size_t i = 0; i < threads; ++i)
      threads_.push_back(util::spawn_thread(std::string(WORKER_THREAD_NAME), [this] { run(); }));
  } catch (const std::system_error& e) {
    // A thread that fails to spawn leaves the earlier ones running; they must be joined before
    // throwing, as destroying a joinable std::thread terminates the process.
    stop();
    throw util::FatalError(std::string("failed to start the node's worker threads: ") + e.what());
  }
}

Workers::~Workers() { stop(); }

bool Workers::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_ || jobs_.size() >= MAX_QUEUED_JOBS) return false;
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void Workers::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The dropped jobs are never run; they are destroyed when this function returns, outside the
    // lock.
    dropped.swap(jobs_);
    wake_.notify_all();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Workers::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A job's fault ends that job, not the worker; the log says which.
    run_logging_faults("a background job failed", job);
  }
}

}  // namespace kelvo::p2p
