#pragma once
// Multiaddrs: self-describing network addresses, kept in their binary form (which
// defines equality) and printed in canonical text ("/ip4/1.2.3.4/tcp/37777/p2p/12D3…").
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/peer_id.h"
#include "util/result.h"

namespace kelvo::net {

enum class Proto {
  Ip4,
  Tcp,
  Ip6,
  Ip6zone,
  Dns,
  Dns4,
  Dns6,
  Dnsaddr,
  Udp,
  P2pCircuit,
  P2p,
  Tls,
  Noise,
  Quic,
  QuicV1,
  Webtransport,
  Ws,
  Wss,
};

struct ProtoInfo {
  Proto proto;
  std::uint64_t code;   // multicodec code
  std::string_view name;
  int size;             // value bytes: fixed count, 0 for none, -1 for length-prefixed
};

// Every protocol this library reads and writes, in multicodec order.
extern const std::span<const ProtoInfo> PROTOCOLS;
const ProtoInfo& proto_info(Proto p);

struct Component {
  Proto proto = Proto::Ip4;
  std::vector<std::uint8_t> value;  // raw binary value
  std::string value_text() const;   // the value as printed in text form ("" when none)

  static Component ip4(std::uint32_t host_order_address);
  static Component ip6(std::span<const std::uint8_t, 16> address);
  static Component tcp(std::uint16_t port);
  static Component udp(std::uint16_t port);
  static Component p2p(const PeerId& id);
  static Component of(Proto p);  // a protocol without a value (p2p-circuit, quic-v1, …)
  std::optional<std::uint16_t> port() const;  // tcp and udp
  bool operator==(const Component&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static util::Result<Multiaddr> parse(std::string_view text);
  static util::Result<Multiaddr> from_bytes(std::span<const std::uint8_t>);
  static Multiaddr from_components(std::vector<Component> components);
  std::string to_string() const;  // canonical text
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::vector<Component>& components() const { return components_; }
  Multiaddr with(Component c) const;  // appended copy
  Multiaddr with_p2p(const PeerId&) const;
  std::optional<PeerId> peer_id() const;  // last /p2p component
  Multiaddr without_p2p() const;          // trailing /p2p removed
  bool empty() const { return components_.empty(); }
  bool operator==(const Multiaddr& o) const { return bytes_ == o.bytes_; }

 private:
  void encode();
  std::vector<Component> components_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kelvo::net

template <>
struct std::hash<kelvo::net::Multiaddr> {
  std::size_t operator()(const kelvo::net::Multiaddr& a) const noexcept;
};
