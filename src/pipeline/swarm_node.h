#pragma once
// The swarm node as the front ends run it: an answer is served to peers only when it
// passes the content-safety screen that guards what this node publishes.
#include <string_view>

#include "p2p/handle.h"
#include "store/store.h"

namespace kelvo::pipeline {

bool may_serve_to_peers(std::string_view content);

// start_p2p_service with that screen, answering peers from store; throws
// util::FatalError when the thread cannot start.
p2p::P2pHandle start_swarm_node(store::StoreHandle store);

}  // namespace kelvo::pipeline
