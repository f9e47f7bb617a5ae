/*
 * Runs auto_update_loop against a fake clock. Each sleep adds to `now`. Each check records when it
 * started, advances seven seconds and returns the next scripted answer. Apply counts its calls and
 * returns a preset status. Running turns false at the last scripted answer, so every loop ends,
 * and the tests then compare check times, apply and stop counts, and captured standard error.
 */
#include "install/auto_update.h"

#include <gtest/gtest.h>

#include "install/test_support.h"
#include "test_env.h"

namespace kelvo::install {
namespace {

using std::chrono::seconds;

// The loop on a fake monotonic clock: sleeps advance it, each check takes CHECK_TAKES.
class AutoUpdateTest : public testing::TempHomeTest {
 protected:
  static constexpr seconds CHECK_TAKES{7};

  AutoUpdateHooks hooks() {
    AutoUpdateHooks h;
    h.running = [this] { return running; };
    h.stop = [this] { running = false; ++stops; };
    h.sleep = [this](seconds d) { now += d; };
    h.check = [this]() -> util::Result<std::optional<std::string>> {
      check_times.push_back(now);
      now += CHECK_TAKES;
      // i is this check's zero-based index. With two answers, the second check (i = 1) clears
      // running, so the loop returns after it instead of sleeping again.
      const std::size_t i = check_times.size() - 1;
      // Ends the test run: the daemon was stopped by something else meanwhile.
      if (i + 1 >= answers.size()) running = false;
      // The clamp repeats the last answer if a check ever runs past the script.
      return answers[std::min(i, answers.size() - 1)];
    };
    h.apply = [this]() -> util::Status {
      ++applies;
      return apply_result;
    };
    h.console = captured.console();
    return h;
  }

  bool running = true;
  int stops = 0, applies = 0;
  seconds now{0};
  std::vector<seconds> check_times;
  std::vector<util::Result<std::optional<std::string>>> answers;
  util::Status apply_result;
  test::CapturedConsole captured;
};

TEST_F(AutoUpdateTest, SwitchedOffByZero) {
  // Each spelling trims to "0", so the loop returns at once, with no sleep and no check.
  for (const char* value : {"0", " 0 ", "\t0\n"}) {
    env_.set("KELVO_AUTO_UPDATE", value);
    test::CapturedConsole c;
    auto h = hooks();
    h.console = c.console();
    auto_update_loop(h);
    EXPECT_EQ(c.err(), "[daemon] automatic updates disabled via KELVO_AUTO_UPDATE=0.\n") << value;
    EXPECT_TRUE(check_times.empty());
    EXPECT_EQ(now, seconds(0));
  }
  // Only an exact trimmed "0" disables updates; "00", "off", the empty string and "1" all leave
  // them on.
  for (const char* value : {"00", "off", "", "1"}) {
    env_.set("KELVO_AUTO_UPDATE", value);
    EXPECT_TRUE(auto_update_enabled()) << value;
  }
}

TEST_F(AutoUpdateTest, FirstCheckAfterHalfAnHourThenSixHoursAfterEachCheckEnds) {
  answers = {std::optional<std::string>(), util::fail("no connection"), std::optional<std::string>()};
  auto_update_loop(hooks());
  // The first check starts at 1,800. Each later one starts 7 + 21,600 after the previous start,
  // because the interval counts from the end of a check; the failed second check leaves this
  // timing unchanged.
  EXPECT_EQ(check_times, (std::vector<seconds>{seconds(1'800), seconds(1'800 + 7 + 21'600),
                                               seconds(1'800 + 2 * (7 + 21'600))}));
  EXPECT_EQ(captured.err(), "") << "no news and failed checks are silent";
  EXPECT_EQ(applies, 0);
}

TEST_F(AutoUpdateTest, ANewerReleaseIsInstalledAndTheDaemonToldToStop) {
  answers = {std::optional<std::string>("1.0.2"), std::optional<std::string>("1.0.2")};
  auto_update_loop(hooks());
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(stops, 1);
  // A successful install stops the loop at once, so the second scripted answer is never asked for.
  EXPECT_EQ(check_times.size(), 1u);
  EXPECT_EQ(captured.err(),
            "[daemon] new Kelvo version v1.0.2 available \xe2\x80\x94 applying verified self-update...\n"
            "[daemon] updated to v1.0.2. Restarting service...\n");
}

TEST_F(AutoUpdateTest, AFailedInstallationIsReportedAndRetriedAtTheNextCheck) {
  answers = {std::optional<std::string>("1.0.2"), std::optional<std::string>("1.0.2")};
  apply_result = util::fail("SHA-256 checksum mismatch");
  auto_update_loop(hooks());
  // Both checks report 1.0.2 and both installs fail, so apply runs twice and stop is never called.
  EXPECT_EQ(applies, 2);
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(check_times, (std::vector<seconds>{seconds(1'800), seconds(1'800 + 7 + 21'600)}));
  const std::string once =
      "[daemon] new Kelvo version v1.0.2 available \xe2\x80\x94 applying verified self-update...\n"
      "[daemon] self-update failed: SHA-256 checksum mismatch\n";
  EXPECT_EQ(captured.err(), once + once);
}

}  // namespace
}  // namespace kelvo::install
