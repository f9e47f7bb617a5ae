/*
 * Encodes and decodes the identify message as protobuf length-delimited fields, and turns a
 * received message into the info kept about a peer. decode parses the raw fields, skips numbers it
 * does not know, and checks wire types, that singular fields appear once and that text is UTF-8.
 * accept then checks the key against the authenticated peer and merges the message over any
 * earlier info, so a push only changes what it carries. make_message builds our own message, which
 * encode turns into bytes.
 */
#include "net/identify.h"

#include "util/text.h"

namespace kelvo::net::identify {

namespace {

// Field numbers on the wire; 7 has no constant and decode skips it like any unknown number.
constexpr std::uint32_t PUBLIC_KEY = 1;
constexpr std::uint32_t LISTEN_ADDRS = 2;
constexpr std::uint32_t PROTOCOLS = 3;
constexpr std::uint32_t OBSERVED_ADDR = 4;
constexpr std::uint32_t PROTOCOL_VERSION = 5;
constexpr std::uint32_t AGENT_VERSION = 6;
constexpr std::uint32_t SIGNED_PEER_RECORD = 8;

// Copies the field's bytes into a string and refuses them unless they are valid UTF-8; what names
// the field in the error.
util::Result<std::string> text_of(const pb::Field& f, const char* what) {
  std::string s(f.bytes.begin(), f.bytes.end());
  if (!util::is_valid_utf8(s)) return util::fail(std::string(what) + " is not UTF-8");
  return s;
}

// Fills slot only while it is empty, so a repeated singular field is an error rather than
// last-one-wins.
template <class T>
util::Status set_once(std::optional<T>& slot, T value, const char* what) {
  if (slot) return util::fail(std::string(what) + " appears twice");
  slot = std::move(value);
  return {};
}

}  // namespace

// Fields go out in ascending number order; absent optionals are left out, and each list entry
// becomes its own field with the same number, so an empty list writes nothing.
Bytes encode(const Message& m) {
  Bytes out;
  if (m.public_key) pb::put_bytes_field(out, PUBLIC_KEY, *m.public_key);
  for (const auto& a : m.listen_addrs) pb::put_bytes_field(out, LISTEN_ADDRS, a);
  for (const auto& p : m.protocols) pb::put_bytes_field(out, PROTOCOLS, as_bytes(p));
  if (m.observed_addr) pb::put_bytes_field(out, OBSERVED_ADDR, *m.observed_addr);
  if (m.protocol_version) pb::put_bytes_field(out, PROTOCOL_VERSION, as_bytes(*m.protocol_version));
  if (m.agent_version) pb::put_bytes_field(out, AGENT_VERSION, as_bytes(*m.agent_version));
  if (m.signed_peer_record) pb::put_bytes_field(out, SIGNED_PEER_RECORD, *m.signed_peer_record);
  return out;
}

util::Result<Message> decode(std::span<const std::uint8_t> in) {
  // The size is checked before parsing, so an oversized input is never parsed.
  if (in.size() > MAX_MESSAGE_BYTES) return util::fail("identify message over the size limit");
  auto fields = pb::parse(in);
  if (!fields) return util::fail("malformed identify message");
  Message m;
  for (const auto& f : *fields) {
    // Unknown numbers are skipped before the wire-type check, so an unknown field of any type is
    // accepted.
    if (f.number < PUBLIC_KEY || f.number > SIGNED_PEER_RECORD || f.number == 7) continue;
    if (f.type != pb::WireType::Len) return util::fail("identify field has the wrong wire type");
    Bytes bytes(f.bytes.begin(), f.bytes.end());
    // A default Status counts as success, the same as set_once's {} return, so the list cases pass
    // the check after the switch.
    util::Status ok;
    switch (f.number) {
      case PUBLIC_KEY:
        ok = set_once(m.public_key, std::move(bytes), "public key");
        break;
      case LISTEN_ADDRS:
        m.listen_addrs.push_back(std::move(bytes));
        break;
      // One protocol entry that is not UTF-8 refuses the whole message, not just that entry.
      case PROTOCOLS: {
        auto t = text_of(f, "protocol");
        if (!t) return util::fail(t.error());
        m.protocols.push_back(std::move(*t));
        break;
      }
      case OBSERVED_ADDR:
        ok = set_once(m.observed_addr, std::move(bytes), "observed address");
        break;
      case PROTOCOL_VERSION: {
        auto t = text_of(f, "protocol version");
        if (!t) return util::fail(t.error());
        ok = set_once(m.protocol_version, std::move(*t), "protocol version");
        break;
      }
      case AGENT_VERSION: {
        auto t = text_of(f, "agent version");
        if (!t) return util::fail(t.error());
        ok = set_once(m.agent_version, std::move(*t), "agent version");
        break;
      }
      case SIGNED_PEER_RECORD:
        ok = set_once(m.signed_peer_record, std::move(bytes), "signed peer record");
        break;
    }
    if (!ok) return util::fail(ok.error());
  }
  return m;
}

util::Result<Info> accept(const Message& m, const PeerId& authenticated, const Info* previous) {
  Info info;
  // Starting from a copy of previous is what lets a push leave fields out.
  if (previous) info = *previous;
  if (m.public_key) {
    auto key = PublicKey::from_protobuf(*m.public_key);
    if (!key) return util::fail("identify public key is not an Ed25519 key");
    if (PeerId::from_public_key(*key) != authenticated)
      return util::fail("identify public key does not belong to " + authenticated.to_base58());
    info.public_key = *key;
  } else if (!previous) {
    return util::fail("identify message carries no public key");
  }
  if (m.protocol_version) info.protocol_version = *m.protocol_version;
  if (m.agent_version) info.agent_version = *m.agent_version;
  // A push that lists addresses or protocols replaces the earlier lists whole.
  if (!m.listen_addrs.empty() || !previous) {
    info.listen_addrs.clear();
    for (const auto& a : m.listen_addrs) {
      // The cap counts only addresses that parsed, since bad ones are skipped without using a
      // slot: 100 valid entries keep the first 64.
      if (info.listen_addrs.size() == MAX_LISTEN_ADDRS) break;
      if (auto ma = Multiaddr::from_bytes(a)) info.listen_addrs.push_back(std::move(*ma));
    }
  }
  if (!m.protocols.empty() || !previous) {
    // 200 protocols keep the first 128; 50 keep all 50.
    info.protocols.assign(m.protocols.begin(), m.protocols.begin() + std::min(m.protocols.size(), MAX_PROTOCOLS));
  }
  if (m.observed_addr) {
    auto ma = Multiaddr::from_bytes(*m.observed_addr);
    // An observed address that does not parse clears the earlier one instead of keeping it.
    info.observed_addr = ma ? std::optional<Multiaddr>(std::move(*ma)) : std::nullopt;
  }
  return info;
}

// No signed peer record is set; addresses and the key are turned into their binary forms for
// encode.
Message make_message(const Keypair& key, std::string_view protocol_version, std::string_view agent_version,
                     const std::vector<Multiaddr>& listen_addrs, const std::vector<std::string>& protocols,
                     const std::optional<Multiaddr>& observed) {
  Message m;
  m.protocol_version = std::string(protocol_version);
  m.agent_version = std::string(agent_version);
  m.public_key = key.public_key().to_protobuf();
  for (const auto& a : listen_addrs) m.listen_addrs.push_back(a.bytes());
  m.protocols = protocols;
  if (observed) m.observed_addr = observed->bytes();
  return m;
}

}  // namespace kelvo::net::identify
