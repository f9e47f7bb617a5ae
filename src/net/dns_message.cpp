/*
 * Turns DNS messages to and from wire bytes. decode checks the size and header, rejects section
 * counts the packet cannot hold, then reads the questions and each record section through one
 * Reader whose position only moves forward. Names are read with compression pointers followed, and
 * read_record splits record data by type into a PTR target, TXT strings or raw bytes. encode
 * writes the header counts, then each question and record with put_name and put_record, never
 * compressing, and patches each record's data length once its data is written. Labels holding '.'
 * or '\\' are escaped with a backslash on reading and unescaped on writing, so the dotted text
 * round-trips.
 */
#include "net/dns_message.h"

#include <algorithm>

namespace kelvo::net::dns {
namespace {

// A length byte with both top bits set starts a two-byte compression pointer; one with only one of
// them set is a label type this reader refuses.
constexpr std::uint8_t POINTER_BITS = 0xC0;
// Six 16-bit fields: id, flags and the four section counts.
constexpr std::size_t HEADER_BYTES = 12;
constexpr std::size_t RECORD_FIXED_BYTES = 10;  // type, class, TTL, data length

// A bounds-checked cursor over one packet. u8 and u16 return false without moving when too few
// bytes are left, while a failing u32 may have consumed its first half. skip does no check, so its
// caller bounds it first.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return p_.size() - pos_; }
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = p_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi, lo;
    if (!u16(hi) || !u16(lo)) return false;
    v = std::uint32_t{hi} << 16 | lo;
    return true;
  }
  void skip(std::size_t n) { pos_ += n; }

  // A name at the current position; compression pointers are followed, each to a spot
  // strictly before the last one, so a loop cannot be followed forever.
  util::Result<std::string> name() { return name_at(pos_, true); }
  // Reads the name at offset at. The position moves only when advance is set, and then only past
  // the name's own bytes, which end at its root byte or at its first pointer, since the rest of
  // the name lies elsewhere.
  util::Result<std::string> name_at(std::size_t at, bool advance) {
    std::string out;
    // Wire bytes are counted label by label, so a name made long through pointers is still held to
    // the 255-byte limit.
    std::size_t wire = 1;  // the root byte
    std::size_t cur = at;
    std::size_t limit = at;  // a pointer must point before here
    bool jumped = false;
    for (;;) {
      if (cur >= p_.size()) return util::fail("name runs past the end");
      std::uint8_t len = p_[cur];
      if ((len & POINTER_BITS) == POINTER_BITS) {
        if (cur + 1 >= p_.size()) return util::fail("name runs past the end");
        // The low six bits of this byte and the whole next byte form a 14-bit offset: C0 0C points
        // to offset 12, just after the header.
        std::size_t target = static_cast<std::size_t>(len & ~POINTER_BITS) << 8 | p_[cur + 1];
        // Each jump must land strictly before the previous one, or before the name's start for the
        // first. Offsets therefore strictly fall and any chain ends, while a pointer to itself or
        // forward fails.
        if (target >= limit) return util::fail("compression pointer loop");
        // Only the first pointer moves the position, two bytes past it.
        if (!jumped && advance) pos_ = cur + 2;
        jumped = true;
        limit = target;
        cur = target;
        continue;
      }
      if (len & POINTER_BITS) return util::fail("unknown label type");
      if (len == 0) {
        if (!jumped && advance) pos_ = cur + 1;
        return out;
      }
      // Every byte of the label must lie inside the packet.
      if (cur + 1 + len > p_.size()) return util::fail("name runs past the end");
      wire += 1 + len;
      if (wire > MAX_NAME_BYTES) return util::fail("name longer than 255 bytes");
      if (!out.empty()) out += '.';
      for (std::size_t i = 0; i < len; ++i) {
        char c = static_cast<char>(p_[cur + 1 + i]);
        // A dot inside a label is escaped so it is not later read as a separator; put_name removes
        // the escape.
        if (c == '.' || c == '\\') out += '\\';
        out += c;
      }
      cur += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

// Reads one resource record at the reader's position and leaves the reader just past its data,
// whatever the type. Every value kept is copied out of the packet.
util::Result<Record> read_record(Reader& r, std::span<const std::uint8_t> packet) {
  Record rec;
  auto n = r.name();
  if (!n) return util::fail(n.error());
  rec.name = std::move(*n);
  std::uint16_t len;
  if (!r.u16(rec.type) || !r.u16(rec.klass) || !r.u32(rec.ttl) || !r.u16(len)) return util::fail("truncated record");
  // Checked here because skip does no bounds check of its own.
  if (r.left() < len) return util::fail("record data runs past the end");
  std::size_t start = r.pos();
  auto body = packet.subspan(start, len);
  if (rec.type == TYPE_PTR) {
    // The name must end inside its record; it may still point back into the packet.
    Reader sub(packet.first(start + len));
    auto target = sub.name_at(start, false);
    if (!target) return util::fail(target.error());
    rec.ptr = std::move(*target);
  } else if (rec.type == TYPE_TXT) {
    // Each TXT string is a length byte followed by that many bytes. Empty data gives no strings,
    // and a string cut by the record's end fails.
    for (std::size_t i = 0; i < body.size();) {
      std::size_t l = body[i];
      if (i + 1 + l > body.size()) return util::fail("TXT string runs past its record");
      rec.txt.emplace_back(reinterpret_cast<const char*>(body.data() + i + 1), l);
      i += 1 + l;
    }
  } else {
    rec.data.assign(body.begin(), body.end());
  }
  // The reader moves past the data by its stated length whatever was parsed, for example when a
  // PTR name is shorter than the data.
  r.skip(len);
  return rec;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes a dotted name as length-prefixed labels and a root byte, with no compression. An empty
// name is just the root byte, and a leading, doubled or trailing dot gives an empty label and
// fails. A backslash makes the next character part of the label, so "a\.b" is the single label
// "a.b".
util::Status put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  std::size_t wire = 1;
  std::string label;
  auto flush = [&]() -> util::Status {
    if (label.empty()) return util::fail("empty label in name");
    if (label.size() > MAX_LABEL_BYTES) return util::fail("label longer than 63 bytes");
    wire += 1 + label.size();
    if (wire > MAX_NAME_BYTES) return util::fail("name longer than 255 bytes");
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
    return {};
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      label += name[++i];
    } else if (c == '.') {
      if (auto s = flush(); !s) return s;
    } else {
      label += c;
    }
  }
  if (!name.empty())
    if (auto s = flush(); !s) return s;
  out.push_back(0);
  return {};
}

// Writes the fixed fields and a zero placeholder for the data length, then the data chosen by
// type, then overwrites the placeholder with the data's real size. On failure out is left
// part-written, and encode discards it.
util::Status put_record(std::vector<std::uint8_t>& out, const Record& r) {
  if (auto s = put_name(out, r.name); !s) return s;
  put16(out, r.type);
  put16(out, r.klass);
  // The 32-bit TTL goes out as two big-endian halves.
  put16(out, static_cast<std::uint16_t>(r.ttl >> 16));
  put16(out, static_cast<std::uint16_t>(r.ttl));
  std::size_t len_at = out.size();
  put16(out, 0);
  if (r.type == TYPE_PTR) {
    if (auto s = put_name(out, r.ptr); !s) return s;
  } else if (r.type == TYPE_TXT) {
    for (const auto& t : r.txt) {
      if (t.size() > MAX_TXT_STRING_BYTES) return util::fail("TXT string longer than 255 bytes");
      out.push_back(static_cast<std::uint8_t>(t.size()));
      out.insert(out.end(), t.begin(), t.end());
    }
  } else {
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  // The data starts two bytes after the placeholder.
  std::size_t len = out.size() - len_at - 2;
  if (len > 0xFFFF) return util::fail("record data too long");
  out[len_at] = static_cast<std::uint8_t>(len >> 8);
  out[len_at + 1] = static_cast<std::uint8_t>(len);
  return {};
}

}  // namespace

util::Result<Message> decode(std::span<const std::uint8_t> packet) {
  if (packet.size() > MAX_MESSAGE_BYTES) return util::fail("message over the multicast DNS size limit");
  if (packet.size() < HEADER_BYTES) return util::fail("message shorter than its header");
  Reader r(packet);
  Message m;
  std::uint16_t qd, an, ns, ar;
  // These header reads cannot fail, because at least 12 bytes were checked above.
  r.u16(m.id);
  r.u16(m.flags);
  r.u16(qd);
  r.u16(an);
  r.u16(ns);
  r.u16(ar);
  // Every question and record takes at least a root byte plus its fixed fields, so a
  // count the packet cannot hold is refused before anything is reserved for it.
  std::size_t least = std::size_t{qd} * 5 + (std::size_t{an} + ns + ar) * (1 + RECORD_FIXED_BYTES);
  // Example: one question and two answers need at least 5 + 2 × 11 = 27 bytes after the header.
  if (least > r.left()) return util::fail("counts exceed the message");
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    auto n = r.name();
    if (!n) return util::fail(n.error());
    q.name = std::move(*n);
    if (!r.u16(q.type) || !r.u16(q.klass)) return util::fail("truncated question");
    m.questions.push_back(std::move(q));
  }
  // Records go to their sections in wire order: answers, authorities, then additionals. The first
  // bad record fails the whole message.
  for (auto [count, section] : {std::pair{an, &m.answers}, {ns, &m.authorities}, {ar, &m.additionals}}) {
    for (std::uint16_t i = 0; i < count; ++i) {
      auto rec = read_record(r, packet);
      if (!rec) return util::fail(rec.error());
      section->push_back(std::move(*rec));
    }
  }
  return m;
}

util::Result<std::vector<std::uint8_t>> encode(const Message& m) {
  std::vector<std::uint8_t> out;
  put16(out, m.id);
  put16(out, m.flags);
  // The counts go out in the order decode reads them.
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xFFFF) return util::fail("too many entries in a section");
    put16(out, static_cast<std::uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    if (auto s = put_name(out, q.name); !s) return util::fail(s.error());
    put16(out, q.type);
    put16(out, q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section)
      if (auto s = put_record(out, r); !s) return util::fail(s.error());
  return out;
}

// Folds only A to Z. Every other byte, non-ASCII ones included, must match exactly, and names of
// unequal length never match.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace kelvo::net::dns
