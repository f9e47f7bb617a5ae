// Proof-of-work nonce texts as peers write them in their responses.
#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/pow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t n = 0;
  if (kelvo::p2p::parse_pow_nonce(std::string_view(reinterpret_cast<const char*>(data), size), n)) {
    std::uint64_t again = 0;
    if (!kelvo::p2p::parse_pow_nonce(std::to_string(n), again) || again != n) __builtin_trap();
  }
  return 0;
}
