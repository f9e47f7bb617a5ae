#pragma once
// The gossipsub wire messages (RPC, Message, ControlMessage and its parts) with a
// hand-written protobuf encoding, and the strict checks of a signed message: author,
// 8-byte sequence number, a key that matches the author and an Ed25519 signature over
// "libp2p-pubsub:" and the message without its signature and key.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/encoding.h"
#include "net/keys.h"
#include "net/peer_id.h"
#include "util/result.h"

namespace kelvo::net::gossipsub {

inline constexpr std::string_view SIGNING_PREFIX = "libp2p-pubsub:";
inline constexpr std::size_t SEQNO_BYTES = 8;
inline constexpr std::size_t SIGNATURE_BYTES = 64;

struct Message {
  std::optional<Bytes> from;       // author's peer id bytes
  Bytes data;
  std::optional<Bytes> seqno;
  std::string topic;
  std::optional<Bytes> signature;
  std::optional<Bytes> key;        // author's protobuf public key, when the id does not inline it
  // Set by decode: the received fields other than signature and key, in their order,
  // which is what the author signed.
  Bytes signed_part;
  // Set by decode: the message exactly as received, forwarded unchanged so that every
  // later hop checks the same signed bytes.
  Bytes raw;
};

struct SubOpts {
  bool subscribe = false;
  std::string topic;
  bool operator==(const SubOpts&) const = default;
};

struct ControlIHave {
  std::string topic;
  std::vector<Bytes> message_ids;
};
struct ControlIWant {
  std::vector<Bytes> message_ids;
};
struct ControlGraft {
  std::string topic;
};
struct PeerInfo {
  Bytes peer_id;
  Bytes signed_peer_record;
};
struct ControlPrune {
  std::string topic;
  std::vector<PeerInfo> peers;
  std::optional<std::uint64_t> backoff_seconds;
};
struct ControlIDontWant {
  std::vector<Bytes> message_ids;
};

struct ControlMessage {
  std::vector<ControlIHave> ihave;
  std::vector<ControlIWant> iwant;
  std::vector<ControlGraft> graft;
  std::vector<ControlPrune> prune;
  std::vector<ControlIDontWant> idontwant;
  bool empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty() && idontwant.empty(); }
};

struct Rpc {
  std::vector<SubOpts> subscriptions;
  std::vector<Message> publish;
  std::optional<ControlMessage> control;
  bool empty() const { return subscriptions.empty() && publish.empty() && (!control || control->empty()); }
};

Bytes encode_message(const Message& m);
Bytes encode_rpc(const Rpc& rpc);
// Appends one already encoded Message to an RPC being built (publish = field 2).
void append_encoded_publish(Bytes& rpc, std::span<const std::uint8_t> encoded_message);
// Refuses malformed protobuf, known fields of the wrong wire type or repeated where
// they may appear once, and topics that are not UTF-8. Unknown fields are skipped.
util::Result<Rpc> decode_rpc(std::span<const std::uint8_t> in);
util::Result<Message> decode_message(std::span<const std::uint8_t> in);

// The bytes covered by the author's signature: the prefix, then from, data, seqno, topic.
Bytes signing_bytes(const Message& m);
// The 8-byte big-endian form of a sequence number.
Bytes seqno_bytes(std::uint64_t seqno);
// Signs m as author: fills from, seqno, signature; key stays empty (an Ed25519 peer id
// inlines it).
void sign_message(Message& m, const Keypair& author, std::uint64_t seqno);

// Strict validation of a received message; returns its author.
util::Result<PeerId> validate_signed(const Message& m);

// One id rule for both ends of a connection: the author's peer id bytes then the
// 8-byte sequence number.
Bytes message_id(const Message& m);

}  // namespace kelvo::net::gossipsub
