#pragma once
// identify and identify push: what a peer says about itself (protocol and agent
// versions, public key, listen addresses, the address it sees us at, the protocols it
// accepts), with a hand-written protobuf encoding and the check that the key belongs to
// the peer the secure channel authenticated.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/encoding.h"
#include "net/keys.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"
#include "util/result.h"

namespace kelvo::net::identify {

inline constexpr std::string_view PROTOCOL_ID = "/ipfs/id/1.0.0";
inline constexpr std::string_view PUSH_PROTOCOL_ID = "/ipfs/id/push/1.0.0";
// A longer message is refused: a peer's self-description is short.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 8 * 1024;
// Entries heeded per list; the rest of a longer list is ignored.
inline constexpr std::size_t MAX_LISTEN_ADDRS = 64;
inline constexpr std::size_t MAX_PROTOCOLS = 128;

struct Message {
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  std::optional<Bytes> public_key;  // protobuf-encoded
  std::vector<Bytes> listen_addrs;  // binary multiaddrs
  std::optional<Bytes> observed_addr;
  std::vector<std::string> protocols;
  std::optional<Bytes> signed_peer_record;  // kept as bytes, not interpreted
};

Bytes encode(const Message& m);
// Refuses malformed protobuf, known fields of the wrong wire type, singular fields that
// appear twice and text that is not UTF-8. Unknown fields are skipped.
util::Result<Message> decode(std::span<const std::uint8_t> in);

// What we keep about a peer once its message is accepted.
struct Info {
  PublicKey public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;
  std::vector<std::string> protocols;
};

// Checks a received message against the peer the secure channel authenticated. A push
// may leave fields out: they keep the values of previous. A key that is absent with no
// earlier one, not Ed25519, or not the authenticated peer's, refuses the whole message.
// Addresses that do not parse are skipped.
util::Result<Info> accept(const Message& m, const PeerId& authenticated, const Info* previous = nullptr);

// Our own message: observed is the remote address of the connection it goes out on.
Message make_message(const Keypair& key, std::string_view protocol_version, std::string_view agent_version,
                     const std::vector<Multiaddr>& listen_addrs, const std::vector<std::string>& protocols,
                     const std::optional<Multiaddr>& observed);

}  // namespace kelvo::net::identify
