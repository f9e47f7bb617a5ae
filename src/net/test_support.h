#pragma once
// Helpers for the library's own tests: run coroutines to completion on one io_context.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <exception>
#include <optional>

#include "net/io.h"

namespace kelvo::net::testing {

// Runs task on io until it completes (and everything else the context has to do).
template <class T>
T run_task(asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result = std::move(v);
  });
  io.restart();
  while (!result && !error && io.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Runs io until pred holds; false when the guard (a test that would hang) expired first.
template <class P>
bool run_until(asio::io_context& io, P pred, std::chrono::seconds guard_time = std::chrono::seconds(20)) {
  // The flag outlives this frame: the cancelled guard completes after we return.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer guard(io, guard_time);
  guard.async_wait([expired](std::error_code ec) { *expired = !ec; });
  io.restart();
  while (!pred() && !*expired) io.run_one();
  guard.cancel();
  return !*expired;
}

// Serves recorded wire bytes in reads of the planned sizes (cycling; no more than the
// reader asks for), as a socket would, then ends as told (cleanly by default).
class ChunkedStream : public ByteStream {
 public:
  explicit ChunkedStream(Bytes wire, std::vector<std::size_t> plan = {7000}, util::Result<Bytes> ending = Bytes{})
      : wire_(std::move(wire)), plan_(std::move(plan)), ending_(std::move(ending)) {}
  Task<util::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (at_ == wire_.size()) {
      if (!ending_) co_return util::fail(ending_.error());
      co_return std::size_t{0};
    }
    const std::size_t n = std::min({out.size(), plan_[next_++ % plan_.size()], wire_.size() - at_});
    std::memcpy(out.data(), wire_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  Task<util::Status> write(std::span<const std::uint8_t>) override { co_return util::Status{}; }
  Task<util::Status> close_write() override { co_return util::Status{}; }
  void close() override {}

 private:
  Bytes wire_;
  std::vector<std::size_t> plan_;
  util::Result<Bytes> ending_;
  std::size_t at_ = 0, next_ = 0;
};

}  // namespace kelvo::net::testing
