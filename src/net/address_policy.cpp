/*
 * Decides whether a multiaddr's IP components are globally routable and pulls out its first usable
 * IP. Both walk the address's components in order, and neither looks at any component other than
 * Ip4 and Ip6.
 */
#include "net/address_policy.h"

#include <algorithm>

namespace kelvo::net {

namespace {
bool public_v4(const std::vector<std::uint8_t>& b) {
  if (b.size() != 4) return false;
  std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  if (v == 0 || v == 0xffffffffu) return false;
  if (b[0] == 10 || b[0] == 127) return false;
  if (b[0] >= 224 && b[0] <= 239) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return false;
  if (b[0] == 192 && b[1] == 0 && b[2] == 2) return false;
  if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
  if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
  return true;
}

bool public_v6(const std::vector<std::uint8_t>& b) {
  if (b.size() != 16) return false;
  bool zero_but_last_bit = std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; }) && b[15] <= 1;
  if (zero_but_last_bit) return false;  // :: and ::1
  std::uint16_t first = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  // The mask keeps the top ten bits, so any first group from fe80 to febf is refused.
  if ((first & 0xffc0) == 0xfe80) return false;
  if (first >= 0xff00) return false;
  // The mask keeps the top seven bits, so both fc00 and fd00 prefixes are refused.
  if ((first & 0xfe00) == 0xfc00) return false;
  return true;
}
}  // namespace

bool is_public_addr(const Multiaddr& address) {
  for (const auto& c : address.components()) {
    // Every IP component is checked, not just the first, so one private component makes the whole
    // address non-public.
    if (c.proto == Proto::Ip4 && !public_v4(c.value)) return false;
    if (c.proto == Proto::Ip6 && !public_v6(c.value)) return false;
  }
  return true;
}

std::optional<asio::ip::address> first_ip(const Multiaddr& address) {
  for (const auto& c : address.components()) {
    // A component whose value has the wrong length is skipped rather than failing, so a later
    // well-formed IP component can still be returned.
    if (c.proto == Proto::Ip4 && c.value.size() == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy(c.value.begin(), c.value.end(), b.begin());
      return asio::ip::address(asio::ip::address_v4(b));
    }
    if (c.proto == Proto::Ip6 && c.value.size() == 16) {
      asio::ip::address_v6::bytes_type b;
      std::copy(c.value.begin(), c.value.end(), b.begin());
      return asio::ip::address(asio::ip::address_v6(b));
    }
  }
  return std::nullopt;
}

}  // namespace kelvo::net
