#include "p2p/pow_pool.h"

#include <algorithm>
#include <future>
#include <system_error>

#include "p2p/workers.h"
#include "util/result.h"
#include "util/thread.h"

namespace kelvo::p2p {

unsigned idle_core_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 1;
}

struct PowPool::Job {
  std::vector<std::uint8_t> key;
  std::string hash;
  unsigned difficulty = 0;
  std::uint64_t seq = 0;
  Done done;
  std::optional<pow_detail::PowPlan> plan;
  std::uint32_t mask = 0;
  std::atomic<std::uint64_t> next_stride{0};
  std::atomic<std::uint64_t> best{UINT64_MAX};
  std::atomic<bool> found{false};
  // Guarded by the pool's mutex.
  unsigned searching = 0;
  bool closed = false;  // every stride that matters is handed out: no thread joins any more
};

PowPool::PowPool(unsigned threads, pow_detail::PowKernel kernel) : kernel_(kernel) {
  threads = std::max(1u, threads);
  try {
    for (unsigned i = 0; i < threads; ++i)
      threads_.push_back(util::spawn_thread(std::string(POW_THREAD_NAME), [this] { worker(); }));
  } catch (const std::system_error& e) {
    stop();
    throw util::FatalError(std::string("failed to start the proof-of-work threads: ") + e.what());
  }
}

PowPool::~PowPool() { stop(); }

void PowPool::submit(std::vector<std::uint8_t> key_encoding, std::string content_hash, unsigned difficulty, Done done) {
  auto job = std::make_shared<Job>();
  std::vector<std::uint8_t> prefix = key_encoding;
  prefix.insert(prefix.end(), content_hash.begin(), content_hash.end());
  job->plan = pow_detail::make_pow_plan(prefix);
  job->mask = pow_detail::first_word_mask(difficulty);
  job->key = std::move(key_encoding);
  job->hash = std::move(content_hash);
  job->difficulty = difficulty;
  job->done = std::move(done);
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      job->seq = next_seq_++;
      queue_.push_back(std::move(job));
      wake_.notify_all();
      return;
    }
  }
  if (job->done) job->done(std::nullopt);
}

std::optional<std::uint64_t> PowPool::solve(std::span<const std::uint8_t> key_encoding, std::string_view content_hash,
                                            unsigned difficulty) {
  auto result = std::make_shared<std::promise<std::optional<std::uint64_t>>>();
  auto answer = result->get_future();
  submit(std::vector<std::uint8_t>(key_encoding.begin(), key_encoding.end()), std::string(content_hash), difficulty,
         [result](std::optional<std::uint64_t> nonce) { result->set_value(nonce); });
  return answer.get();
}

std::size_t PowPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

unsigned PowPool::searching() const {
  std::lock_guard lock(mutex_);
  unsigned n = 0;
  for (const auto& job : queue_) n += job->searching;
  return n;
}

void PowPool::stop() {
  std::deque<std::shared_ptr<Job>> abandoned;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stop_search_ = true;
    wake_.notify_all();
    turn_.notify_all();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  {
    std::lock_guard lock(mutex_);
    abandoned.swap(queue_);
  }
  for (auto& job : abandoned)
    if (job->done) job->done(std::nullopt);
}

void PowPool::worker() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !queue_.front()->closed); });
      if (stopping_) return;
      job = queue_.front();
      ++job->searching;
    }
    search(*job);
    Done done;
    {
      std::unique_lock lock(mutex_);
      --job->searching;
      job->closed = true;
      // The proof is left queued for stop() to abandon.
      if (stopping_) return;
      if (job->searching != 0) continue;
      // The last searcher out: every stride below the answer has been searched.
      queue_.pop_front();
      done = std::move(job->done);
      wake_.notify_all();
      // The proof before this one may still be handing over its answer.
      turn_.wait(lock, [&] { return stopping_ || next_done_ == job->seq; });
    }
    // Whatever the hand-over does, the next proof's turn comes: a completion that throws
    // is logged and costs only its own record.
    if (done)
      run_logging_faults("a proof of work could not be handed over", [&] {
        done(job->found ? std::optional<std::uint64_t>(job->best.load()) : std::nullopt);
      });
    std::lock_guard lock(mutex_);
    ++next_done_;
    turn_.notify_all();
  }
}

void PowPool::search(Job& job) {
  using pow_detail::pow_digest_zero_bits;
  if (!job.plan) {
    // Unusual inputs the lanes cannot take: one thread runs the plain search.
    if (job.next_stride.fetch_add(1) != 0) return;
    job.best = pow_detail::solve_pow_nonce(job.key, job.hash, job.difficulty, kernel_);
    job.found = true;
    return;
  }
  constexpr std::uint64_t LAST_STRIDE = UINT64_MAX / POW_POOL_STRIDE;
  while (!stop_search_.load(std::memory_order_relaxed)) {
    const std::uint64_t i = job.next_stride.fetch_add(1);
    if (i > LAST_STRIDE) return;
    const std::uint64_t start = i * POW_POOL_STRIDE;
    // Strides go out in increasing order, so every one after this is past the answer too.
    if (start >= job.best.load()) return;
    const std::uint64_t end = start + std::min(POW_POOL_STRIDE, UINT64_MAX - start);
    for (std::uint64_t n = start; n < end;) {
      const std::uint64_t c = pow_detail::find_candidate(kernel_, *job.plan, n, end - n, job.mask);
      if (c == end) break;
      // The kernel looks at the first digest word only; the library confirms the whole digest.
      if (pow_digest_zero_bits(job.key, job.hash, c) >= job.difficulty) {
        std::uint64_t seen = job.best.load();
        while (c < seen && !job.best.compare_exchange_weak(seen, c)) {
        }
        job.found = true;
        break;
      }
      n = c + 1;
    }
  }
}

}  // namespace kelvo::p2p
