#pragma once
// The rendezvous node of `kelvo bootstrap`: a long-running swarm member at a known
// address that lets nodes find and reach each other. It serves the DHT (always as a
// server) and identify, holds no answers, joins no topic and opens no database; it runs
// on the calling thread until SIGINT.
#include <memory>
#include <string_view>

#include "net/autonat.h"
#include "net/identify_host.h"
#include "net/relay_server.h"
#include "p2p/identity.h"
#include "util/result.h"

namespace kelvo::p2p {

inline constexpr std::string_view BOOTSTRAP_AGENT_VERSION = "kelvo-bootstrap/1.0.1";
// A rendezvous node meets many peers briefly: wide pending limits, a few connections each.
inline constexpr std::size_t RENDEZVOUS_MAX_PENDING_INCOMING = 512;
inline constexpr std::size_t RENDEZVOUS_MAX_PENDING_OUTGOING = 512;
inline constexpr std::size_t RENDEZVOUS_MAX_PER_PEER = 4;
inline constexpr std::size_t RENDEZVOUS_MAX_ESTABLISHED = 512;
inline constexpr std::chrono::seconds RENDEZVOUS_STATUS_PERIOD{60};

// Relay server limits: enough slots for a crowd behind NATs, short and small circuits
// (they carry the hole-punch handshake, not the traffic).
inline constexpr std::size_t RELAY_MAX_RESERVATIONS = 256;
inline constexpr std::size_t RELAY_MAX_RESERVATIONS_PER_PEER = 1;
inline constexpr std::size_t RELAY_MAX_CIRCUITS = 64;
inline constexpr std::size_t RELAY_MAX_CIRCUITS_PER_PEER = 4;
inline constexpr std::uint64_t RELAY_MAX_CIRCUIT_BYTES = 1'048'576;

// Kademlia (forced server) and identify in the host with the connection limits;
// AutoNAT (client and server) and the circuit relay server beside it.
struct BootstrapBehaviour {
  std::shared_ptr<net::ProtocolHost> host;
  std::shared_ptr<net::autonat::Service> autonat;
  std::shared_ptr<net::relay::Server> relay_server;
};
util::Result<BootstrapBehaviour> build_bootstrap_behaviour(asio::any_io_executor strand, const net::Keypair& key);

// Loads the identity, logs the start line, runs the node on a two-worker runtime until
// SIGINT. An error is the text the caller prints after "Bootstrap node error: ".
util::Status bootstrap_main();
// Success after SIGINT; "swarm construction: …" or "listen: …" otherwise.
net::Task<util::Status> run_bootstrap_node(NodeIdentity identity);

}  // namespace kelvo::p2p
