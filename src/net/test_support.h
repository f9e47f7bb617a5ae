#pragma once
// Helpers for the library's own tests: run coroutines to completion on one io_context.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>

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

}  // namespace kelvo::net::testing
