/*
 * Holds outgoing records in three bounded FIFO lanes and releases at most one per SEND_INTERVAL.
 * push appends to the record's lane and, when the lane is full, evicts and returns that lane's
 * oldest entry. pop_due scans queries, then tombstones, then inferences and takes the first front
 * it finds. Each pop stamps last_sent_, and next_due adds the interval to that stamp. For example,
 * after a pop at t0 the next record is due at t0 + 62.5 ms.
 */
#include "p2p/send_queue.h"

namespace kelvo::p2p {

namespace {
// Gives each lane's own bound, so a full inference lane never evicts queries or tombstones.
std::size_t lane_capacity(SendLane l) {
  switch (l) {
    case SendLane::Query: return MAX_QUEUED_QUERIES;
    case SendLane::Tombstone: return MAX_QUEUED_TOMBSTONES;
    case SendLane::Inference: break;
  }
  return MAX_QUEUED_INFERENCES;
}
}  // namespace

std::deque<OutgoingRecord>& SendQueue::lane(SendLane l) {
  switch (l) {
    case SendLane::Query: return queries_;
    case SendLane::Tombstone: return tombstones_;
    case SendLane::Inference: break;
  }
  return inferences_;
}

std::optional<OutgoingRecord> SendQueue::push(OutgoingRecord record) {
  auto& q = lane(record.lane);
  std::optional<OutgoingRecord> dropped;
  if (q.size() >= lane_capacity(record.lane)) {
    dropped = std::move(q.front());
    q.pop_front();
  }
  q.push_back(std::move(record));
  return dropped;
}

void SendQueue::push_front(OutgoingRecord record) {
  // Only records taken from the lane come back, so this never grows it past its bound for long.
  lane(record.lane).push_front(std::move(record));
}

std::optional<SendQueue::Time> SendQueue::next_due() const {
  if (empty()) return std::nullopt;
  // A queue that has never sent reports Time::min(), so any now passes the check in pop_due and
  // the first record leaves at once.
  if (!last_sent_) return Time::min();
  return *last_sent_ + SEND_INTERVAL;
}

std::optional<OutgoingRecord> SendQueue::pop_due(Time now) {
  const auto due = next_due();
  // Returns nothing both when the queue is empty and when the interval since the last pop has not
  // elapsed.
  if (!due || now < *due) return std::nullopt;
  for (auto* q : {&queries_, &tombstones_, &inferences_}) {
    if (q->empty()) continue;
    OutgoingRecord r = std::move(q->front());
    q->pop_front();
    last_sent_ = now;
    return r;
  }
  return std::nullopt;
}

}  // namespace kelvo::p2p
