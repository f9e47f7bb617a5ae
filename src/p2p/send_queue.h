#pragma once
// What the node publishes waits here and leaves at a pace every receiver admits: each
// receiver keeps 20 records per second of one source and drops the rest unseen, so a
// burst sent back to back would arrive as 20. Queries and their responses go ahead of
// tombstones, and those ahead of answer publications; when a lane is full its oldest
// entry goes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "net/encoding.h"

namespace kelvo::p2p {

// 16 a second, under the receivers' 20, so that arrivals bunched by up to a quarter of
// a second of network and scheduling delay still fit in one of their windows.
inline constexpr std::chrono::microseconds SEND_INTERVAL{62'500};
// Entries held per lane before the oldest is dropped.
inline constexpr std::size_t MAX_QUEUED_QUERIES = 256;
inline constexpr std::size_t MAX_QUEUED_TOMBSTONES = 256;
inline constexpr std::size_t MAX_QUEUED_INFERENCES = 512;

enum class SendLane { Query, Tombstone, Inference };

struct OutgoingRecord {
  std::string topic;
  net::Bytes payload;
  SendLane lane = SendLane::Inference;
  std::string request_id;  // a query's, so its asker learns when it left
  // When the mesh first refused it; the retry window counts from here.
  std::optional<std::chrono::steady_clock::time_point> first_attempt;
};

class SendQueue {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Queues at the back of its lane; the entry dropped to make room, if any.
  std::optional<OutgoingRecord> push(OutgoingRecord record);
  // Puts a record the mesh could not place yet back at the front of its lane.
  void push_front(OutgoingRecord record);
  // The next record if one may leave at now (the most urgent lane first); it counts as sent.
  std::optional<OutgoingRecord> pop_due(Time now);
  // When the next record may leave; none when nothing waits.
  std::optional<Time> next_due() const;
  std::size_t size() const { return queries_.size() + tombstones_.size() + inferences_.size(); }
  bool empty() const { return size() == 0; }

 private:
  std::deque<OutgoingRecord>& lane(SendLane l);
  std::deque<OutgoingRecord> queries_, tombstones_, inferences_;
  std::optional<Time> last_sent_;
};

}  // namespace kelvo::p2p
