/*
 * Blocks the calling thread until fn has run on strand, handing back its result, or just
 * completion for void, through a promise.
 */
#pragma once
#include <asio/post.hpp>

#include <future>

namespace kelvo::net {

template <class F>
auto run_on(const asio::any_io_executor& strand, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::promise<R> done;
  auto result = done.get_future();
  asio::post(strand, [&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      done.set_value();
    } else {
      done.set_value(fn());
    }
  });
  return result.get();
}

}  // namespace kelvo::net
