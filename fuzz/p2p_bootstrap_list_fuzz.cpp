// Bootstrap address lists as the list server or the cache file hands them over.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "p2p/bootstrap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = kelvo::p2p::parse_multiaddr_list(std::string_view(reinterpret_cast<const char*>(data), size));
  if (list.size() > 16) __builtin_trap();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (std::find(list.begin() + static_cast<std::ptrdiff_t>(i) + 1, list.end(), list[i]) != list.end()) __builtin_trap();
  return 0;
}
