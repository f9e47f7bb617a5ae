/*
 * Ed25519 keys are made, used to sign and verify, and encoded through libsodium in the two-field
 * protobuf form that keys.h documents. Every method that calls into libsodium first calls
 * ensure_sodium, so callers need no set-up call. Both decoders go through ed25519_data, which
 * accepts only the exact field layout. Each decoder then checks the data length, and the private
 * one also rederives the public half from the seed.
 */
#include "net/keys.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "net/encoding.h"

namespace kelvo::net {

namespace {
constexpr std::uint64_t KEY_TYPE_ED25519 = 1;
constexpr std::uint32_t FIELD_TYPE = 1;
constexpr std::uint32_t FIELD_DATA = 2;

// Reads a key message (Type then Data, each once) and returns Data when the type is Ed25519.
std::optional<std::span<const std::uint8_t>> ed25519_data(std::span<const std::uint8_t> in) {
  // Exactly two fields in this order: a trailing field, a missing Type field or swapped fields all
  // fail here.
  auto fields = pb::parse(in);
  if (!fields || fields->size() != 2) return std::nullopt;
  const auto& type = (*fields)[0];
  const auto& data = (*fields)[1];
  if (type.number != FIELD_TYPE || type.type != pb::WireType::Varint || type.varint != KEY_TYPE_ED25519)
    return std::nullopt;
  if (data.number != FIELD_DATA || data.type != pb::WireType::Len) return std::nullopt;
  return data.bytes;
}
}  // namespace

void ensure_sodium() {
  // A function-local static is initialised once, even when first calls run at the same time, so
  // sodium_init runs a single time.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no randomness source: nothing can be signed safely
    return true;
  }();
  (void)ready;
}

std::vector<std::uint8_t> PublicKey::to_protobuf() const {
  Bytes out;
  pb::put_varint_field(out, FIELD_TYPE, KEY_TYPE_ED25519);
  pb::put_bytes_field(out, FIELD_DATA, bytes);
  return out;
}

std::optional<PublicKey> PublicKey::from_protobuf(std::span<const std::uint8_t> in) {
  auto data = ed25519_data(in);
  if (!data || data->size() != 32) return std::nullopt;
  PublicKey key;
  std::copy(data->begin(), data->end(), key.bytes.begin());
  return key;
}

bool PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  ensure_sodium();
  // crypto_sign_verify_detached reads a fixed 64 bytes from the pointer, so a shorter span is
  // refused before the call.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes.data()) == 0;
}

Keypair Keypair::generate() {
  ensure_sodium();
  Keypair kp;
  std::array<std::uint8_t, 32> pk{};
  // The public key is also the second half of secret, so pk need not be kept.
  crypto_sign_keypair(pk.data(), kp.secret.data());
  return kp;
}

std::optional<Keypair> Keypair::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  Keypair kp;
  std::array<std::uint8_t, 32> pk{};
  if (crypto_sign_seed_keypair(pk.data(), kp.secret.data(), seed.data()) != 0) return std::nullopt;
  return kp;
}

std::vector<std::uint8_t> Keypair::to_protobuf() const {
  Bytes out;
  pb::put_varint_field(out, FIELD_TYPE, KEY_TYPE_ED25519);
  pb::put_bytes_field(out, FIELD_DATA, secret);
  return out;
}

std::optional<Keypair> Keypair::from_protobuf(std::span<const std::uint8_t> in) {
  auto data = ed25519_data(in);
  if (!data || data->size() != 64) return std::nullopt;
  // The first 32 bytes are the seed. Rederiving the key from them and comparing the stored public
  // half refuses a key whose halves disagree.
  auto kp = from_seed(std::span<const std::uint8_t, 32>(data->data(), 32));
  if (!kp || !std::equal(kp->secret.begin() + 32, kp->secret.end(), data->begin() + 32)) return std::nullopt;
  return kp;
}

PublicKey Keypair::public_key() const {
  PublicKey key;
  // Bytes 32 to 63 of libsodium's secret form are the public key.
  std::copy(secret.begin() + 32, secret.end(), key.bytes.begin());
  return key;
}

std::array<std::uint8_t, 64> Keypair::sign(std::span<const std::uint8_t> message) const {
  ensure_sodium();
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
  return sig;
}

}  // namespace kelvo::net
