#include "p2p/turn_loop.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "wait.h"

namespace kelvo::p2p {
namespace {

using namespace std::chrono_literals;
using Loop = TurnLoop<int>;

// A loop without periodic ticks, one flag and two alarms: what each turn yields after
// set-up. The loop sleeps between sources; a source that stays quiet must never be
// yielded, and one that is due must be (else the run hangs until its bound).
TEST(TurnLoopTest, AlarmsFireOnlyWhileArmedAndAWakeFromAnotherThreadEndsTheSleep) {
  const auto far = 1h;
  struct Case {
    const char* name;
    std::function<void(Loop&)> set_up;
    bool ring_from_thread;  // raises the flag from another thread once the loop sleeps
    std::vector<std::size_t> expect;  // sources, by alarm or flag number: 10+i is alarm i
  };
  const std::vector<Case> cases = {
      {"an armed alarm fires, a disarmed one never",
       [](Loop& l) {
         l.arm_by(0, Loop::Clock::now() + 5ms);
         l.disarm(0);
         l.arm_by(1, Loop::Clock::now() + 5ms);
       },
       true, {11, 0}},
      {"arming by an earlier time moves a later alarm forward",
       [&](Loop& l) {
         l.arm_by(0, Loop::Clock::now() + far);
         l.arm_by(0, Loop::Clock::now() + 5ms);
       },
       false, {10}},
      {"arming by a later time never puts an alarm off",
       [&](Loop& l) {
         l.arm_by(1, Loop::Clock::now() + 5ms);
         l.arm_by(1, Loop::Clock::now() + far);
       },
       false, {11}},
      {"nothing armed: only the wake ends the sleep", [](Loop&) {}, true, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Loop loop(io.get_executor(), {}, 1, 2);
    c.set_up(loop);
    std::vector<std::size_t> got;
    std::vector<bool> armed_after;
    std::atomic<bool> asleep{false};
    asio::co_spawn(
        io,
        [&]() -> net::Task<void> {
          while (got.size() < c.expect.size()) {
            asleep = true;
            const std::size_t s = co_await loop.next();
            const bool alarm = s >= loop.alarm_source(0);
            got.push_back(alarm ? 10 + s - loop.alarm_source(0) : s - loop.flag_source(0));
            if (alarm) armed_after.push_back(loop.armed(s - loop.alarm_source(0)));
          }
        },
        asio::detached);
    std::thread ringer;
    if (c.ring_from_thread)
      ringer = std::thread([&] {
        ASSERT_TRUE(testing::wait_until([&] { return asleep.load() && got.size() + 1 >= c.expect.size(); }));
        asio::post(io, [&] { loop.raise(0); });
      });
    io.run_for(testing::GENEROUS_WAIT);
    if (ringer.joinable()) ringer.join();
    EXPECT_EQ(got, c.expect);
    for (const bool armed : armed_after) EXPECT_FALSE(armed) << "an alarm that fired is disarmed";
    EXPECT_GE(loop.last_tick_lateness(), Loop::Clock::duration::zero());
  }
}

}  // namespace
}  // namespace kelvo::p2p
