/*
 * Keeps exceptions inside thread bodies and runs SerialWorker's queue on one such thread, started
 * by the first post. Jobs pass through the shared State under its mutex until the destructor sets
 * stop.
 */
#include "util/thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "util/result.h"

namespace kelvo::util {

bool run_guarded(const std::string& thread_name, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const FatalError& e) {
    // A FatalError's message is printed as written, with no thread name.
    std::fprintf(stderr, "%s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo: thread '%s' stopped: %s\n", thread_name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "kelvo: thread '%s' stopped by an unknown fault\n", thread_name.c_str());
  }
  return false;
}

std::thread spawn_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    // Linux allows thread names of 16 bytes including the terminator; the full name still goes to
    // run_guarded.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run_guarded(name, body);
  });
}

}  // namespace kelvo::util

#include "util/serial_worker.h"

namespace kelvo::util {

SerialWorker::~SerialWorker() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->jobs.clear();
  }
  state_->ready.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->ready.notify_one();
  // Only the first post starts the thread; later posts just wake it.
  if (thread_.joinable()) return;
  thread_ = spawn_thread(name_, [state = state_] {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(state->mutex);
        state->ready.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
        // stop is checked before the queue, so after the destructor sets it no further job runs.
        if (state->stop) return;
        next = std::move(state->jobs.front());
        state->jobs.pop_front();
        // running keeps the taken job counted in pending() until it returns.
        ++state->running;
      }
      run_guarded("store work", next);
      const std::lock_guard lock(state->mutex);
      --state->running;
    }
  });
}

std::size_t SerialWorker::pending() const {
  const std::lock_guard lock(state_->mutex);
  return state_->jobs.size() + state_->running;
}

}  // namespace kelvo::util
