#pragma once
// What a swarm record's signature covers, signing and verifying with the node key, and
// the acceptance checks a record must pass before it is answered, handed on or stored.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/keys.h"
#include "p2p/records.h"
#include "store/records.h"

namespace kelvo::p2p {

// Content bounds shared by the inference and response checks, in UTF-8 bytes.
inline constexpr std::size_t MAX_CONTENT_BYTES = 131'072;    // as held, not trimmed
// After trimming: the store's own gates.
using store::MIN_CONTENT_BYTES;
using store::MIN_QUESTION_BYTES;
inline constexpr std::int64_t MAX_CLOCK_LEAD_SECONDS = 300;  // an author's clock may run this far ahead
inline constexpr std::uint8_t MIN_HOP_TTL = 1;
inline constexpr std::uint8_t MAX_HOP_TTL = 16;
inline constexpr float MIN_SIMILARITY_FLOOR = 0.0f;
inline constexpr float MIN_SIMILARITY_CEILING = 100.0f;
inline constexpr std::size_t SIGNATURE_BYTES = 64;

// Notes the query pipeline appends to an answer whose stream broke off; a swarm answer
// holding either is refused, since it would spread a cut-short answer as complete.
inline constexpr std::string_view INCOMPLETE_ANSWER_MARKER = "[\xE2\x9A\xA0\xEF\xB8\x8F RESPONSE INCOMPLETE";
inline constexpr std::string_view INCOMPLETE_ANSWER_MARKER_TR = "[\xE2\x9A\xA0\xEF\xB8\x8F YANIT KES\xC4\xB0LD\xC4\xB0";

// Canonical signing bytes. Texts carry an 8-byte little-endian length, integers are
// little-endian; the tombstone's layout has no lengths and big-endian integers.
std::vector<std::uint8_t> query_signing_bytes(const SwarmQueryRequest& r);
std::vector<std::uint8_t> response_signing_bytes(const SwarmQueryResponse& r);
std::vector<std::uint8_t> inference_signing_bytes(const SwarmInferenceMessage& r);
std::vector<std::uint8_t> tombstone_signing_bytes(const SwarmTombstoneMessage& r);

// Content hash of a response's sanitised question, content, provider and model.
std::string response_content_hash(const SwarmQueryResponse& r);

// Each replaces any earlier signature (and, for a response, its proof of work).
void sign_query(SwarmQueryRequest& r, const net::Keypair& key);
void sign_inference(SwarmInferenceMessage& r, const net::Keypair& key);
void sign_query_response(SwarmQueryResponse& r, const net::Keypair& key);  // solves the 16-bit proof first
void sign_tombstone(SwarmTombstoneMessage& r, const net::Keypair& key);

bool verify_query_signature(const SwarmQueryRequest& r, const net::PublicKey& key);
bool verify_inference_signature(const SwarmInferenceMessage& r, const net::PublicKey& key);
bool verify_tombstone_signature(const SwarmTombstoneMessage& r, const net::PublicKey& key);
// Signature first, then the 16-bit proof bound to this key.
bool verify_query_response(const SwarmQueryResponse& r, const net::PublicKey& key);
// The 24-bit proof of a published inference, bound to its author's key.
bool verify_publish_pow(std::string_view content_hash, std::string_view pow, const net::PublicKey& author);

// Acceptance checks on form and content; none looks at signatures, proofs or peer ids.
bool validate_query(const SwarmQueryRequest& r);
bool validate_query_response(const SwarmQueryResponse& r);
bool validate_inference(const SwarmInferenceMessage& r, std::int64_t now_unix);

}  // namespace kelvo::p2p
