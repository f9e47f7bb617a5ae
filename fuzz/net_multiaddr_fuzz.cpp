#include <string_view>

#include "net/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvo::net::Multiaddr;
  if (auto a = Multiaddr::from_bytes({data, size})) {
    // What was read must print and read back to the same address.
    auto again = Multiaddr::parse(a->to_string());
    if (!again || *again != *a) __builtin_trap();
  }
  if (auto t = Multiaddr::parse(std::string_view(reinterpret_cast<const char*>(data), size))) {
    auto again = Multiaddr::from_bytes(t->bytes());
    if (!again || *again != *t) __builtin_trap();
  }
  return 0;
}
