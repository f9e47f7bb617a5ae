// Peer ids and keys as peers and users hand them over: text forms (base58, CIDs), the
// multihash bytes, and the protobuf key encodings. Accepted values must encode back.
#include <cstdint>
#include <string_view>

#include "net/peer_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::net;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto id = PeerId::parse(std::string_view(reinterpret_cast<const char*>(data), size))) {
    auto again = PeerId::parse(id->to_base58());
    if (!again || *again != *id) __builtin_trap();
    (void)id->public_key();
  }
  if (auto id = PeerId::from_bytes(bytes)) {
    auto again = PeerId::parse(id->to_base58());
    if (!again || *again != *id) __builtin_trap();
    if (auto key = id->public_key(); key && PeerId::from_public_key(*key) != *id) __builtin_trap();
  }
  if (auto key = PublicKey::from_protobuf(bytes)) {
    auto again = PublicKey::from_protobuf(key->to_protobuf());
    if (!again || *again != *key) __builtin_trap();
  }
  if (auto pair = Keypair::from_protobuf(bytes)) {
    if (pair->to_protobuf() != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) __builtin_trap();
  }
  return 0;
}
