/*
 * Decodes the input as a Noise handshake payload and runs verification on any that decodes.
 */
#include "net/noise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::net::noise;
  auto p = decode_payload({data, size});
  // Input that does not decode stops here, so verification only sees decoded payloads.
  if (!p) return 0;
  std::array<std::uint8_t, 32> static_key{};
  (void)verify_payload(*p, static_key);
  return 0;
}
