#pragma once
// The proof-of-work search on a pool of threads, off the node's event loop. One proof
// at a time is searched by every thread of the pool, in strides of nonces handed out
// in increasing order; the answer is the smallest nonce that meets the difficulty,
// the same one solve_pow finds on a single thread, whatever the number of threads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "p2p/pow_search.h"

namespace kelvo::p2p {

// The pool's threads show under this name in ps and top.
inline constexpr std::string_view POW_THREAD_NAME = "kelvo-pow";
// Nonces one thread takes at a time: small enough that the threads finish a proof
// together, large enough that handing them out costs nothing.
inline constexpr std::uint64_t POW_POOL_STRIDE = 1 << 14;

// Threads for the proof pool: every core but one, so the node and its front end keep one.
unsigned idle_core_count();

class PowPool {
 public:
  // The nonce found, or none when the pool stopped first.
  using Done = std::function<void(std::optional<std::uint64_t>)>;

  explicit PowPool(unsigned threads = idle_core_count(),
                   pow_detail::PowKernel kernel = pow_detail::best_pow_kernel());
  // Stops and joins.
  ~PowPool();
  PowPool(const PowPool&) = delete;
  PowPool& operator=(const PowPool&) = delete;

  // Queues a proof; done runs on one of the pool's threads once it is found. Proofs are
  // searched in the order they were queued.
  void submit(std::vector<std::uint8_t> key_encoding, std::string content_hash, unsigned difficulty, Done done);
  // The same, waiting for the answer (tests and benchmarks); none once stopped.
  std::optional<std::uint64_t> solve(std::span<const std::uint8_t> key_encoding, std::string_view content_hash,
                                     unsigned difficulty);
  // Abandons the proofs queued and under way (their done gets none) and joins the threads.
  void stop();
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
  std::size_t queued() const;
  // Threads searching a proof right now (a test stops the pool only once they are).
  unsigned searching() const;

 private:
  struct Job;
  void worker();
  void search(Job& job);

  pow_detail::PowKernel kernel_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;  // the front is the proof under way
  // Answers are handed over in the order the proofs were queued.
  std::condition_variable turn_;
  std::uint64_t next_seq_ = 0, next_done_ = 0;
  bool stopping_ = false;
  std::atomic<bool> stop_search_{false};  // read by searching threads between strides
  std::vector<std::thread> threads_;
};

}  // namespace kelvo::p2p
