#pragma once
// A swarm with identify, gossipsub and the DHT wired together: identify advertises what
// the node accepts (the DHT protocol only in server mode) and pushes when that changes,
// and what identify learns about a peer decides whether it enters the routing table.
#include <memory>
#include <optional>

#include "net/gossipsub_service.h"
#include "net/identify_service.h"
#include "net/kad_service.h"
#include "net/swarm.h"

namespace kelvo::net {

// The host names the node: identify's protocol and agent versions and the name of the
// gossip verification threads come from the caller.
struct ProtocolHostConfig {
  identify::ServiceConfig identify;
  std::string verify_thread_name;
  gossipsub::Config gossipsub;
  kad::Config kad;
  SwarmConfig swarm;
  std::optional<kad::Mode> kad_mode;  // forced; automatic when empty
  bool with_gossipsub = true;         // a rendezvous node carries no gossip
  std::uint64_t first_seqno = 0;      // 0: the wall clock in nanoseconds
};

class ProtocolHost {
 public:
  // Builds and starts everything on strand.
  static std::shared_ptr<ProtocolHost> create(asio::any_io_executor strand, const Keypair& key, ProtocolHostConfig config);
  ~ProtocolHost();
  std::vector<std::string> protocols() const;  // what identify advertises

  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Service> identify;
  std::shared_ptr<gossipsub::Service> gossipsub;  // null without gossip
  std::shared_ptr<kad::Service> kad;
};

}  // namespace kelvo::net
