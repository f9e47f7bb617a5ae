/*
 * Encodes and decodes the circuit relay v2 hop, stop and voucher messages field by field, using
 * pb's field writers and parser. Hop and stop share one decoder, decode_common, which takes the
 * field numbers of limit, status and reservation and calls the peer, limit and reservation
 * decoders for nested fields. Vouchers are sealed into and opened from signed envelopes; opening
 * checks the signer, the payload type, the relay and the peer.
 */
#include "net/relay_message.h"

#include "net/envelope.h"

namespace kelvo::net::relay {

namespace {
// Protobuf field numbers. Hop and stop put limit and status at different numbers, and only hop has
// a reservation.
constexpr std::uint32_t F_TYPE = 1, F_PEER = 2;
constexpr std::uint32_t HOP_RESERVATION = 3, HOP_LIMIT = 4, HOP_STATUS = 5;
constexpr std::uint32_t STOP_LIMIT = 3, STOP_STATUS = 4;
constexpr std::uint32_t PEER_ID = 1, PEER_ADDRS = 2;
constexpr std::uint32_t RES_EXPIRE = 1, RES_ADDRS = 2, RES_VOUCHER = 3;
constexpr std::uint32_t LIMIT_DURATION = 1, LIMIT_DATA = 2;
constexpr std::uint32_t V_RELAY = 1, V_PEER = 2, V_EXPIRATION = 3;

// Refuses a known field that carries the wrong wire type, such as Len where Varint is expected.
util::Status want(const pb::Field& f, pb::WireType t) {
  if (f.type != t) return util::fail("relay message field has the wrong wire type");
  return {};
}

Bytes encode_peer(const Peer& p) {
  Bytes out;
  pb::put_bytes_field(out, PEER_ID, p.id);
  for (const auto& a : p.addrs) pb::put_bytes_field(out, PEER_ADDRS, a);
  return out;
}

Bytes encode_limit(const Limit& l) {
  Bytes out;
  // Absent limits are left out rather than written as zero.
  if (l.duration) pb::put_varint_field(out, LIMIT_DURATION, *l.duration);
  if (l.data) pb::put_varint_field(out, LIMIT_DATA, *l.data);
  return out;
}

util::Result<Peer> decode_peer(std::span<const std::uint8_t> in) {
  auto fields = pb::parse(in);
  if (!fields) return util::fail("malformed relay peer");
  Peer p;
  bool has_id = false;
  for (const auto& f : *fields) {
    // Unknown fields are skipped. A repeated id keeps the last one, and addresses accumulate in
    // order.
    if (f.number != PEER_ID && f.number != PEER_ADDRS) continue;
    if (auto ok = want(f, pb::WireType::Len); !ok) return util::fail(ok.error());
    Bytes b(f.bytes.begin(), f.bytes.end());
    if (f.number == PEER_ID) {
      p.id = std::move(b);
      has_id = true;
    } else {
      p.addrs.push_back(std::move(b));
    }
  }
  // A peer must carry the id field; addresses may be absent.
  if (!has_id) return util::fail("relay peer without an id");
  return p;
}

util::Result<Limit> decode_limit(std::span<const std::uint8_t> in) {
  auto fields = pb::parse(in);
  if (!fields) return util::fail("malformed relay limit");
  Limit l;
  for (const auto& f : *fields) {
    if (f.number != LIMIT_DURATION && f.number != LIMIT_DATA) continue;
    if (auto ok = want(f, pb::WireType::Varint); !ok) return util::fail(ok.error());
    if (f.number == LIMIT_DURATION) {
      // duration is 32 bits in Limit, so a larger varint is refused rather than truncated.
      if (f.varint > 0xffffffffu) return util::fail("relay limit duration out of range");
      l.duration = static_cast<std::uint32_t>(f.varint);
    } else {
      l.data = f.varint;
    }
  }
  return l;
}

util::Result<Reservation> decode_reservation(std::span<const std::uint8_t> in) {
  auto fields = pb::parse(in);
  if (!fields) return util::fail("malformed relay reservation");
  Reservation r;
  for (const auto& f : *fields) {
    // Other field numbers are skipped; a repeated voucher or expiry keeps the last.
    if (f.number == RES_EXPIRE) {
      if (auto ok = want(f, pb::WireType::Varint); !ok) return util::fail(ok.error());
      r.expire = f.varint;
    } else if (f.number == RES_ADDRS || f.number == RES_VOUCHER) {
      if (auto ok = want(f, pb::WireType::Len); !ok) return util::fail(ok.error());
      Bytes b(f.bytes.begin(), f.bytes.end());
      if (f.number == RES_ADDRS) r.addrs.push_back(std::move(b));
      else r.voucher = std::move(b);
    }
  }
  return r;
}

// The fields both messages share: type, peer, and (at their own numbers) limit and status.
template <class M>
util::Result<M> decode_common(std::span<const std::uint8_t> in, std::uint32_t limit_no, std::uint32_t status_no,
                              std::uint32_t reservation_no) {
  // The size cap applies to the outer message; nested messages lie inside it.
  if (in.size() > MAX_MESSAGE_BYTES) return util::fail("relay message over the size limit");
  auto fields = pb::parse(in);
  if (!fields) return util::fail("malformed relay message");
  M m;
  bool has_type = false;
  for (const auto& f : *fields) {
    if (f.number == F_TYPE) {
      if (auto ok = want(f, pb::WireType::Varint); !ok) return util::fail(ok.error());
      m.type = f.varint;
      has_type = true;
    } else if (f.number == F_PEER) {
      if (auto ok = want(f, pb::WireType::Len); !ok) return util::fail(ok.error());
      auto p = decode_peer(f.bytes);
      if (!p) return util::fail(p.error());
      m.peer = std::move(*p);
    } else if (f.number == limit_no) {
      if (auto ok = want(f, pb::WireType::Len); !ok) return util::fail(ok.error());
      auto l = decode_limit(f.bytes);
      if (!l) return util::fail(l.error());
      m.limit = *l;
    } else if (f.number == status_no) {
      if (auto ok = want(f, pb::WireType::Varint); !ok) return util::fail(ok.error());
      m.status = f.varint;
    } else if (f.number == reservation_no) {
      // Stop passes 0 and StopMessage has no reservation member, so this branch compiles away for
      // it and the field is ignored.
      if constexpr (requires { m.reservation; }) {
        if (auto ok = want(f, pb::WireType::Len); !ok) return util::fail(ok.error());
        auto r = decode_reservation(f.bytes);
        if (!r) return util::fail(r.error());
        m.reservation = std::move(*r);
      }
    }
  }
  // type defaults to 0, which is Reserve or Connect, so a missing type has to fail explicitly
  // rather than read as one of those.
  if (!has_type) return util::fail("relay message without a type");
  return m;
}
}  // namespace

std::string to_string(Status s) {
  switch (s) {
    case Status::Ok: return "OK";
    case Status::ReservationRefused: return "RESERVATION_REFUSED";
    case Status::ResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::PermissionDenied: return "PERMISSION_DENIED";
    case Status::ConnectionFailed: return "CONNECTION_FAILED";
    case Status::NoReservation: return "NO_RESERVATION";
    case Status::MalformedMessage: return "MALFORMED_MESSAGE";
    case Status::UnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  // A code outside the enum falls through the switch and is written as its number, e.g. 300 gives
  // "300".
  return std::to_string(static_cast<std::uint64_t>(s));
}

Bytes encode(const HopMessage& m) {
  Bytes out;
  // The type is always written, even when 0.
  pb::put_varint_field(out, F_TYPE, m.type);
  if (m.peer) pb::put_bytes_field(out, F_PEER, encode_peer(*m.peer));
  if (m.reservation) {
    Bytes r;
    if (m.reservation->expire) pb::put_varint_field(r, RES_EXPIRE, *m.reservation->expire);
    for (const auto& a : m.reservation->addrs) pb::put_bytes_field(r, RES_ADDRS, a);
    if (m.reservation->voucher) pb::put_bytes_field(r, RES_VOUCHER, *m.reservation->voucher);
    // The reservation is written as a nested message even when all of its fields are empty.
    pb::put_bytes_field(out, HOP_RESERVATION, r);
  }
  if (m.limit) pb::put_bytes_field(out, HOP_LIMIT, encode_limit(*m.limit));
  if (m.status) pb::put_varint_field(out, HOP_STATUS, *m.status);
  return out;
}

Bytes encode(const StopMessage& m) {
  Bytes out;
  pb::put_varint_field(out, F_TYPE, m.type);
  if (m.peer) pb::put_bytes_field(out, F_PEER, encode_peer(*m.peer));
  if (m.limit) pb::put_bytes_field(out, STOP_LIMIT, encode_limit(*m.limit));
  if (m.status) pb::put_varint_field(out, STOP_STATUS, *m.status);
  return out;
}

util::Result<HopMessage> decode_hop(std::span<const std::uint8_t> in) {
  return decode_common<HopMessage>(in, HOP_LIMIT, HOP_STATUS, HOP_RESERVATION);
}

util::Result<StopMessage> decode_stop(std::span<const std::uint8_t> in) {
  return decode_common<StopMessage>(in, STOP_LIMIT, STOP_STATUS, 0);
}

Bytes encode(const Voucher& v) {
  Bytes out;  // canonical: fields in number order
  // All three fields are always written, since decode_voucher refuses a voucher missing any of
  // them.
  pb::put_bytes_field(out, V_RELAY, v.relay.bytes());
  pb::put_bytes_field(out, V_PEER, v.peer.bytes());
  pb::put_varint_field(out, V_EXPIRATION, v.expiration);
  return out;
}

util::Result<Voucher> decode_voucher(std::span<const std::uint8_t> in) {
  auto fields = pb::parse(in);
  if (!fields) return util::fail("malformed voucher");
  std::optional<PeerId> relay, peer;
  std::optional<std::uint64_t> expiration;
  for (const auto& f : *fields) {
    if (f.number == V_RELAY || f.number == V_PEER) {
      if (auto ok = want(f, pb::WireType::Len); !ok) return util::fail(ok.error());
      auto id = PeerId::from_bytes(f.bytes);
      if (!id) return util::fail("voucher peer id is not valid");
      (f.number == V_RELAY ? relay : peer) = *id;
    } else if (f.number == V_EXPIRATION) {
      if (auto ok = want(f, pb::WireType::Varint); !ok) return util::fail(ok.error());
      expiration = f.varint;
    }
  }
  // Every field must be present; a repeated one keeps its last value.
  if (!relay || !peer || !expiration) return util::fail("voucher lacks a field");
  return Voucher{*relay, *peer, *expiration};
}

Bytes seal_voucher(const Keypair& relay_key, const Voucher& v) {
  // open_voucher checks the same domain and payload type.
  return seal_envelope(relay_key, VOUCHER_DOMAIN, VOUCHER_PAYLOAD_TYPE, encode(v));
}

util::Result<Voucher> open_voucher(std::span<const std::uint8_t> envelope, const PeerId& relay, const PeerId& peer) {
  auto env = open_envelope(envelope, VOUCHER_DOMAIN);
  if (!env) return util::fail(env.error());
  // The signer is checked by deriving a peer id from the envelope's public key and comparing it
  // with the expected relay.
  if (PeerId::from_public_key(env->public_key) != relay) return util::fail("voucher is not signed by the relay");
  if (!std::equal(env->payload_type.begin(), env->payload_type.end(), VOUCHER_PAYLOAD_TYPE.begin(),
                  VOUCHER_PAYLOAD_TYPE.end()))
    return util::fail("envelope does not hold a voucher");
  auto v = decode_voucher(env->payload);
  if (!v) return util::fail(v.error());
  // The payload's own relay and peer are checked too, so a voucher the relay issued to another
  // peer is refused; the expiry is left to the caller.
  if (v->relay != relay) return util::fail("voucher names another relay");
  if (v->peer != peer) return util::fail("voucher names another peer");
  return v;
}

}  // namespace kelvo::net::relay
