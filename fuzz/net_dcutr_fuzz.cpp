// DCUtR messages as a peer may send them: accepted ones must encode back to themselves.
#include <cstdint>
#include <cstdlib>

#include "net/dcutr.h"

using namespace kelvo::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = dcutr::decode({data, size});
  if (!m) return 0;
  auto again = dcutr::decode(dcutr::encode(*m));
  if (!again || dcutr::encode(*again) != dcutr::encode(*m)) std::abort();
  return 0;
}
