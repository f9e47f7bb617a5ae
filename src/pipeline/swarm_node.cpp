#include "pipeline/swarm_node.h"

#include "p2p/node.h"
#include "pipeline/content_safety.h"

namespace kelvo::pipeline {

bool may_serve_to_peers(std::string_view content) { return !check_content_safety(content); }

p2p::P2pHandle start_swarm_node(store::StoreHandle store) {
  return p2p::start_p2p_service(&may_serve_to_peers, std::move(store));
}

}  // namespace kelvo::pipeline
