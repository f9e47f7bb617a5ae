#pragma once
// Which addresses may be advertised or dialled back as globally reachable, and the IP
// of an address, which AutoNAT compares with the IP a requester is observed at.
#include <asio/ip/address.hpp>

#include <optional>

#include "net/multiaddr.h"

namespace kelvo::net {

// True unless an IPv4 or IPv6 component lies in a private, loopback, link-local,
// shared, documentation, multicast, broadcast or unspecified range. Other components
// are not looked at, so an address without an IP component counts as public.
bool is_public_addr(const Multiaddr& address);

// The first IP component, if any.
std::optional<asio::ip::address> first_ip(const Multiaddr& address);

}  // namespace kelvo::net
