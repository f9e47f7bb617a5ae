#pragma once
// The router's memory of message ids, kept small under a flood: an id is held as a
// 128-bit keyed hash (the key is random per process, so a peer cannot craft two ids that
// collide), and the seen ids live in a flat table plus an insertion-order ring instead of
// strings in a node-based map.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace kelvo::net::gossipsub {

struct IdKey {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  bool operator==(const IdKey&) const = default;
  bool empty() const { return hi == 0 && lo == 0; }
};

struct IdKeyHash {
  // The key is already a keyed hash: its low word spreads well by itself.
  std::size_t operator()(const IdKey& k) const noexcept { return static_cast<std::size_t>(k.lo); }
};

// The 128-bit key of a message id under this process's random hash key.
IdKey id_key(std::span<const std::uint8_t> id);

// Ids seen within a time window, at most `capacity` of them: when full, the oldest goes
// first. Ids are aged in buckets (one per heartbeat); a bucket goes once its newest id is
// older than the window, so no id is forgotten before its time runs out.
class SeenCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  SeenCache(std::chrono::seconds ttl, std::size_t capacity);

  bool contains(const IdKey& k) const;
  // False when already there.
  bool insert(const IdKey& k, TimePoint now);
  // Starts a new bucket and drops the buckets whose window has passed.
  void age(TimePoint now);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Bucket {
    TimePoint newest;
    std::size_t count = 0;
  };
  std::size_t slot_of(const IdKey& k) const { return IdKeyHash{}(k) & (slots_.size() - 1); }
  void table_insert(const IdKey& k);
  void table_erase(const IdKey& k);
  void grow();
  void drop_oldest();

  std::chrono::seconds ttl_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  std::vector<IdKey> slots_;   // open addressing, linear probing; an empty key is a free slot
  std::deque<IdKey> order_;    // oldest first
  std::deque<Bucket> buckets_; // oldest first; the last one takes new ids
};

}  // namespace kelvo::net::gossipsub
