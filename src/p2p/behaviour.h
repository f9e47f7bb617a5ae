#pragma once
// The full node's behaviour: the protocol members composed over its one swarm, and the
// events they hand the node's loop. The node's parts (intake, publishing, connectivity)
// each act on these members; none owns the swarm.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/autonat.h"
#include "net/dcutr.h"
#include "net/identify_host.h"
#include "net/mdns.h"
#include "net/multiaddr.h"
#include "net/relay_client.h"
#include "net/upnp.h"
#include "util/result.h"

namespace kelvo::p2p {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The full node's members on one swarm. gossipsub (signed, strict, 131,072 bytes), the
// connection limits, identify and Kademlia live in the protocol host; the NAT members
// beside it, each with its stack defaults: AutoNAT, DCUtR, the relay client (which is
// also the swarm's transport for circuit addresses), UPnP and mDNS.
struct NodeBehaviour {
  std::shared_ptr<net::ProtocolHost> host;
  std::shared_ptr<net::autonat::Service> autonat;
  std::shared_ptr<net::dcutr::Service> dcutr;
  std::shared_ptr<net::relay::Client> relay_client;
  std::shared_ptr<net::upnp::Service> upnp;
  std::shared_ptr<net::mdns::Service> mdns;

  net::Swarm& swarm() { return *host->swarm; }
  net::gossipsub::Service& gossipsub() { return *host->gossipsub; }
  net::identify::Service& identify() { return *host->identify; }
  net::kad::Service& kademlia() { return *host->kad; }
};
// Builds the members on strand; an error names what could not be built. The NAT
// members start with start_nat_members, once their events have listeners.
util::Result<NodeBehaviour> build_node_behaviour(asio::any_io_executor strand, const net::Keypair& key);
void start_nat_members(NodeBehaviour& behaviour);
// identify advertises the host's protocols and these (the members beside the host).
void advertise_protocols(const std::shared_ptr<net::ProtocolHost>& host, std::vector<std::string> extra);

// Whether one of the address's TCP components carries this port.
bool has_tcp_port(const net::Multiaddr& address, std::uint16_t port);

// What identify learned about a peer over a direct connection.
struct IdentifyReceived {
  net::PeerId peer;
  net::identify::Info info;
};
// A gossip message as the intake sees it; a message without an author has no source.
struct GossipMessage {
  std::optional<net::PeerId> source;
  std::string topic;
  net::Bytes data;
};
struct GossipSubscribed {
  net::PeerId peer;
  std::string topic;
};
using NodeBehaviourEvent =
    std::variant<GossipSubscribed, GossipMessage, IdentifyReceived, net::kad::Event, net::autonat::Event,
                 net::dcutr::Outcome, net::relay::ClientEvent, net::upnp::Event, net::mdns::Event>;

}  // namespace kelvo::p2p
