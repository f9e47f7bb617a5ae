/*
 * Encodes and decodes gossipsub RPCs as protobuf, builds and checks message signatures, and forms
 * message ids. Decoding parses each nested message with pb::parse and refuses known fields that
 * have the wrong wire type or repeat where they must appear once; unknown field numbers are passed
 * over. decode_message also rebuilds the author-signed fields in received order into signed_part
 * and keeps the input in raw. signing_bytes prefers signed_part, so a received message is verified
 * over its fields as received, while a locally built one is signed over a fresh encoding.
 * sign_message and validate_signed both go through signing_bytes.
 */
#include "net/gossipsub_message.h"

#include <cstring>

#include <sodium.h>

#include "util/text.h"

namespace kelvo::net::gossipsub {

namespace {

// RPC
constexpr std::uint32_t RPC_SUBSCRIPTIONS = 1;
constexpr std::uint32_t RPC_PUBLISH = 2;
constexpr std::uint32_t RPC_CONTROL = 3;
// SubOpts
constexpr std::uint32_t SUB_SUBSCRIBE = 1;
constexpr std::uint32_t SUB_TOPIC = 2;
// Message
constexpr std::uint32_t MSG_FROM = 1;
constexpr std::uint32_t MSG_DATA = 2;
constexpr std::uint32_t MSG_SEQNO = 3;
constexpr std::uint32_t MSG_TOPIC = 4;
constexpr std::uint32_t MSG_SIGNATURE = 5;
constexpr std::uint32_t MSG_KEY = 6;
// ControlMessage
constexpr std::uint32_t CTL_IHAVE = 1;
constexpr std::uint32_t CTL_IWANT = 2;
constexpr std::uint32_t CTL_GRAFT = 3;
constexpr std::uint32_t CTL_PRUNE = 4;
constexpr std::uint32_t CTL_IDONTWANT = 5;
// ControlIHave / ControlGraft / ControlPrune
constexpr std::uint32_t TOPIC_ID = 1;
constexpr std::uint32_t IHAVE_IDS = 2;
// IWANT and IDONTWANT both carry their ids in field 1, while IHAVE carries them in field 2 beside
// its topic in field 1.
constexpr std::uint32_t IWANT_IDS = 1;
constexpr std::uint32_t PRUNE_PEERS = 2;
constexpr std::uint32_t PRUNE_BACKOFF = 3;
// PeerInfo
constexpr std::uint32_t PEER_ID = 1;
constexpr std::uint32_t PEER_RECORD = 2;

using Fields = std::vector<pb::Field>;

// Turns a pb::parse failure into an error naming what was being parsed, such as "malformed prune".
util::Result<Fields> parse(std::span<const std::uint8_t> in, std::string_view what) {
  auto fields = pb::parse(in);
  if (!fields) return util::fail("malformed " + std::string(what));
  return std::move(*fields);
}

bool is_len(const pb::Field& f) { return f.type == pb::WireType::Len; }

util::Status want_len(const pb::Field& f, std::string_view what) {
  if (!is_len(f)) return util::fail(std::string(what) + " has the wrong wire type");
  return {};
}

Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Only length-delimited fields can be text, and their bytes must be valid UTF-8; the string copies
// the field bytes before the check.
util::Result<std::string> to_text(const pb::Field& f, std::string_view what) {
  if (!is_len(f)) return util::fail(std::string(what) + " has the wrong wire type");
  std::string s(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
  if (!util::is_valid_utf8(s)) return util::fail(std::string(what) + " is not UTF-8");
  return s;
}

// Sets an optional field that may appear once.
template <class T>
util::Status set_once(std::optional<T>& slot, T value, std::string_view what) {
  // A second occurrence is an error rather than an overwrite, which is how decoding refuses
  // repeated single fields.
  if (slot) return util::fail(std::string(what) + " appears twice");
  slot = std::move(value);
  return {};
}

void put_text(Bytes& out, std::uint32_t number, std::string_view s) { pb::put_bytes_field(out, number, as_bytes(s)); }

void put_message(Bytes& out, std::uint32_t number, const Bytes& body) { pb::put_bytes_field(out, number, body); }

// Each entry becomes one nested length-delimited field. All IHAVE entries come first, then IWANT,
// GRAFT, PRUNE and IDONTWANT, and an empty control message encodes to no bytes.
Bytes encode_control(const ControlMessage& c) {
  Bytes out;
  for (const auto& ih : c.ihave) {
    Bytes b;
    put_text(b, TOPIC_ID, ih.topic);
    for (const auto& id : ih.message_ids) pb::put_bytes_field(b, IHAVE_IDS, id);
    put_message(out, CTL_IHAVE, b);
  }
  for (const auto& iw : c.iwant) {
    Bytes b;
    for (const auto& id : iw.message_ids) pb::put_bytes_field(b, IWANT_IDS, id);
    put_message(out, CTL_IWANT, b);
  }
  for (const auto& g : c.graft) {
    Bytes b;
    put_text(b, TOPIC_ID, g.topic);
    put_message(out, CTL_GRAFT, b);
  }
  for (const auto& p : c.prune) {
    Bytes b;
    put_text(b, TOPIC_ID, p.topic);
    for (const auto& peer : p.peers) {
      Bytes pi;
      pb::put_bytes_field(pi, PEER_ID, peer.peer_id);
      // An empty record is left out, so the decoder sees no record field and leaves
      // signed_peer_record empty.
      if (!peer.signed_peer_record.empty()) pb::put_bytes_field(pi, PEER_RECORD, peer.signed_peer_record);
      put_message(b, PRUNE_PEERS, pi);
    }
    // The backoff is written only when present, which lets decode_prune tell an absent backoff
    // from zero.
    if (p.backoff_seconds) pb::put_varint_field(b, PRUNE_BACKOFF, *p.backoff_seconds);
    put_message(out, CTL_PRUNE, b);
  }
  for (const auto& d : c.idontwant) {
    Bytes b;
    for (const auto& id : d.message_ids) pb::put_bytes_field(b, IWANT_IDS, id);
    put_message(out, CTL_IDONTWANT, b);
  }
  return out;
}

// Collects every field with the given number as an id, in order. Other numbers are ignored, and an
// id that is not length-delimited is an error.
util::Result<std::vector<Bytes>> decode_ids(std::span<const std::uint8_t> in, std::uint32_t number, std::string_view what) {
  auto fields = parse(in, what);
  if (!fields) return util::fail(fields.error());
  std::vector<Bytes> ids;
  for (const auto& f : *fields) {
    if (f.number != number) continue;
    if (auto ok = want_len(f, "message id"); !ok) return util::fail(ok.error());
    ids.push_back(to_bytes(f.bytes));
  }
  return ids;
}

// Reads a topic that may appear once and, when ids is given, also the IHAVE id fields. A missing
// topic comes back as an empty string rather than an error.
util::Result<std::string> decode_topic_only(std::span<const std::uint8_t> in, std::string_view what,
                                            std::vector<Bytes>* ids) {
  auto fields = parse(in, what);
  if (!fields) return util::fail(fields.error());
  std::optional<std::string> topic;
  for (const auto& f : *fields) {
    if (f.number == TOPIC_ID) {
      auto t = to_text(f, "topic");
      if (!t) return util::fail(t.error());
      if (auto ok = set_once(topic, std::move(*t), "topic"); !ok) return util::fail(ok.error());
    } else if (ids && f.number == IHAVE_IDS) {
      if (auto ok = want_len(f, "message id"); !ok) return util::fail(ok.error());
      ids->push_back(to_bytes(f.bytes));
    }
  }
  return topic.value_or(std::string());
}

util::Result<ControlPrune> decode_prune(std::span<const std::uint8_t> in) {
  auto fields = parse(in, "prune");
  if (!fields) return util::fail(fields.error());
  ControlPrune p;
  std::optional<std::string> topic;
  for (const auto& f : *fields) {
    if (f.number == TOPIC_ID) {
      auto t = to_text(f, "topic");
      if (!t) return util::fail(t.error());
      if (auto ok = set_once(topic, std::move(*t), "topic"); !ok) return util::fail(ok.error());
    } else if (f.number == PRUNE_PEERS) {
      if (auto ok = want_len(f, "prune peer"); !ok) return util::fail(ok.error());
      auto pf = parse(f.bytes, "prune peer");
      if (!pf) return util::fail(pf.error());
      PeerInfo info;
      // Within one peer entry, a repeated peer id or record replaces the earlier one, unlike topic
      // and backoff, which go through set_once.
      for (const auto& g : *pf) {
        if (g.number == PEER_ID) {
          if (auto ok = want_len(g, "peer id"); !ok) return util::fail(ok.error());
          info.peer_id = to_bytes(g.bytes);
        } else if (g.number == PEER_RECORD) {
          if (auto ok = want_len(g, "peer record"); !ok) return util::fail(ok.error());
          info.signed_peer_record = to_bytes(g.bytes);
        }
      }
      p.peers.push_back(std::move(info));
    } else if (f.number == PRUNE_BACKOFF) {
      if (f.type != pb::WireType::Varint) return util::fail("backoff has the wrong wire type");
      if (auto ok = set_once(p.backoff_seconds, f.varint, "backoff"); !ok) return util::fail(ok.error());
    }
  }
  p.topic = topic.value_or(std::string());
  return p;
}

util::Result<ControlMessage> decode_control(std::span<const std::uint8_t> in) {
  auto fields = parse(in, "control message");
  if (!fields) return util::fail(fields.error());
  ControlMessage c;
  for (const auto& f : *fields) {
    // Numbers outside IHAVE..IDONTWANT are skipped before any wire-type check, so unknown fields
    // of any type pass.
    if (f.number < CTL_IHAVE || f.number > CTL_IDONTWANT) continue;
    if (auto ok = want_len(f, "control entry"); !ok) return util::fail(ok.error());
    switch (f.number) {
      case CTL_IHAVE: {
        ControlIHave ih;
        auto t = decode_topic_only(f.bytes, "ihave", &ih.message_ids);
        if (!t) return util::fail(t.error());
        ih.topic = std::move(*t);
        c.ihave.push_back(std::move(ih));
        break;
      }
      case CTL_IWANT: {
        auto ids = decode_ids(f.bytes, IWANT_IDS, "iwant");
        if (!ids) return util::fail(ids.error());
        c.iwant.push_back({std::move(*ids)});
        break;
      }
      case CTL_GRAFT: {
        auto t = decode_topic_only(f.bytes, "graft", nullptr);
        if (!t) return util::fail(t.error());
        c.graft.push_back({std::move(*t)});
        break;
      }
      case CTL_PRUNE: {
        auto p = decode_prune(f.bytes);
        if (!p) return util::fail(p.error());
        c.prune.push_back(std::move(*p));
        break;
      }
      case CTL_IDONTWANT: {
        auto ids = decode_ids(f.bytes, IWANT_IDS, "idontwant");
        if (!ids) return util::fail(ids.error());
        c.idontwant.push_back({std::move(*ids)});
        break;
      }
    }
  }
  return c;
}

// Re-encodes a parsed field. The tag is the field number shifted left three bits and ORed with the
// wire type, so for topic field 4 it is 32 ORed with the type. A varint value follows for Varint,
// a length and the bytes for Len, and other types append their stored bytes as they are.
void append_field_raw(Bytes& out, const pb::Field& f) {
  append_uvarint(out, (static_cast<std::uint64_t>(f.number) << 3) | static_cast<std::uint64_t>(f.type));
  switch (f.type) {
    case pb::WireType::Varint:
      append_uvarint(out, f.varint);
      break;
    case pb::WireType::Len:
      append_uvarint(out, f.bytes.size());
      [[fallthrough]];
    default:
      out.insert(out.end(), f.bytes.begin(), f.bytes.end());
  }
}

}  // namespace

// Fields go out as from, data, seqno, topic, signature, key, the order signing_bytes uses when it
// encodes afresh. data is written even when empty, and the reserve leaves 128 bytes for the other
// fields.
Bytes encode_message(const Message& m) {
  Bytes out;
  out.reserve(m.data.size() + 128);
  if (m.from) pb::put_bytes_field(out, MSG_FROM, *m.from);
  pb::put_bytes_field(out, MSG_DATA, m.data);
  if (m.seqno) pb::put_bytes_field(out, MSG_SEQNO, *m.seqno);
  put_text(out, MSG_TOPIC, m.topic);
  if (m.signature) pb::put_bytes_field(out, MSG_SIGNATURE, *m.signature);
  if (m.key) pb::put_bytes_field(out, MSG_KEY, *m.key);
  return out;
}

void append_encoded_publish(Bytes& rpc, std::span<const std::uint8_t> encoded_message) {
  pb::put_bytes_field(rpc, RPC_PUBLISH, encoded_message);
}

Bytes encode_rpc(const Rpc& rpc) {
  Bytes out;
  for (const auto& s : rpc.subscriptions) {
    Bytes b;
    // The flag is always written, as 0 or 1.
    pb::put_varint_field(b, SUB_SUBSCRIBE, s.subscribe ? 1 : 0);
    put_text(b, SUB_TOPIC, s.topic);
    put_message(out, RPC_SUBSCRIPTIONS, b);
  }
  for (const auto& m : rpc.publish) append_encoded_publish(out, encode_message(m));
  // A control message that is absent or has no entries adds no field.
  if (rpc.control && !rpc.control->empty()) put_message(out, RPC_CONTROL, encode_control(*rpc.control));
  return out;
}

util::Result<Message> decode_message(std::span<const std::uint8_t> in) {
  auto fields = parse(in, "message");
  if (!fields) return util::fail(fields.error());
  Message m;
  std::optional<Bytes> data;
  std::optional<std::string> topic;
  for (const auto& f : *fields) {
    if (f.number < MSG_FROM || f.number > MSG_KEY) continue;
    // Every known field here is length-delimited, so one check covers them all; unknown numbers
    // were skipped above.
    if (auto ok = want_len(f, "message field"); !ok) return util::fail(ok.error());
    switch (f.number) {
      case MSG_FROM:
        if (auto ok = set_once(m.from, to_bytes(f.bytes), "from"); !ok) return util::fail(ok.error());
        break;
      case MSG_DATA:
        if (auto ok = set_once(data, to_bytes(f.bytes), "data"); !ok) return util::fail(ok.error());
        break;
      case MSG_SEQNO:
        if (auto ok = set_once(m.seqno, to_bytes(f.bytes), "seqno"); !ok) return util::fail(ok.error());
        break;
      case MSG_TOPIC: {
        // Older peers send a repeated topic list here; a message belongs to one topic.
        auto t = to_text(f, "topic");
        if (!t) return util::fail(t.error());
        if (auto ok = set_once(topic, std::move(*t), "topic"); !ok) return util::fail(ok.error());
        break;
      }
      case MSG_SIGNATURE:
        if (auto ok = set_once(m.signature, to_bytes(f.bytes), "signature"); !ok) return util::fail(ok.error());
        break;
      case MSG_KEY:
        if (auto ok = set_once(m.key, to_bytes(f.bytes), "key"); !ok) return util::fail(ok.error());
        break;
    }
    // from, data, seqno and topic are re-encoded in received order into signed_part, leaving out
    // signature and key. This lets signing_bytes rebuild what the author signed even when the
    // sender ordered the fields differently from encode_message.
    if (f.number <= MSG_TOPIC) append_field_raw(m.signed_part, f);
  }
  // A topic is required, while missing data decodes as empty bytes.
  if (!topic) return util::fail("message has no topic");
  m.topic = std::move(*topic);
  // raw keeps the whole input, unknown fields included, for forwarding.
  m.raw = to_bytes(in);
  m.data = data ? std::move(*data) : Bytes{};
  return m;
}

util::Result<Rpc> decode_rpc(std::span<const std::uint8_t> in) {
  auto fields = parse(in, "rpc");
  if (!fields) return util::fail(fields.error());
  Rpc rpc;
  bool have_control = false;
  for (const auto& f : *fields) {
    switch (f.number) {
      case RPC_SUBSCRIPTIONS: {
        if (auto ok = want_len(f, "subscription"); !ok) return util::fail(ok.error());
        auto sf = parse(f.bytes, "subscription");
        if (!sf) return util::fail(sf.error());
        SubOpts s;
        std::optional<std::string> topic;
        for (const auto& g : *sf) {
          if (g.number == SUB_SUBSCRIBE) {
            if (g.type != pb::WireType::Varint) return util::fail("subscribe flag has the wrong wire type");
            // The subscribe flag may repeat, with the last value winning; only the topic is held
            // to one occurrence and is required.
            s.subscribe = g.varint != 0;
          } else if (g.number == SUB_TOPIC) {
            auto t = to_text(g, "topic");
            if (!t) return util::fail(t.error());
            if (auto ok = set_once(topic, std::move(*t), "topic"); !ok) return util::fail(ok.error());
          }
        }
        if (!topic) return util::fail("subscription has no topic");
        s.topic = std::move(*topic);
        rpc.subscriptions.push_back(std::move(s));
        break;
      }
      case RPC_PUBLISH: {
        if (auto ok = want_len(f, "published message"); !ok) return util::fail(ok.error());
        auto m = decode_message(f.bytes);
        if (!m) return util::fail(m.error());
        rpc.publish.push_back(std::move(*m));
        break;
      }
      case RPC_CONTROL: {
        if (auto ok = want_len(f, "control message"); !ok) return util::fail(ok.error());
        // A second control field fails the whole RPC instead of being merged.
        if (have_control) return util::fail("control appears twice");
        have_control = true;
        auto c = decode_control(f.bytes);
        if (!c) return util::fail(c.error());
        rpc.control = std::move(*c);
        break;
      }
      default:
        break;
    }
  }
  return rpc;
}

Bytes signing_bytes(const Message& m) {
  // The buffer is sized for the prefix plus signed_part. When signed_part is empty it holds only
  // the prefix, and the fallback encoding is appended after it.
  Bytes out(SIGNING_PREFIX.size() + m.signed_part.size());
  std::memcpy(out.data(), SIGNING_PREFIX.data(), SIGNING_PREFIX.size());
  if (!m.signed_part.empty()) {
    std::memcpy(out.data() + SIGNING_PREFIX.size(), m.signed_part.data(), m.signed_part.size());
    return out;
  }
  // Without a decoded signed_part, as for a locally built message, the signed fields are encoded
  // afresh in encode_message's order, with data always present.
  Bytes body;
  if (m.from) pb::put_bytes_field(body, MSG_FROM, *m.from);
  pb::put_bytes_field(body, MSG_DATA, m.data);
  if (m.seqno) pb::put_bytes_field(body, MSG_SEQNO, *m.seqno);
  put_text(body, MSG_TOPIC, m.topic);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes seqno_bytes(std::uint64_t seqno) {
  Bytes s(SEQNO_BYTES);
  // Big-endian: seqno 258 gives the bytes 00 00 00 00 00 00 01 02.
  for (std::size_t i = 0; i < SEQNO_BYTES; ++i) s[i] = static_cast<std::uint8_t>(seqno >> (8 * (SEQNO_BYTES - 1 - i)));
  return s;
}

void sign_message(Message& m, const Keypair& author, std::uint64_t seqno) {
  m.from = PeerId::from_public_key(author.public_key()).bytes();
  m.seqno = seqno_bytes(seqno);
  // key and signed_part are cleared before signing so that signing_bytes encodes the new from and
  // seqno instead of reusing bytes from a decoded message; from and seqno must be set first for
  // the same reason.
  m.key.reset();
  m.signed_part.clear();
  auto sig = author.sign(signing_bytes(m));
  m.signature = Bytes(sig.begin(), sig.end());
}

util::Result<PeerId> validate_signed(const Message& m) {
  if (!m.from) return util::fail("message has no author");
  auto author = PeerId::from_bytes(*m.from);
  if (!author) return util::fail("message author is not a peer id");
  if (!m.seqno) return util::fail("message has no sequence number");
  if (m.seqno->size() != SEQNO_BYTES) return util::fail("message sequence number is not 8 bytes");
  if (!m.signature) return util::fail("message is not signed");
  if (m.signature->size() != SIGNATURE_BYTES) return util::fail("message signature is not 64 bytes");
  if (m.topic.empty()) return util::fail("message has an empty topic");
  // The key comes from the key field when present, and must then derive the author's peer id.
  // Otherwise it is taken from the author's peer id, which must carry it.
  std::optional<PublicKey> key;
  if (m.key) {
    key = PublicKey::from_protobuf(*m.key);
    if (!key) return util::fail("message key is not an Ed25519 key");
    if (PeerId::from_public_key(*key) != *author) return util::fail("message key does not match its author");
  } else {
    key = author->public_key();
    if (!key) return util::fail("message author's key is unknown");
  }
  // Verification runs last, after the cheap structural checks, over the same signing_bytes that
  // sign_message signs.
  if (!key->verify(signing_bytes(m), *m.signature)) return util::fail("message signature does not verify");
  return *author;
}

// The id is from followed by seqno. A missing part contributes nothing, so a message with neither
// has an empty id.
Bytes message_id(const Message& m) {
  Bytes id;
  if (m.from) id = *m.from;
  if (m.seqno) id.insert(id.end(), m.seqno->begin(), m.seqno->end());
  return id;
}

}  // namespace kelvo::net::gossipsub
