#pragma once
// Peer ids: the multihash of a peer's public key, written in base58btc. Keys whose
// protobuf encoding fits in 42 bytes (Ed25519) are inlined with the identity multihash;
// larger ones are hashed with SHA-256.
#include <compare>
#include <cstdint>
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
  // Out of line: g++ 12 inlines vector<uint8_t>'s <=> into every std::map<PeerId> and
  // warns of a memcmp bound it cannot see is in range.
  std::strong_ordering operator<=>(const PeerId& other) const;
  bool operator==(const PeerId& other) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kelvo::net

template <>
struct std::hash<kelvo::net::PeerId> {
  std::size_t operator()(const kelvo::net::PeerId& id) const noexcept;
};
