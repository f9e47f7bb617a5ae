/*
 * Builds and checks signed envelopes. seal_envelope signs the length-prefixed concatenation of
 * domain, payload type and payload, then writes key, type, payload and signature as protobuf bytes
 * fields 1, 2, 3 and 5. open_envelope parses those fields back, rebuilds the same signed bytes
 * with the caller's domain and verifies them against the embedded key.
 */
#include "net/envelope.h"

namespace kelvo::net {

namespace {
constexpr std::uint32_t PUBLIC_KEY = 1, PAYLOAD_TYPE = 2, PAYLOAD = 3, SIGNATURE = 5;
// An envelope is a key, a short type, a payload and a signature: a voucher is ~100 bytes.
constexpr std::size_t MAX_ENVELOPE_BYTES = 4096;

// What the signature covers: each part with its uvarint length in front.
Bytes signed_bytes(std::string_view domain, std::span<const std::uint8_t> type, std::span<const std::uint8_t> payload) {
  // The length prefixes fix where each part ends: domain "ab" with type "c" cannot sign the same
  // bytes as domain "a" with type "bc".
  Bytes out;
  append_uvarint(out, domain.size());
  out.insert(out.end(), domain.begin(), domain.end());
  append_uvarint(out, type.size());
  out.insert(out.end(), type.begin(), type.end());
  append_uvarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
}  // namespace

Bytes seal_envelope(const Keypair& key, std::string_view domain, std::span<const std::uint8_t> payload_type,
                    std::span<const std::uint8_t> payload) {
  auto sig = key.sign(signed_bytes(domain, payload_type, payload));
  Bytes out;
  pb::put_bytes_field(out, PUBLIC_KEY, key.public_key().to_protobuf());
  pb::put_bytes_field(out, PAYLOAD_TYPE, payload_type);
  pb::put_bytes_field(out, PAYLOAD, payload);
  pb::put_bytes_field(out, SIGNATURE, sig);
  return out;
}

// The size check runs before parsing. Unknown field numbers are skipped. A repeated known field
// replaces the earlier one, and each repeated key must still parse. The result holds copies,
// because parsed fields only borrow the input.
util::Result<Envelope> open_envelope(std::span<const std::uint8_t> bytes, std::string_view domain) {
  if (bytes.size() > MAX_ENVELOPE_BYTES) return util::fail("envelope over the size limit");
  auto fields = pb::parse(bytes);
  if (!fields) return util::fail("malformed envelope");
  std::optional<PublicKey> key;
  std::optional<Bytes> type, payload, sig;
  for (const auto& f : *fields) {
    if (f.number != PUBLIC_KEY && f.number != PAYLOAD_TYPE && f.number != PAYLOAD && f.number != SIGNATURE) continue;
    if (f.type != pb::WireType::Len) return util::fail("envelope field has the wrong wire type");
    Bytes b(f.bytes.begin(), f.bytes.end());
    switch (f.number) {
      case PUBLIC_KEY:
        key = PublicKey::from_protobuf(b);
        if (!key) return util::fail("envelope key is not an Ed25519 public key");
        break;
      case PAYLOAD_TYPE:
        type = std::move(b);
        break;
      case PAYLOAD:
        payload = std::move(b);
        break;
      default:
        sig = std::move(b);
    }
  }
  if (!key || !type || !payload || !sig) return util::fail("envelope lacks a field");
  // The domain must equal the one used when sealing, or the check fails.
  if (!key->verify(signed_bytes(domain, *type, *payload), *sig)) return util::fail("envelope signature does not verify");
  return Envelope{*key, std::move(*type), std::move(*payload), std::move(*sig)};
}

}  // namespace kelvo::net
