#pragma once
// Unbounded multi-producer channel. Senders are copyable; the channel is closed for
// the receiver once every sender is gone and the queue is drained. A send after the
// receiver is gone fails and drops the value.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvo::util {

enum class RecvStatus { Value, Empty, Closed, Timeout };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Told of every value sent, so that a receiver on an event loop need not poll.
  std::shared_ptr<const std::function<void()>> on_send;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (or this sender is empty): the value is dropped.
  bool send(T value) const {
    if (!state_) return false;
    std::shared_ptr<const std::function<void()>> told;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      told = state_->on_send;
    }
    state_->ready.notify_one();
    if (told) (*told)();
    return true;
  }
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    release();
    state_ = std::move(o.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Value when one was queued; Empty when none is queued but a sender remains;
  // Closed when none is queued and every sender is gone.
  RecvStatus try_recv(T& out) {
    if (!state_) return RecvStatus::Closed;
    std::lock_guard lock(state_->mutex);
    return pop_locked(out);
  }
  std::optional<T> try_recv() {
    T v;
    if (try_recv(v) == RecvStatus::Value) return std::optional<T>(std::move(v));
    return std::nullopt;
  }

  // Waits up to timeout for a value; Timeout when none came, Closed when none can come.
  template <class Rep, class Period>
  RecvStatus recv_timeout(T& out, std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return RecvStatus::Closed;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    RecvStatus s = pop_locked(out);
    return s == RecvStatus::Empty ? RecvStatus::Timeout : s;
  }

  // Blocks until a value comes (true) or the channel is closed (false).
  bool recv(T& out) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked(out) == RecvStatus::Value;
  }

  // Calls f (on the sender's thread, after the value is queued) for every later send;
  // an empty f stops that, though a send already under way may still call the f it
  // found: f must stay safe to call from any thread after it is replaced.
  void on_send(std::function<void()> f) {
    if (!state_) return;
    auto told = f ? std::make_shared<const std::function<void()>>(std::move(f)) : nullptr;
    std::lock_guard lock(state_->mutex);
    state_->on_send = std::move(told);
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  RecvStatus pop_locked(T& out) {
    if (!state_->queue.empty()) {
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
      return RecvStatus::Value;
    }
    return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->on_send.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kelvo::util
