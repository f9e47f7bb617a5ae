// gossipsub RPC frames as a peer may send them, through a router that has joined a few
// topics (so messages, IHAVE, IWANT, GRAFT, PRUNE and IDONTWANT all take their paths).
#include <cstdint>

#include "net/gossipsub.h"

using namespace kelvo::net;
using namespace kelvo::net::gossipsub;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Keypair key = *Keypair::from_seed(std::array<std::uint8_t, 32>{7});
  static const PeerId peer = PeerId::from_public_key(Keypair::from_seed(std::array<std::uint8_t, 32>{8})->public_key());
  static TimePoint now{};
  Config c;
  c.seed = 1;
  Router r(key, c, [] { return now; }, 1);
  r.subscribe("t");
  r.subscribe("kelvo/inferences/1.0.0");
  r.add_peer(peer, Version::V12, true);
  (void)r.handle_frame(peer, {data, size});
  r.heartbeat();
  (void)r.handle_frame(peer, {data, size});
  (void)r.take_outbound(peer);
  (void)r.take_events();
  if (auto rpc = decode_rpc({data, size}))
    for (const auto& m : rpc->publish) (void)validate_signed(m);
  return 0;
}
