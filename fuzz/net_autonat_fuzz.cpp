// AutoNAT messages as a peer may send them: decode, and what was accepted must encode
// back to a message that decodes to the same value.
#include <cstdint>
#include <cstdlib>

#include "net/autonat.h"

using namespace kelvo::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = autonat::decode({data, size});
  if (!m) return 0;
  auto again = autonat::decode(autonat::encode(*m));
  if (!again || autonat::encode(*again) != autonat::encode(*m)) std::abort();
  return 0;
}
