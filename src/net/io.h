#pragma once
// The byte-stream seam every layer of a connection is written against: raw TCP, the
// Noise channel and each yamux stream implement it, and tests use an in-memory pipe.
// All of a connection's objects live on one strand; none of them is thread-safe.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "net/encoding.h"
#include "util/result.h"

namespace kelvo::net {

template <class T>
using Task = asio::awaitable<T>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte, or 0 at the peer's clean end of stream; an error otherwise.
  virtual Task<util::Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // What is already received (and opened) here, copied without waiting; 0 when there is
  // none. A muxer uses it to fill a waiting reader's buffer straight from this stream's.
  virtual util::Result<std::size_t> read_buffered(std::span<std::uint8_t>) { return std::size_t{0}; }
  // Waits until read_buffered has bytes to give (true), or the peer ended cleanly between
  // messages (false). A stream that keeps no buffer of its own says true at once.
  virtual Task<util::Result<bool>> wait_readable() { co_return true; }
  // Writes all of data (or fails).
  virtual Task<util::Status> write(std::span<const std::uint8_t> data) = 0;
  // Writes the parts one after another as if they were one buffer; a stream that frames
  // what it sends (Noise) seals them straight from where they are.
  virtual Task<util::Status> write_parts(std::span<const std::span<const std::uint8_t>> parts) {
    for (auto part : parts)
      if (auto r = co_await write(part); !r) co_return r;
    co_return util::Status{};
  }
  // Queues data to go out with the next flush, after what was staged before, without
  // waiting: data need not outlive the call. A stream that frames what it sends (Noise)
  // seals it at once into its send buffer; others gather it.
  virtual void stage(std::span<const std::uint8_t> data) { staged_.insert(staged_.end(), data.begin(), data.end()); }
  // Bytes staged and not yet handed on by a flush.
  virtual std::size_t staged_bytes() const { return staged_.size(); }
  // Writes everything staged so far; one flush (or write) at a time.
  virtual Task<util::Status> flush();
  // Ends our direction (the peer reads end of stream); reading may go on.
  virtual Task<util::Status> close_write() = 0;
  // Abandons the stream at once; pending and later operations fail.
  virtual void close() = 0;

 private:
  Bytes staged_, flushing_;
};

// Fills out completely; an end of stream before that is an error.
Task<util::Status> read_exact(ByteStream& s, std::span<std::uint8_t> out);

// A wake-up signal for coroutines on one strand: wait() suspends until the next
// notify(). Waiters re-check their condition in a loop, so a spurious wake is harmless.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex);
  Task<void> wait();
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// An in-memory connected pair of byte streams, for tests and benchmarks of the layers
// above TCP. Writes complete at once (unbounded buffering).
std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> memory_pipe(const asio::any_io_executor& ex);

}  // namespace kelvo::net
