#pragma once
// Circuit relay v2 messages: the hop protocol (reservations and connection requests to
// a relay), the stop protocol (the relay handing a circuit to its target) and the
// reservation voucher a relay signs, with hand-written protobuf encodings.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/encoding.h"
#include "net/keys.h"
#include "net/peer_id.h"
#include "util/result.h"

namespace kelvo::net::relay {

inline constexpr std::string_view HOP_PROTOCOL_ID = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view STOP_PROTOCOL_ID = "/libp2p/circuit/relay/0.2.0/stop";
// A longer message is refused: the largest is a reservation with a few addresses.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 4096;
// The voucher's envelope domain and payload type (the multicodec libp2p-relay-rsvp).
inline constexpr std::string_view VOUCHER_DOMAIN = "libp2p-relay-rsvp";
inline constexpr std::array<std::uint8_t, 2> VOUCHER_PAYLOAD_TYPE = {0x03, 0x02};

enum class HopType : std::uint64_t { Reserve = 0, Connect = 1, Status = 2 };
enum class StopType : std::uint64_t { Connect = 0, Status = 1 };
enum class Status : std::uint64_t {
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};
std::string to_string(Status s);  // "OK", "RESERVATION_REFUSED", …, or the number

struct Peer {
  Bytes id;
  std::vector<Bytes> addrs;
};
struct Reservation {
  std::optional<std::uint64_t> expire;  // unix seconds
  std::vector<Bytes> addrs;
  std::optional<Bytes> voucher;
};
struct Limit {
  std::optional<std::uint32_t> duration;  // seconds, 0 for none
  std::optional<std::uint64_t> data;      // bytes, 0 for none
};
struct HopMessage {
  std::uint64_t type = 0;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<std::uint64_t> status;
};
struct StopMessage {
  std::uint64_t type = 0;
  std::optional<Peer> peer;
  std::optional<Limit> limit;
  std::optional<std::uint64_t> status;
};

Bytes encode(const HopMessage& m);
Bytes encode(const StopMessage& m);
// Both refuse malformed protobuf, a missing type, known fields of the wrong wire type
// and a peer without its id; unknown fields are skipped.
util::Result<HopMessage> decode_hop(std::span<const std::uint8_t> in);
util::Result<StopMessage> decode_stop(std::span<const std::uint8_t> in);

struct Voucher {
  PeerId relay;
  PeerId peer;
  std::uint64_t expiration = 0;  // unix seconds
};
// The voucher sealed in a signed envelope by the relay's key.
Bytes seal_voucher(const Keypair& relay_key, const Voucher& v);
// Opens the envelope and checks that the relay signed it: the signer's key is the
// relay's, the payload type is a voucher's, and relay and peer are the expected ones.
util::Result<Voucher> open_voucher(std::span<const std::uint8_t> envelope, const PeerId& relay, const PeerId& peer);
Bytes encode(const Voucher& v);
util::Result<Voucher> decode_voucher(std::span<const std::uint8_t> in);

}  // namespace kelvo::net::relay
