#pragma once
// Peer ids: the multihash of a peer's public key, written in base58btc. Keys whose
// protobuf encoding fits in 42 bytes (Ed25519) are inlined with the identity multihash;
// larger ones are hashed with SHA-256.
#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/keys.h"

namespace kelvo::net {

class PeerId {
 public:
  static PeerId from_public_key(const PublicKey&);
  static std::optional<PeerId> from_bytes(std::span<const std::uint8_t>);  // a valid multihash
  // base58btc ("12D3KooW…", "Qm…") and CIDv1 with the libp2p-key codec (base32 "b…" or base58 "z…")
  static std::optional<PeerId> parse(std::string_view);
  std::string to_base58() const;  // canonical text form
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::optional<PublicKey> public_key() const;  // when the identity multihash holds an Ed25519 key
  // Byte order, as the defaulted one; written out because g++ 12 warns (a false
  // -Wstringop-overread) wherever the defaulted one is inlined.
  std::strong_ordering operator<=>(const PeerId& o) const {
    const std::size_t n = std::min(bytes_.size(), o.bytes_.size());
    if (n != 0)
      if (const int c = std::memcmp(bytes_.data(), o.bytes_.data(), n); c != 0) return c <=> 0;
    return bytes_.size() <=> o.bytes_.size();
  }
  bool operator==(const PeerId& o) const { return bytes_ == o.bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kelvo::net

template <>
struct std::hash<kelvo::net::PeerId> {
  std::size_t operator()(const kelvo::net::PeerId& id) const noexcept;
};
