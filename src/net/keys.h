#pragma once
// Ed25519 identity keys and their libp2p protobuf encodings (KeyType Ed25519 = 1).
// Encodings are byte-exact: public 08 01 12 20 + 32 bytes, private 08 01 12 40 + 64 bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvo::net {

struct PublicKey {  // Ed25519 only
  std::array<std::uint8_t, 32> bytes{};
  std::vector<std::uint8_t> to_protobuf() const;
  // Strict: the Ed25519 type and a 32-byte key, nothing else in the message.
  static std::optional<PublicKey> from_protobuf(std::span<const std::uint8_t>);
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;
  bool operator==(const PublicKey&) const = default;
};

struct Keypair {  // Ed25519; secret is libsodium's 64-byte form (seed || public)
  std::array<std::uint8_t, 64> secret{};
  static Keypair generate();
  static std::optional<Keypair> from_seed(std::span<const std::uint8_t, 32>);
  // 68 bytes: 08 01 12 40 + 64 bytes (seed || public); from_protobuf refuses a wrong
  // header or length and a public half that does not match the seed.
  std::vector<std::uint8_t> to_protobuf() const;
  static std::optional<Keypair> from_protobuf(std::span<const std::uint8_t>);
  PublicKey public_key() const;
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
};

// libsodium must be initialised once before any key is used; safe to call repeatedly.
void ensure_sodium();

}  // namespace kelvo::net
