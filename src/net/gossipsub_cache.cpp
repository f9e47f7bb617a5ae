/*
 * Remembers recently seen message ids within a count and an age bound. id_key reduces an id to two
 * 64-bit util::SipHash13 outputs under random per-process keys. SeenCache keeps those keys in a
 * linear-probing table for lookup and in order_ for oldest-first eviction, and counts them per
 * time bucket so age() can drop whole buckets at once. Bucket counts split order_ in the same
 * order, so every removal takes from the front of both.
 */
#include "net/gossipsub_cache.h"

#include <sodium.h>

#include "net/keys.h"
#include "util/siphash.h"

namespace kelvo::net::gossipsub {

namespace {

// Two independent 128-bit hash keys, drawn once per process.
struct HashKeys {
  std::uint64_t k[4];
  HashKeys() {
    ensure_sodium();
    randombytes_buf(k, sizeof k);
  }
};

const HashKeys& hash_keys() {
  static const HashKeys keys;
  return keys;
}

std::uint64_t hash_with(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> id) {
  util::SipHash13 h(k0, k1);
  std::size_t i = 0;
  // Bytes are packed little-endian: a 10-byte id gives one word from bytes 0..7, then a tail word
  // from bytes 8 and 9, then the length 10.
  for (; i + 8 <= id.size(); i += 8) {
    std::uint64_t w = 0;
    for (std::size_t b = 0; b < 8; ++b) w |= static_cast<std::uint64_t>(id[i + b]) << (8 * b);
    h.write_u64(w);
  }
  std::uint64_t tail = 0;
  for (std::size_t b = 0; i + b < id.size(); ++b) tail |= static_cast<std::uint64_t>(id[i + b]) << (8 * b);
  h.write_u64(tail);
  // The length closes the input, so ids differing only in trailing zero bytes differ.
  h.write_u64(static_cast<std::uint64_t>(id.size()));
  return h.finish();
}

constexpr std::size_t FIRST_SLOTS = 1024;

}  // namespace

IdKey id_key(std::span<const std::uint8_t> id) {
  const auto& keys = hash_keys();
  IdKey k{hash_with(keys.k[0], keys.k[1], id), hash_with(keys.k[2], keys.k[3], id)};
  if (k.empty()) k.lo = 1;  // the all-zero key marks a free slot
  return k;
}

SeenCache::SeenCache(std::chrono::seconds ttl, std::size_t capacity)
    : ttl_(ttl), capacity_(capacity == 0 ? 1 : capacity), slots_(FIRST_SLOTS) {}

bool SeenCache::contains(const IdKey& k) const {
  const std::size_t mask = slots_.size() - 1;
  // The loop always ends because insert keeps the table at most half full, so every probe run
  // reaches an empty slot.
  for (std::size_t i = slot_of(k);; i = (i + 1) & mask) {
    if (slots_[i].empty()) return false;
    if (slots_[i] == k) return true;
  }
}

bool SeenCache::insert(const IdKey& k, TimePoint now) {
  if (contains(k)) return false;
  if (size_ >= capacity_) drop_oldest();
  if ((size_ + 1) * 2 > slots_.size()) grow();
  table_insert(k);
  ++size_;
  order_.push_back(k);
  if (buckets_.empty()) buckets_.push_back({now, 0});
  buckets_.back().newest = now;
  ++buckets_.back().count;
  return true;
}

void SeenCache::age(TimePoint now) {
  // A bucket goes once its newest id is at least ttl old: with a ttl of 120 s, a bucket whose
  // newest id is at 10 s goes at age(130 s).
  while (!buckets_.empty() && buckets_.front().newest + ttl_ <= now) {
    for (std::size_t n = buckets_.front().count; n > 0; --n) {
      table_erase(order_.front());
      order_.pop_front();
      --size_;
    }
    buckets_.pop_front();
  }
  if (buckets_.empty() || buckets_.back().count > 0) buckets_.push_back({now, 0});
  // A deque keeps its blocks after a flood drains; give them back once it is small again.
  if (order_.size() < capacity_ / 4) order_.shrink_to_fit();
}

void SeenCache::drop_oldest() {
  while (!buckets_.empty() && buckets_.front().count == 0) buckets_.pop_front();
  if (buckets_.empty()) return;
  table_erase(order_.front());
  order_.pop_front();
  --size_;
  --buckets_.front().count;
}

void SeenCache::table_insert(const IdKey& k) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_of(k);
  while (!slots_[i].empty()) i = (i + 1) & mask;
  slots_[i] = k;
}

void SeenCache::table_erase(const IdKey& k) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_of(k);
  while (!(slots_[i] == k)) {
    if (slots_[i].empty()) return;
    i = (i + 1) & mask;
  }
  // Backward-shift deletion: pull later entries of the probe run into the hole, so
  // lookups never need tombstones.
  for (std::size_t j = (i + 1) & mask; !slots_[j].empty(); j = (j + 1) & mask) {
    const std::size_t home = slot_of(slots_[j]);
    // Entry j may stay only if its home lies cyclically in (i, j]. With mask 7, i = 6 and j = 1,
    // homes 7, 0 and 1 stay, and any other home moves into the hole.
    const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = IdKey{};
}

void SeenCache::grow() {
  // Doubling keeps the size a power of two, so the mask in slot_of stays valid.
  std::vector<IdKey> old(slots_.size() * 2);
  old.swap(slots_);
  for (const auto& k : old)
    if (!k.empty()) table_insert(k);
}

}  // namespace kelvo::net::gossipsub
