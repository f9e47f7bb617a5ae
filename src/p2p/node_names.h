#pragma once
// How a Kelvo node names itself to peers (identify) and in the process list (threads of
// at most 15 bytes). The peer-to-peer stack takes these from its host.
#include <string_view>

namespace kelvo::p2p {

inline constexpr std::string_view IDENTIFY_PROTOCOL_VERSION = "kelvo/1.0.0";
inline constexpr std::string_view NODE_AGENT_VERSION = "kelvo/1.0.1";
inline constexpr std::string_view BOOTSTRAP_AGENT_VERSION = "kelvo-bootstrap/1.0.1";
inline constexpr std::string_view NET_THREAD_NAME = "kelvo-net";
inline constexpr std::string_view VERIFY_THREAD_NAME = "kelvo-verify";

}  // namespace kelvo::p2p
