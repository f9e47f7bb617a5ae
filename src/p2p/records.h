#pragma once
// The four swarm records: plain values that travel as compact JSON on their gossip
// topics and move through the P2pHandle's channels in memory.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelvo::p2p {

// A question broadcast to the swarm by a node that wants an answer.
struct SwarmQueryRequest {
  std::string request_id;
  std::string asker_peer_id;
  std::string question;
  std::uint64_t simhash = 0;
  float min_similarity = 0.0f;
  std::vector<std::uint8_t> signature;
  bool operator==(const SwarmQueryRequest&) const = default;
};

// A peer's answer to a query, taken from that peer's own store.
struct SwarmQueryResponse {
  std::string request_id;
  std::string responder_peer_id;
  std::string question;
  std::string content;
  std::uint64_t simhash = 0;
  std::string provider;
  std::string model;
  std::string content_hash;
  std::string pow;
  std::vector<std::uint8_t> signature;
  bool operator==(const SwarmQueryResponse&) const = default;
};

// The hop allowance a reader assumes when a published inference leaves it out.
inline constexpr std::uint8_t DEFAULT_HOP_TTL = 16;

// An answer its author publishes to everyone after getting it from a provider.
struct SwarmInferenceMessage {
  std::string question;
  std::string content;
  std::int64_t timestamp = 0;
  std::uint64_t simhash = 0;
  std::string provider;
  std::string model;
  std::string content_hash;
  std::uint8_t hop_ttl = DEFAULT_HOP_TTL;
  bool is_truncated = false;
  std::string pow;
  std::vector<std::uint8_t> signature;
  // Peer id of the gossip source, set by the receiving node; never written to or read from JSON.
  std::string author;
  bool operator==(const SwarmInferenceMessage&) const = default;
};

// An author's retraction of an answer it published earlier.
struct SwarmTombstoneMessage {
  std::string content_hash;
  std::uint64_t simhash = 0;
  std::int64_t timestamp = 0;
  std::string reporter_peer_id;
  std::string reason;
  std::vector<std::uint8_t> signature;
  bool operator==(const SwarmTombstoneMessage&) const = default;
};

// Compact JSON: members in declaration order, no white space, every member written,
// the signature last as an array of byte values.
std::string to_json(const SwarmQueryRequest& r);
std::string to_json(const SwarmQueryResponse& r);
std::string to_json(const SwarmInferenceMessage& r);
std::string to_json(const SwarmTombstoneMessage& r);

// Strict readers: exactly one JSON object (members in any order, none twice, unknown
// ones skipped) or positional array, integers told from floats, floats read from
// their exact text. The error text is for diagnostics only.
util::Result<SwarmQueryRequest> query_request_from_json(std::string_view payload);
util::Result<SwarmQueryResponse> query_response_from_json(std::string_view payload);
util::Result<SwarmInferenceMessage> inference_from_json(std::string_view payload);
util::Result<SwarmTombstoneMessage> tombstone_from_json(std::string_view payload);

// Overload set by record type, for generic callers: from_json<SwarmQueryRequest>(bytes).
template <class Record>
util::Result<Record> from_json(std::string_view payload);
template <>
inline util::Result<SwarmQueryRequest> from_json<SwarmQueryRequest>(std::string_view p) {
  return query_request_from_json(p);
}
template <>
inline util::Result<SwarmQueryResponse> from_json<SwarmQueryResponse>(std::string_view p) {
  return query_response_from_json(p);
}
template <>
inline util::Result<SwarmInferenceMessage> from_json<SwarmInferenceMessage>(std::string_view p) {
  return inference_from_json(p);
}
template <>
inline util::Result<SwarmTombstoneMessage> from_json<SwarmTombstoneMessage>(std::string_view p) {
  return tombstone_from_json(p);
}

// The signature member's value, shared by the four writers: "[1,2,3]".
void write_signature_json(std::string& out, const std::vector<std::uint8_t>& signature);

// Content hash of an inference's sanitised question, content, provider and model.
std::string inference_content_hash(const SwarmInferenceMessage& r);

}  // namespace kelvo::p2p
