#pragma once
// The node's long-lived Ed25519 identity (node_identity.bin in the data directory) and
// its TCP listen port. Neither operation fails: each yields something usable.
#include <cstdint>
#include <optional>
#include <string>

#include "net/keys.h"
#include "net/peer_id.h"

namespace kelvo::p2p {

struct NodeIdentity {
  net::Keypair keypair;
  net::PublicKey public_key() const { return keypair.public_key(); }
  net::PeerId peer_id() const { return net::PeerId::from_public_key(keypair.public_key()); }
};

// KELVO_IDENTITY (none when empty), else <home>/.kelvo/node_identity.bin, else none.
std::optional<std::string> identity_path();

// The stored identity, restored to mode 0600. A missing file is created (68 bytes, the
// libp2p private-key protobuf); an undecodable one is first renamed aside to
// "<file>.bad-<unix time>"; an unreadable one is left alone and this run uses a fresh
// key that is not stored. Without any path the key is fresh and unsaved.
NodeIdentity load_or_create_identity();

inline constexpr std::uint16_t DEFAULT_LISTEN_PORT = 37777;

// KELVO_LISTEN_PORT (white space trimmed, one optional '+', decimal 0 to 65535), else 37777.
std::uint16_t listen_port();

}  // namespace kelvo::p2p
