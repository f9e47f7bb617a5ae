// Identify messages as a peer may send them: decode, then the acceptance checks.
#include <cstdint>

#include "net/identify.h"

using namespace kelvo::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PeerId peer = PeerId::from_public_key(Keypair::from_seed(std::array<std::uint8_t, 32>{1})->public_key());
  auto m = identify::decode({data, size});
  if (!m) return 0;
  auto first = identify::accept(*m, peer);
  if (first) (void)identify::accept(*m, peer, &*first);
  (void)identify::decode(identify::encode(*m));
  return 0;
}
