/*
 * Builds, checks and compares peer identifiers held as multihash bytes: a varint hash code, a
 * varint length, then either the protobuf-encoded public key itself (identity code) or its SHA-256
 * digest. from_public_key writes these bytes and from_bytes checks them. parse accepts a bare
 * base58 multihash, or a CIDv1 in base32 ('b') or base58 ('z') with the libp2p-key codec, and
 * hands the multihash to from_bytes. Only the inlined form gives back a key.
 */
#include "net/peer_id.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "net/encoding.h"

namespace kelvo::net {

namespace {
constexpr std::uint64_t MULTIHASH_IDENTITY = 0x00;
constexpr std::uint64_t MULTIHASH_SHA2_256 = 0x12;
constexpr std::uint64_t CODEC_LIBP2P_KEY = 0x72;
constexpr std::uint64_t CID_VERSION_1 = 1;
// Keys whose encoding is longer are hashed rather than inlined.
constexpr std::size_t MAX_INLINE_KEY_LENGTH = 42;
}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
  auto encoded = key.to_protobuf();
  PeerId id;
  // An encoding of 42 bytes gives 0x00, 42 and the 42 bytes (44 in all); one of 43 bytes gives
  // 0x12, 32 and the digest (34 in all).
  if (encoded.size() <= MAX_INLINE_KEY_LENGTH) {
    append_uvarint(id.bytes_, MULTIHASH_IDENTITY);
    append_uvarint(id.bytes_, encoded.size());
    id.bytes_.insert(id.bytes_.end(), encoded.begin(), encoded.end());
  } else {
    append_uvarint(id.bytes_, MULTIHASH_SHA2_256);
    append_uvarint(id.bytes_, crypto_hash_sha256_BYTES);
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, encoded.data(), encoded.size());
    id.bytes_.insert(id.bytes_.end(), digest, digest + sizeof digest);
  }
  return id;
}

std::optional<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  auto code = read_uvarint(in, pos);
  if (!code) return std::nullopt;
  auto len = read_uvarint(in, pos);
  // The length must cover exactly the rest of the input, so trailing or missing bytes are refused.
  if (!len || *len != in.size() - pos) return std::nullopt;
  if (*code == MULTIHASH_IDENTITY) {
    if (*len > MAX_INLINE_KEY_LENGTH) return std::nullopt;
  } else if (*code == MULTIHASH_SHA2_256) {
    if (*len != crypto_hash_sha256_BYTES) return std::nullopt;
  } else {
    return std::nullopt;
  }
  PeerId id;
  id.bytes_.assign(in.begin(), in.end());
  return id;
}

std::optional<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Text with these prefixes is read as a bare base58 multihash; anything else must be a multibase
  // CID.
  if (text.starts_with("Qm") || text.starts_with("1")) {
    auto raw = base58_decode(text);
    if (!raw) return std::nullopt;
    return from_bytes(*raw);
  }
  std::optional<Bytes> cid;
  if (text[0] == 'b') cid = base32_decode(text.substr(1));
  else if (text[0] == 'z') cid = base58_decode(text.substr(1));
  if (!cid) return std::nullopt;
  std::size_t pos = 0;
  auto version = read_uvarint(*cid, pos);
  // The codec is read only after a version parsed, so a present codec means *version is safe to
  // read.
  auto codec = version ? read_uvarint(*cid, pos) : std::nullopt;
  if (!codec || *version != CID_VERSION_1 || *codec != CODEC_LIBP2P_KEY) return std::nullopt;
  return from_bytes(std::span<const std::uint8_t>(*cid).subspan(pos));
}

std::string PeerId::to_base58() const { return base58_encode(bytes_); }

std::optional<PublicKey> PeerId::public_key() const {
  std::size_t pos = 0;
  auto code = read_uvarint(bytes_, pos);
  auto len = code ? read_uvarint(bytes_, pos) : std::nullopt;
  // A hashed id holds no key to recover, so it yields nothing.
  if (!len || *code != MULTIHASH_IDENTITY) return std::nullopt;
  return PublicKey::from_protobuf(std::span<const std::uint8_t>(bytes_).subspan(pos));
}

std::strong_ordering PeerId::operator<=>(const PeerId& other) const {
  const std::size_t common = std::min(bytes_.size(), other.bytes_.size());
  // The memcmp is skipped when either side is empty; after an equal common prefix, the shorter id
  // sorts first.
  if (common != 0)
    if (int c = std::memcmp(bytes_.data(), other.bytes_.data(), common); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return bytes_.size() <=> other.bytes_.size();
}

bool PeerId::operator==(const PeerId& other) const {
  return bytes_.size() == other.bytes_.size() &&
         (bytes_.empty() || std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0);
}

}  // namespace kelvo::net

std::size_t std::hash<kelvo::net::PeerId>::operator()(const kelvo::net::PeerId& id) const noexcept {
  // FNV-1a over the id's bytes, with the 64-bit offset basis and prime.
  std::size_t h = 1469598103934665603ull;
  for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
  return h;
}
