#pragma once
// The Kademlia DHT wire message (Message, Peer, Record) with a hand-written protobuf
// encoding. Each request and its response travel on one stream, each message behind a
// uvarint length.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/encoding.h"
#include "util/result.h"

namespace kelvo::net::kad {

// A larger message is refused: twenty peers with their addresses fit many times over,
// and so does a PUT_VALUE of the largest record value (65 KiB) with its key.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 72 * 1024;

enum class MessageType : std::uint8_t { PutValue = 0, GetValue = 1, AddProvider = 2, GetProviders = 3, FindNode = 4, Ping = 5 };
enum class ConnectionType : std::uint8_t { NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3 };

struct Record {
  Bytes key;
  Bytes value;
  std::string time_received;
  bool operator==(const Record&) const = default;
};

struct Peer {
  Bytes id;                  // peer id bytes
  std::vector<Bytes> addrs;  // binary multiaddrs
  ConnectionType connection = ConnectionType::NotConnected;
  bool operator==(const Peer&) const = default;
};

struct Message {
  MessageType type = MessageType::PutValue;  // the protobuf default
  std::int32_t cluster_level = 0;
  Bytes key;
  std::optional<Record> record;
  std::vector<Peer> closer_peers;
  std::vector<Peer> provider_peers;
  bool operator==(const Message&) const = default;
};

Bytes encode(const Message& m);
// Refuses malformed protobuf, known fields of the wrong wire type, unknown message or
// connection types and text that is not UTF-8; unknown fields are skipped.
util::Result<Message> decode(std::span<const std::uint8_t> in);

}  // namespace kelvo::net::kad
