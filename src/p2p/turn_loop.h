#pragma once
// The waiting half of the nodes' event loops: periodic ticks (the first due at once;
// ticks missed while a turn ran fall due back to back), one-shot alarms armed only while
// they have work, a queue of events in arrival order and plain flags, waited on
// together. Each turn yields one ready source, looked for from a random start so that
// none starves the others. With nothing ready the loop sleeps until the earliest tick or
// alarm, or until an event or flag comes. Runs on one strand.
#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "net/io.h"

namespace kelvo::p2p {

template <class Event>
class TurnLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Sources are numbered: the ticks in order, then the event queue, then the flags,
  // then the alarms (all disarmed at first).
  TurnLoop(asio::any_io_executor ex, std::vector<Clock::duration> periods, std::size_t flags = 0,
           std::size_t alarms = 0)
      : ex_(ex), wake_(ex), flags_(flags, false), alarms_(alarms) {
    const auto now = Clock::now();
    for (auto p : periods) ticks_.push_back(Tick{p, now});
  }
  std::size_t event_source() const { return ticks_.size(); }
  std::size_t flag_source(std::size_t i) const { return ticks_.size() + 1 + i; }
  std::size_t alarm_source(std::size_t i) const { return ticks_.size() + 1 + flags_.size() + i; }

  void push(Event e) {
    events_.push_back(std::move(e));
    wake_.cancel();
  }
  void raise(std::size_t flag) {
    flags_[flag] = true;
    wake_.cancel();
  }
  // Arms the alarm for at, unless it is already armed for an earlier time.
  void arm_by(std::size_t alarm, Clock::time_point at) {
    auto& a = alarms_[alarm];
    if (a && *a <= at) return;
    a = at;
    wake_.cancel();
  }
  void disarm(std::size_t alarm) { alarms_[alarm].reset(); }
  bool armed(std::size_t alarm) const { return alarms_[alarm].has_value(); }
  // How late the tick or alarm last taken was against its time (a measure of a busy loop).
  Clock::duration last_tick_lateness() const { return last_lateness_; }
  Event take_event() {
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  // The next ready source, taken: a tick moves on by one period, an alarm is disarmed,
  // a flag is lowered; the event stays queued for take_event().
  net::Task<std::size_t> next() {
    const std::size_t count = ticks_.size() + 1 + flags_.size() + alarms_.size();
    for (;;) {
      // Let the swarm's own work on this strand run between turns.
      co_await asio::post(ex_, asio::use_awaitable);
      const auto now = Clock::now();
      std::vector<bool> ready(count, false);
      bool any = false;
      for (std::size_t i = 0; i < ticks_.size(); ++i) any |= (ready[i] = now >= ticks_[i].next);
      any |= (ready[ticks_.size()] = !events_.empty());
      for (std::size_t i = 0; i < flags_.size(); ++i) any |= (ready[flag_source(i)] = flags_[i]);
      for (std::size_t i = 0; i < alarms_.size(); ++i)
        any |= (ready[alarm_source(i)] = alarms_[i] && now >= *alarms_[i]);
      if (!any) {
        auto next = Clock::time_point::max();
        for (const auto& t : ticks_) next = std::min(next, t.next);
        for (const auto& a : alarms_)
          if (a) next = std::min(next, *a);
        wake_.expires_at(next);
        std::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      const std::size_t start = std::uniform_int_distribution<std::size_t>(0, count - 1)(rng_);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t s = (start + k) % count;
        if (!ready[s]) continue;
        if (s < ticks_.size()) {
          last_lateness_ = now - ticks_[s].next;
          ticks_[s].next += ticks_[s].period;
        } else if (s >= alarm_source(0)) {
          auto& a = alarms_[s - alarm_source(0)];
          last_lateness_ = now - *a;
          a.reset();
        } else if (s > ticks_.size()) {
          flags_[s - ticks_.size() - 1] = false;
        }
        co_return s;
      }
    }
  }

 private:
  struct Tick {
    Clock::duration period;
    Clock::time_point next;
  };
  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  std::vector<Tick> ticks_;
  std::deque<Event> events_;
  std::vector<bool> flags_;
  std::vector<std::optional<Clock::time_point>> alarms_;
  Clock::duration last_lateness_{};
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace kelvo::p2p
