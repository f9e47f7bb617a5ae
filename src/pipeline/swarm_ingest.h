#pragma once
// The gates every answer record and retraction from another peer passes before it
// touches the store. The daemon's ingest thread and the terminal UI's tick both drain
// the node's receivers through these functions, so a peer's record meets the same
// checks whichever front end holds the node.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "p2p/records.h"
#include "store/records.h"
#include "store/store.h"

namespace kelvo::pipeline {

// The first gate a peer's answer record failed, or Pass.
enum class IngestGate {
  Pass,
  ShortContent,   // trimmed content under 10 bytes
  ShortQuestion,  // trimmed question under 3 bytes
  Truncated,
  Invalid,        // validate_inference refused it (hash, size, clock skew, hops, marker)
  SensitiveData,  // the data-loss detector found a secret in the content or the question
  Unsafe,         // a safety category flags the content or the question
  Tombstoned,
};

// A retraction may say why in at most this many bytes.
inline constexpr std::size_t MAX_TOMBSTONE_REASON_BYTES = 256;
// A retraction may be stamped this far ahead of our clock.
inline constexpr std::int64_t TOMBSTONE_CLOCK_SKEW_SECONDS = 300;

// Runs the gates in order on the texts as they would be stored (sanitised); the last
// reads the tombstones of the store at. Throws as the store's functions do.
IngestGate screen_peer_inference(store::StoreRef at, const p2p::SwarmInferenceMessage& record, std::int64_t now_unix);

// Screens the record and stores it in store as a swarm record of its author: the
// stored row; none when a gate or the store (duplicate, banned author, hash mismatch)
// refused it; the store's error when it could not be reached or written (the record
// was not stored and may be offered again).
store::StoreResult<std::optional<store::InferenceRecord>> ingest_peer_inference(const store::Store& store,
                                                                                const p2p::SwarmInferenceMessage& record,
                                                                                std::int64_t now_unix);

// A well-formed hash, a time at most TOMBSTONE_CLOCK_SKEW_SECONDS ahead, a 64-byte
// signature and a reason of at most MAX_TOMBSTONE_REASON_BYTES.
bool screen_peer_tombstone(const p2p::SwarmTombstoneMessage& tombstone, std::int64_t now_unix);

// Screens the retraction and applies it to store (the answer with that hash is
// deleted): true when it was applied; the store's error when it could not be.
store::StoreResult<bool> ingest_peer_tombstone(const store::Store& store, const p2p::SwarmTombstoneMessage& tombstone,
                                               std::int64_t now_unix);

}  // namespace kelvo::pipeline
