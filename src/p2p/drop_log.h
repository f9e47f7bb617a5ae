#pragma once
// Lines about dropped records, at most one per source and reason a minute: a hostile
// peer that sends twenty bad records a second costs the log one line a minute, not
// twenty a second. The first drop of a minute is written at once; the ones after it
// in that minute are only counted, and the count goes out with the next line.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kelvo::p2p {

inline constexpr std::chrono::seconds DROP_LOG_WINDOW{60};
// Sources and reasons remembered at most; past it, the ones whose minute is over go.
inline constexpr std::size_t DROP_LOG_MAX_KEYS = 4096;

class DropLog {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // A zero window writes every line (tests that watch each drop).
  explicit DropLog(std::chrono::nanoseconds window = DROP_LOG_WINDOW) : window_(window) {}

  // The line to write for this drop now, or none while its minute is already written:
  // `message`, followed by " (N more like it in the minute before)" when some were held back.
  std::optional<std::string> note(const std::string& source, const std::string& message, Time now);
  // note() at the machine's time, written to the node's log.
  void log(const std::string& source, const std::string& message);

 private:
  struct Window {
    Time start;
    std::uint64_t held = 0;
  };
  bool open(const Window& w, Time now) const { return now >= w.start && now - w.start < window_; }

  std::chrono::nanoseconds window_;
  std::mutex mutex_;
  std::map<std::string, Window> windows_;
};

// The node's drop log, for the whole process (as its inbound rate window is).
DropLog& process_drop_log();

}  // namespace kelvo::p2p
