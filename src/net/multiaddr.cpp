#include "net/multiaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "net/encoding.h"
#include "util/text.h"

namespace kelvo::net {

// A constant table with no destructor: a node thread still parsing while the process
// exits must not find it already torn down.
constexpr ProtoInfo PROTOCOL_TABLE[] = {
    {Proto::Ip4, 0x04, "ip4", 4},
    {Proto::Tcp, 0x06, "tcp", 2},
    {Proto::Ip6, 0x29, "ip6", 16},
    {Proto::Ip6zone, 0x2a, "ip6zone", -1},
    {Proto::Dns, 0x35, "dns", -1},
    {Proto::Dns4, 0x36, "dns4", -1},
    {Proto::Dns6, 0x37, "dns6", -1},
    {Proto::Dnsaddr, 0x38, "dnsaddr", -1},
    {Proto::Udp, 0x0111, "udp", 2},
    {Proto::P2pCircuit, 0x0122, "p2p-circuit", 0},
    {Proto::P2p, 0x01a5, "p2p", -1},
    {Proto::Tls, 0x01c0, "tls", 0},
    {Proto::Noise, 0x01c6, "noise", 0},
    {Proto::Quic, 0x01cc, "quic", 0},
    {Proto::QuicV1, 0x01cd, "quic-v1", 0},
    {Proto::Webtransport, 0x01d1, "webtransport", 0},
    {Proto::Ws, 0x01dd, "ws", 0},
    {Proto::Wss, 0x01de, "wss", 0},
};
// constinit makes the span be filled at compile time, so lookups made during other files' static
// initialisation already see all 18 entries.
constinit const std::span<const ProtoInfo> PROTOCOLS = PROTOCOL_TABLE;

// A binary address longer than this is refused; real ones are well under 100 bytes.
constexpr std::size_t MAX_MULTIADDR_BYTES = 1024;

// Linear search over the table. A Proto missing from it throws logic_error, while the name and
// code lookups below return null for unknown input.
const ProtoInfo& proto_info(Proto p) {
  for (const auto& info : PROTOCOLS)
    if (info.proto == p) return info;
  throw std::logic_error("unknown multiaddr protocol");
}

namespace {

const ProtoInfo* find_by_name(std::string_view name) {
  // The alias applies only when reading text; to_string always writes "p2p", so /ipfs/<id> prints
  // back as /p2p/<id>.
  if (name == "ipfs") name = "p2p";  // the old name of /p2p, still written by some peers
  for (const auto& info : PROTOCOLS)
    if (info.name == name) return &info;
  return nullptr;
}

const ProtoInfo* find_by_code(std::uint64_t code) {
  for (const auto& info : PROTOCOLS)
    if (info.code == code) return &info;
  return nullptr;
}

bool is_name_proto(Proto p) {
  // These protocols carry free text that is only checked in check_value, not turned into a binary
  // form.
  return p == Proto::Dns || p == Proto::Dns4 || p == Proto::Dns6 || p == Proto::Dnsaddr || p == Proto::Ip6zone;
}

// Checks a binary value; the text printer relies on values being valid.
util::Status check_value(const ProtoInfo& info, std::span<const std::uint8_t> v) {
  // Fixed sizes must match exactly, and size 0 demands an empty value; -1 skips this check. For
  // example, a /tcp value of three bytes is refused.
  if (info.size >= 0 && v.size() != static_cast<std::size_t>(info.size))
    return util::fail("bad value length for /" + std::string(info.name));
  if (is_name_proto(info.proto)) {
    std::string_view s(reinterpret_cast<const char*>(v.data()), v.size());
    // A '/' inside a name would split the value when the text form is parsed again, so it is
    // refused along with empty and non-UTF-8 names.
    if (s.empty() || s.find('/') != std::string_view::npos || !util::is_valid_utf8(s))
      return util::fail("bad name in /" + std::string(info.name));
  }
  if (info.proto == Proto::P2p && !PeerId::from_bytes(v)) return util::fail("bad peer id in /p2p");
  return {};
}

std::optional<std::vector<std::uint8_t>> parse_ip4(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    auto end = s.find('.', start);
    // Parts 0 to 2 must end at a dot and part 3 must not. For "1.2.3.4.5" the fourth search still
    // finds a dot, and for "1.2.3" the third finds none; both fail here.
    if ((i < 3) != (end != std::string_view::npos)) return std::nullopt;
    auto part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A lone "0" is allowed, but "01" is refused.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // from_chars must use up the whole part, so "1a" or "+1" fails even when a number was read.
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
    start = end + 1;
  }
  return out;
}

util::Result<std::vector<std::uint8_t>> parse_value(const ProtoInfo& info, std::string_view text) {
  std::string name(info.name);
  switch (info.proto) {
    case Proto::Ip4: {
      auto v = parse_ip4(text);
      if (!v) return util::fail("bad IPv4 address: " + std::string(text));
      return *v;
    }
    case Proto::Ip6: {
      std::string s(text);
      std::vector<std::uint8_t> v(16);
      // A zone suffix such as "%eth0" is refused; inet_pton checks the rest and writes the 16
      // bytes.
      if (s.find('%') != std::string::npos || inet_pton(AF_INET6, s.c_str(), v.data()) != 1)
        return util::fail("bad IPv6 address: " + s);
      return v;
    }
    case Proto::Tcp:
    case Proto::Udp: {
      unsigned port = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // Digits only, at most 65535, and no leading zero except "0" itself.
      if (text.empty() || ec != std::errc() || p != text.data() + text.size() || port > 65535 ||
          (text.size() > 1 && text[0] == '0'))
        return util::fail("bad port in /" + name + ": " + std::string(text));
      // Stored big-endian: port 4001 becomes {0x0F, 0xA1}, since 15 * 256 + 161 = 4001.
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    }
    case Proto::P2p: {
      // The peer id is parsed from its text form and stored as its binary bytes, which check_value
      // also accepts from binary input.
      auto id = PeerId::parse(text);
      if (!id) return util::fail("bad peer id: " + std::string(text));
      return id->bytes();
    }
    default: {
      // Only the name protocols reach this case, since parse never asks for a value of a zero-size
      // protocol; their text is kept as raw bytes.
      std::vector<std::uint8_t> v(text.begin(), text.end());
      if (auto ok = check_value(info, v); !ok) return util::fail(ok.error());
      return v;
    }
  }
}

}  // namespace

// The value is assumed to be already checked: the four indexed bytes for ip4, and a present port
// for tcp and udp.
std::string Component::value_text() const {
  switch (proto) {
    case Proto::Ip4:
      return std::to_string(value[0]) + "." + std::to_string(value[1]) + "." + std::to_string(value[2]) + "." +
             std::to_string(value[3]);
    case Proto::Ip6: {
      char buf[INET6_ADDRSTRLEN];
      // inet_ntop writes the compressed form, so "/ip6/0:0:0:0:0:0:0:1" prints as "/ip6/::1".
      inet_ntop(AF_INET6, value.data(), buf, sizeof buf);  // RFC 5952 form
      return buf;
    }
    case Proto::Tcp:
    case Proto::Udp:
      return std::to_string(*port());
    case Proto::P2p:
      return base58_encode(value);
    default:
      return std::string(value.begin(), value.end());
  }
}

Component Component::ip4(std::uint32_t a) {
  // The most significant byte goes first, so 0x7F000001 becomes 127.0.0.1.
  return {Proto::Ip4, {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                       static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)}};
}
Component Component::ip6(std::span<const std::uint8_t, 16> a) { return {Proto::Ip6, {a.begin(), a.end()}}; }
Component Component::tcp(std::uint16_t port) {
  return {Proto::Tcp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}};
}
Component Component::udp(std::uint16_t port) {
  return {Proto::Udp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}};
}
Component Component::p2p(const PeerId& id) { return {Proto::P2p, id.bytes()}; }
Component Component::of(Proto p) { return {p, {}}; }

// Empty for protocols other than tcp and udp, and for a value that is not two bytes.
std::optional<std::uint16_t> Component::port() const {
  if ((proto != Proto::Tcp && proto != Proto::Udp) || value.size() != 2) return std::nullopt;
  return static_cast<std::uint16_t>(value[0] << 8 | value[1]);
}

util::Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text[0] != '/') return util::fail("a multiaddr starts with '/': " + std::string(text));
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  // Using <= yields one final empty part after a trailing '/'. An empty part in the middle, as in
  // "/ip4//tcp", becomes an empty protocol name and fails as unknown.
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!parts.empty() && parts.back().empty()) parts.pop_back();  // one trailing '/' is tolerated
  // "/" alone splits into one empty part, which is then popped, so it ends here.
  if (parts.empty()) return util::fail("empty multiaddr");
  std::vector<Component> components;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ProtoInfo* info = find_by_name(parts[i]);
    if (!info) return util::fail("unknown multiaddr protocol: " + std::string(parts[i]));
    Component c{info->proto, {}};
    // Zero-size protocols take no value, so in "/p2p-circuit/tcp/1" the next part is read as a
    // protocol name.
    if (info->size != 0) {
      if (++i >= parts.size()) return util::fail("missing value for /" + std::string(info->name));
      auto v = parse_value(*info, parts[i]);
      if (!v) return util::fail(v.error());
      c.value = std::move(*v);
    }
    components.push_back(std::move(c));
  }
  auto addr = from_components(std::move(components));
  // The limit is checked on the binary size, the same measure from_bytes uses before decoding.
  if (addr.bytes_.size() > MAX_MULTIADDR_BYTES) return util::fail("multiaddr too long");
  return addr;
}

util::Result<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> in) {
  if (in.empty()) return util::fail("empty multiaddr");
  if (in.size() > MAX_MULTIADDR_BYTES) return util::fail("multiaddr too long");
  std::vector<Component> components;
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto code = read_uvarint(in, pos);
    if (!code) return util::fail("bad multiaddr protocol code");
    const ProtoInfo* info = find_by_code(*code);
    if (!info) return util::fail("unknown multiaddr protocol code " + std::to_string(*code));
    std::size_t len = info->size >= 0 ? static_cast<std::size_t>(info->size) : 0;
    if (info->size < 0) {
      auto l = read_uvarint(in, pos);
      if (!l) return util::fail("bad multiaddr value length");
      // The length is compared with in.size() before narrowing it to size_t, so a uvarint too
      // large for size_t cannot wrap into a small length.
      if (*l > in.size()) return util::fail("truncated multiaddr");
      len = static_cast<std::size_t>(*l);
    }
    if (len > in.size() - pos) return util::fail("truncated multiaddr");
    auto value = in.subspan(pos, len);
    // Binary input goes through the same value checks as text, so both entry points accept the
    // same values.
    if (auto ok = check_value(*info, value); !ok) return util::fail(ok.error());
    components.push_back({info->proto, {value.begin(), value.end()}});
    pos += len;
  }
  return from_components(std::move(components));
}

// Takes the components as given and builds bytes_ from them, so the two always match.
Multiaddr Multiaddr::from_components(std::vector<Component> components) {
  Multiaddr a;
  a.components_ = std::move(components);
  a.encode();
  return a;
}

void Multiaddr::encode() {
  bytes_.clear();
  for (const auto& c : components_) {
    const auto& info = proto_info(c.proto);
    append_uvarint(bytes_, info.code);
    // Only variable-size values get a length prefix; fixed sizes are known from the protocol code.
    if (info.size < 0) append_uvarint(bytes_, c.value.size());
    bytes_.insert(bytes_.end(), c.value.begin(), c.value.end());
  }
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    const auto& info = proto_info(c.proto);
    out += '/';
    out += info.name;
    // Zero-size protocols print as their name alone, such as "/p2p-circuit".
    if (info.size != 0) {
      out += '/';
      out += c.value_text();
    }
  }
  return out;
}

Multiaddr Multiaddr::with(Component c) const {
  auto comps = components_;
  comps.push_back(std::move(c));
  // Copies all components and encodes the whole address again, so each call costs time in
  // proportion to the address length.
  return from_components(std::move(comps));
}

Multiaddr Multiaddr::with_p2p(const PeerId& id) const { return with(Component::p2p(id)); }

// Searches from the end, so for /p2p/A/p2p-circuit/p2p/B the result is B.
std::optional<PeerId> Multiaddr::peer_id() const {
  for (auto it = components_.rbegin(); it != components_.rend(); ++it)
    if (it->proto == Proto::P2p) return PeerId::from_bytes(it->value);
  return std::nullopt;
}

Multiaddr Multiaddr::without_p2p() const {
  // Only a trailing /p2p is removed; /p2p/A/p2p-circuit is returned unchanged.
  if (components_.empty() || components_.back().proto != Proto::P2p) return *this;
  auto comps = components_;
  comps.pop_back();
  return from_components(std::move(comps));
}

}  // namespace kelvo::net

std::size_t std::hash<kelvo::net::Multiaddr>::operator()(const kelvo::net::Multiaddr& a) const noexcept {
  // Depends only on bytes(), so addresses with the same binary form hash alike, for example one
  // parsed from /ipfs/<id> and one from /p2p/<id>. Each byte is XORed in and then multiplied.
  std::size_t h = 1469598103934665603ull;
  for (auto b : a.bytes()) h = (h ^ b) * 1099511628211ull;
  return h;
}
