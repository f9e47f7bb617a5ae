/*
 * Translates between Message and its protobuf bytes. encode writes known fields by number, nests
 * each Record and Peer as a length-delimited submessage, and leaves out fields that hold their
 * default. decode checks the size limit, then walks the parsed fields, checks each known field's
 * wire type and range, and skips unknown numbers. The record and peer decoders are separate
 * helpers, so a bad nested field fails the whole message.
 */
#include "net/kad_message.h"

#include "util/text.h"

namespace kelvo::net::kad {

namespace {

constexpr std::uint32_t MSG_TYPE = 1;
constexpr std::uint32_t MSG_KEY = 2;
constexpr std::uint32_t MSG_RECORD = 3;
constexpr std::uint32_t MSG_CLOSER = 8;
constexpr std::uint32_t MSG_PROVIDERS = 9;
constexpr std::uint32_t MSG_CLUSTER_LEVEL = 10;
constexpr std::uint32_t REC_KEY = 1;
constexpr std::uint32_t REC_VALUE = 2;
constexpr std::uint32_t REC_TIME = 5;
constexpr std::uint32_t PEER_ID = 1;
constexpr std::uint32_t PEER_ADDRS = 2;
constexpr std::uint32_t PEER_CONNECTION = 3;

// The highest enum values accepted, Ping and CannotConnect; anything above fails decoding.
constexpr std::uint64_t LAST_MESSAGE_TYPE = 5;
constexpr std::uint64_t LAST_CONNECTION_TYPE = 3;

Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Wraps pb::parse so a failure names the part being parsed, e.g. "malformed record".
util::Result<std::vector<pb::Field>> parse(std::span<const std::uint8_t> in, const char* what) {
  auto f = pb::parse(in);
  if (!f) return util::fail(std::string("malformed ") + what);
  return std::move(*f);
}

util::Status want(const pb::Field& f, pb::WireType t, const char* what) {
  if (f.type != t) return util::fail(std::string(what) + " has the wrong wire type");
  return {};
}

Bytes encode_peer(const Peer& p) {
  Bytes out;
  pb::put_bytes_field(out, PEER_ID, p.id);
  for (const auto& a : p.addrs) pb::put_bytes_field(out, PEER_ADDRS, a);
  // NotConnected is the protobuf default, so it is written only by leaving the field out, and
  // decode_peer gives it back through Peer's default.
  if (p.connection != ConnectionType::NotConnected)
    pb::put_varint_field(out, PEER_CONNECTION, static_cast<std::uint64_t>(p.connection));
  return out;
}

util::Result<Peer> decode_peer(std::span<const std::uint8_t> in) {
  auto fields = parse(in, "peer");
  if (!fields) return util::fail(fields.error());
  Peer p;
  // When a field repeats, the last id or connection type wins because each is assigned, while
  // every address is appended.
  for (const auto& f : *fields) {
    switch (f.number) {
      case PEER_ID:
        if (auto ok = want(f, pb::WireType::Len, "peer id"); !ok) return util::fail(ok.error());
        p.id = to_bytes(f.bytes);
        break;
      case PEER_ADDRS:
        if (auto ok = want(f, pb::WireType::Len, "peer address"); !ok) return util::fail(ok.error());
        p.addrs.push_back(to_bytes(f.bytes));
        break;
      case PEER_CONNECTION:
        if (auto ok = want(f, pb::WireType::Varint, "connection type"); !ok) return util::fail(ok.error());
        // Checked before the cast, so a value above 3 never becomes an out-of-range
        // ConnectionType.
        if (f.varint > LAST_CONNECTION_TYPE) return util::fail("unknown connection type");
        p.connection = static_cast<ConnectionType>(f.varint);
        break;
      default:
        break;
    }
  }
  return p;
}

util::Result<Record> decode_record(std::span<const std::uint8_t> in) {
  auto fields = parse(in, "record");
  if (!fields) return util::fail(fields.error());
  Record r;
  for (const auto& f : *fields) {
    switch (f.number) {
      case REC_KEY:
        if (auto ok = want(f, pb::WireType::Len, "record key"); !ok) return util::fail(ok.error());
        r.key = to_bytes(f.bytes);
        break;
      case REC_VALUE:
        if (auto ok = want(f, pb::WireType::Len, "record value"); !ok) return util::fail(ok.error());
        r.value = to_bytes(f.bytes);
        break;
      case REC_TIME: {
        if (auto ok = want(f, pb::WireType::Len, "record time"); !ok) return util::fail(ok.error());
        std::string t(f.bytes.begin(), f.bytes.end());
        // Only the time is checked for UTF-8; key and value stay raw bytes.
        if (!util::is_valid_utf8(t)) return util::fail("record time is not UTF-8");
        r.time_received = std::move(t);
        break;
      }
      default:
        break;
    }
  }
  return r;
}

}  // namespace

Bytes encode(const Message& m) {
  Bytes out;
  // The type is written even when it is PutValue (0), and decode defaults to PutValue when the
  // field is absent, so both forms read back the same.
  pb::put_varint_field(out, MSG_TYPE, static_cast<std::uint64_t>(m.type));
  // An empty key is left out and reads back as an empty key, so the round trip still compares
  // equal.
  if (!m.key.empty()) pb::put_bytes_field(out, MSG_KEY, m.key);
  if (m.record) {
    Bytes r;
    // Key and value are written even when empty; only the time is left out when empty.
    pb::put_bytes_field(r, REC_KEY, m.record->key);
    pb::put_bytes_field(r, REC_VALUE, m.record->value);
    if (!m.record->time_received.empty()) pb::put_bytes_field(r, REC_TIME, as_bytes(m.record->time_received));
    pb::put_bytes_field(out, MSG_RECORD, r);
  }
  for (const auto& p : m.closer_peers) pb::put_bytes_field(out, MSG_CLOSER, encode_peer(p));
  for (const auto& p : m.provider_peers) pb::put_bytes_field(out, MSG_PROVIDERS, encode_peer(p));
  // The cast keeps the two's-complement bit pattern, e.g. -1 is written as 4294967295, and decode
  // casts it back to -1.
  if (m.cluster_level != 0)
    pb::put_varint_field(out, MSG_CLUSTER_LEVEL, static_cast<std::uint32_t>(m.cluster_level));
  return out;
}

util::Result<Message> decode(std::span<const std::uint8_t> in) {
  // Checked before parsing, so oversized input costs no parse; nested records and peers are
  // bounded by this outer size.
  if (in.size() > MAX_MESSAGE_BYTES) return util::fail("dht message over the size limit");
  auto fields = parse(in, "dht message");
  if (!fields) return util::fail(fields.error());
  Message m;
  for (const auto& f : *fields) {
    switch (f.number) {
      case MSG_TYPE:
        if (auto ok = want(f, pb::WireType::Varint, "message type"); !ok) return util::fail(ok.error());
        if (f.varint > LAST_MESSAGE_TYPE) return util::fail("unknown dht message type");
        m.type = static_cast<MessageType>(f.varint);
        break;
      case MSG_KEY:
        if (auto ok = want(f, pb::WireType::Len, "key"); !ok) return util::fail(ok.error());
        m.key = to_bytes(f.bytes);
        break;
      case MSG_RECORD: {
        if (auto ok = want(f, pb::WireType::Len, "record"); !ok) return util::fail(ok.error());
        auto r = decode_record(f.bytes);
        if (!r) return util::fail(r.error());
        m.record = std::move(*r);
        break;
      }
      case MSG_CLOSER:
      case MSG_PROVIDERS: {
        if (auto ok = want(f, pb::WireType::Len, "peer"); !ok) return util::fail(ok.error());
        auto p = decode_peer(f.bytes);
        if (!p) return util::fail(p.error());
        (f.number == MSG_CLOSER ? m.closer_peers : m.provider_peers).push_back(std::move(*p));
        break;
      }
      case MSG_CLUSTER_LEVEL:
        if (auto ok = want(f, pb::WireType::Varint, "cluster level"); !ok) return util::fail(ok.error());
        // Only the low 32 bits of the varint are kept, so a 32-bit pattern and a sign-extended
        // 64-bit one both decode to the same negative level.
        m.cluster_level = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.varint));
        break;
      default:
        break;
    }
  }
  return m;
}

}  // namespace kelvo::net::kad
