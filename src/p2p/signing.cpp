/*
 * Builds a fixed byte string for each swarm record type, signs it with the node key, and checks
 * signatures, proofs of work and record form. SigningBytes appends length-prefixed texts and
 * fixed-width integers. Each *_signing_bytes function chooses which fields go in and in what
 * order, so fields left out, such as peer ids, hop_ttl and pow, can change without breaking the
 * signature. A response first gets a proof solved over the signer's public-key encoding and its
 * content hash, and is then signed. Its verifier checks the signature before the proof. The
 * validate_* functions recompute simhash or content hash and check bounds; none of them looks at
 * keys.
 */
#include "p2p/signing.h"

#include <bit>
#include <cmath>

#include "p2p/pow.h"
#include "store/fingerprint.h"
#include "util/text.h"

namespace kelvo::p2p {

namespace {

class SigningBytes {
 public:
  // The 8-byte length prefix keeps field boundaries unambiguous: text("ab") then text("c") differs
  // from text("a") then text("bc"). For example, text("ab") adds ten bytes, the length 2 followed
  // by the two characters.
  SigningBytes& text(std::string_view s) {
    u64_le(s.size());
    return raw(s);
  }
  // No length prefix; only the tombstone layout uses raw texts.
  SigningBytes& raw(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  SigningBytes& u64_le(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  SigningBytes& u64_be(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  SigningBytes& u32_le(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

std::vector<std::uint8_t> signature_of(const std::vector<std::uint8_t>& message, const net::Keypair& key) {
  const auto sig = key.sign(message);
  return {sig.begin(), sig.end()};
}

bool signature_holds(const std::vector<std::uint8_t>& signature, const std::vector<std::uint8_t>& message,
                     const net::PublicKey& key) {
  // The length test runs first, so a signature of 0, 63 or 65 bytes fails without reaching
  // key.verify.
  return signature.size() == SIGNATURE_BYTES && key.verify(message, signature);
}

bool trimmed_at_least(std::string_view text, std::size_t bytes) {
  return util::trim_white_space(text).size() >= bytes;
}

// Matches either marker anywhere in the content, code blocks included.
bool holds_incomplete_marker(std::string_view content) {
  return content.find(INCOMPLETE_ANSWER_MARKER) != std::string_view::npos ||
         content.find(INCOMPLETE_ANSWER_MARKER_TR) != std::string_view::npos;
}

}  // namespace

std::vector<std::uint8_t> query_signing_bytes(const SwarmQueryRequest& r) {
  return SigningBytes()
      .text(r.request_id)
      .text(r.asker_peer_id)
      .text(r.question)
      .u64_le(r.simhash)
      .u32_le(std::bit_cast<std::uint32_t>(r.min_similarity))
      .take();
}

std::vector<std::uint8_t> response_signing_bytes(const SwarmQueryResponse& r) {
  return SigningBytes()
      .text(r.request_id)
      .text(r.question)
      .text(r.content)
      .text(r.provider)
      .text(r.model)
      .u64_le(r.simhash)
      .text(r.content_hash)
      .take();
}

std::vector<std::uint8_t> inference_signing_bytes(const SwarmInferenceMessage& r) {
  return SigningBytes()
      .text(r.question)
      .text(r.content)
      .text(r.provider)
      .text(r.model)
      .u64_le(static_cast<std::uint64_t>(r.timestamp))
      .u64_le(r.simhash)
      .text(r.content_hash)
      .take();
}

std::vector<std::uint8_t> tombstone_signing_bytes(const SwarmTombstoneMessage& r) {
  // The field order differs from the struct, and reporter_peer_id is left out, so any reporter may
  // carry the same signed tombstone.
  return SigningBytes()
      .raw(r.content_hash)
      .u64_be(r.simhash)
      .u64_be(static_cast<std::uint64_t>(r.timestamp))
      .raw(r.reason)
      .take();
}

std::string response_content_hash(const SwarmQueryResponse& r) {
  return store::sanitized_content_hash(r.question, r.content, r.provider, r.model);
}

std::string inference_content_hash(const SwarmInferenceMessage& r) {
  return store::sanitized_content_hash(r.question, r.content, r.provider, r.model);
}

void sign_query(SwarmQueryRequest& r, const net::Keypair& key) { r.signature = signature_of(query_signing_bytes(r), key); }

void sign_inference(SwarmInferenceMessage& r, const net::Keypair& key) {
  r.signature = signature_of(inference_signing_bytes(r), key);
}

void sign_query_response(SwarmQueryResponse& r, const net::Keypair& key) {
  // The proof is computed before signing because it depends only on the key and content_hash, not
  // on the signature; pow itself is not in the signed bytes, so verify_query_response checks it
  // separately.
  r.pow = solve_pow(key.public_key().to_protobuf(), r.content_hash, RESPONSE_POW_DIFFICULTY);
  r.signature = signature_of(response_signing_bytes(r), key);
}

void sign_tombstone(SwarmTombstoneMessage& r, const net::Keypair& key) {
  r.signature = signature_of(tombstone_signing_bytes(r), key);
}

bool verify_query_signature(const SwarmQueryRequest& r, const net::PublicKey& key) {
  return signature_holds(r.signature, query_signing_bytes(r), key);
}

bool verify_inference_signature(const SwarmInferenceMessage& r, const net::PublicKey& key) {
  return signature_holds(r.signature, inference_signing_bytes(r), key);
}

bool verify_tombstone_signature(const SwarmTombstoneMessage& r, const net::PublicKey& key) {
  return signature_holds(r.signature, tombstone_signing_bytes(r), key);
}

bool verify_query_response(const SwarmQueryResponse& r, const net::PublicKey& key) {
  // The && short-circuits, so a response whose signature fails never reaches the proof check.
  return signature_holds(r.signature, response_signing_bytes(r), key) &&
         verify_pow(key.to_protobuf(), r.content_hash, r.pow, RESPONSE_POW_DIFFICULTY);
}

bool verify_publish_pow(std::string_view content_hash, std::string_view pow, const net::PublicKey& author) {
  return verify_pow(author.to_protobuf(), content_hash, pow, INFERENCE_POW_DIFFICULTY);
}

bool validate_query(const SwarmQueryRequest& r) {
  if (r.request_id.empty() || r.asker_peer_id.empty()) return false;
  if (!trimmed_at_least(r.question, MIN_QUESTION_BYTES)) return false;
  // isfinite rejects NaN and infinities, which would pass neither bound test reliably; -0.0 passes
  // because -0.0 < 0.0 is false, so the range is [0, 100] inclusive.
  if (!std::isfinite(r.min_similarity) || r.min_similarity < MIN_SIMILARITY_FLOOR ||
      r.min_similarity > MIN_SIMILARITY_CEILING)
    return false;
  // The simhash must be that of the carried question, so a query cannot claim a fingerprint for a
  // different question.
  return r.simhash == store::simhash64(r.question);
}

bool validate_query_response(const SwarmQueryResponse& r) {
  // The size cap is checked on the raw content before trimming; the cheap length and marker checks
  // run before the hash is recomputed.
  if (r.content.size() > MAX_CONTENT_BYTES) return false;
  if (!trimmed_at_least(r.content, MIN_CONTENT_BYTES)) return false;
  if (!trimmed_at_least(r.question, MIN_QUESTION_BYTES)) return false;
  if (holds_incomplete_marker(r.content)) return false;
  if (r.content_hash.empty()) return false;
  return r.content_hash == response_content_hash(r);
}

bool validate_inference(const SwarmInferenceMessage& r, std::int64_t now_unix) {
  if (r.is_truncated) return false;
  if (r.content.size() > MAX_CONTENT_BYTES) return false;
  if (!trimmed_at_least(r.content, MIN_CONTENT_BYTES)) return false;
  if (!trimmed_at_least(r.question, MIN_QUESTION_BYTES)) return false;
  if (holds_incomplete_marker(r.content)) return false;
  if (r.content_hash.empty()) return false;
  if (r.content_hash != inference_content_hash(r)) return false;
  // Saturating: a `now` near the top of the range must not wrap around.
  const std::int64_t latest = now_unix > INT64_MAX - MAX_CLOCK_LEAD_SECONDS ? INT64_MAX : now_unix + MAX_CLOCK_LEAD_SECONDS;
  if (r.timestamp > latest) return false;
  // Both ends are inclusive: 1 and 16 pass, 0 and 17 fail.
  return r.hop_ttl >= MIN_HOP_TTL && r.hop_ttl <= MAX_HOP_TTL;
}

}  // namespace kelvo::p2p
