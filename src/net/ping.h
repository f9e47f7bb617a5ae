#pragma once
// /ipfs/ping/1.0.0: the peer echoes each 32-byte payload. Answering keeps connections
// to peers that ping (js-libp2p closes a connection whose ping fails).
#include <chrono>
#include <string_view>

#include "net/swarm.h"

namespace kelvo::net {

inline constexpr std::string_view PING_PROTOCOL = "/ipfs/ping/1.0.0";
inline constexpr std::size_t PING_SIZE = 32;

// Registers the handler that answers pings.
void install_ping(Swarm& swarm);
// Sends one ping over a connection to peer and returns the round-trip time.
Task<util::Result<std::chrono::microseconds>> ping(Swarm& swarm, const PeerId& peer);

}  // namespace kelvo::net
