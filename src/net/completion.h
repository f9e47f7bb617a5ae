#pragma once
// A value that one coroutine waits for, up to a deadline, and some other work on the
// same strand sets once (a dial's outcome seen in the swarm's events, for one).
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "net/io.h"

namespace kelvo::net {

template <class T>
class Completion {
 public:
  explicit Completion(const asio::any_io_executor& ex) : ex_(ex), signal_(std::make_shared<Signal>(ex)) {}
  void set(T v) {
    if (value_) return;
    value_ = std::move(v);
    signal_->notify();
  }
  bool done() const { return value_.has_value(); }
  // The value, or nothing when the timeout passed first.
  Task<std::optional<T>> wait(std::chrono::milliseconds timeout) {
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(ex_, timeout);
    // The handler holds what it touches: it may run after this object is gone.
    timer.async_wait([expired, signal = signal_](std::error_code ec) {
      if (ec) return;
      *expired = true;
      signal->notify();
    });
    while (!value_ && !*expired) co_await signal_->wait();
    timer.cancel();
    co_return value_;
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Signal> signal_;
  std::optional<T> value_;
};

}  // namespace kelvo::net
