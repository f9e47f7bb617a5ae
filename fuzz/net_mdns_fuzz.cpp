// Multicast DNS packets as anyone on the local network may send them: the DNS reader,
// a read message written back, and the discovery step that takes peers from answers.
#include <cstdint>

#include "net/mdns.h"

using namespace kelvo::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PeerId self = PeerId::from_public_key(Keypair::from_seed(std::array<std::uint8_t, 32>{1})->public_key());
  static mdns::Core core(self, "fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzz");
  auto m = dns::decode({data, size});
  if (m) {
    auto bytes = dns::encode(*m);
    if (!bytes) __builtin_trap();
    // Written without compression, a message may grow past what a packet may carry.
    if (bytes->size() > dns::MAX_MESSAGE_BYTES) return 0;
    auto back = dns::decode(*bytes);
    if (!back || !(*back == *m)) __builtin_trap();
  }
  auto now = mdns::Core::Clock::time_point{} + std::chrono::seconds(size);
  (void)core.on_packet({data, size}, now);
  (void)core.expire(now);
  return 0;
}
