/*
 * Throttles drop lines under one mutex. note() keys each drop by its source and message and
 * decides from that key's window whether to write now or only count. log() stamps the steady clock
 * and writes, and every caller shares one process-wide instance.
 */
#include "p2p/drop_log.h"

#include "store/log.h"

namespace kelvo::p2p {

std::optional<std::string> DropLog::note(const std::string& source, const std::string& message, Time now) {
  std::lock_guard lock(mutex_);
  const std::string key = source + '\n' + message;
  auto it = windows_.find(key);
  if (it != windows_.end() && open(it->second, now)) {
    ++it->second.held;
    return std::nullopt;
  }
  std::string line = message;
  if (it != windows_.end() && it->second.held > 0)
    line += " (" + std::to_string(it->second.held) + " more like it in the minute before)";
  if (it == windows_.end()) {
    // At the key limit, windows already closed are swept first. If all are still open, the
    // smallest key is evicted and its held count is lost.
    if (windows_.size() >= DROP_LOG_MAX_KEYS) std::erase_if(windows_, [&](const auto& w) { return !open(w.second, now); });
    if (windows_.size() >= DROP_LOG_MAX_KEYS) windows_.erase(windows_.begin());
    it = windows_.emplace(key, Window{}).first;
  }
  it->second = Window{now, 0};
  return line;
}

void DropLog::log(const std::string& source, const std::string& message) {
  if (auto line = note(source, message, std::chrono::steady_clock::now())) store::log_line(*line);
}

DropLog& process_drop_log() {
  static DropLog drops;
  return drops;
}

}  // namespace kelvo::p2p
