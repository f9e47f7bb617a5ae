#include "net/multistream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvo::net::multistream::Reader r;
  // Fed in two pieces, split at a point chosen by the first byte.
  std::size_t cut = size ? data[0] % (size + 1) : 0;
  r.feed({data, cut});
  while (r.next()) {
  }
  r.feed({data + cut, size - cut});
  while (auto m = r.next())
    if (m->size() >= kelvo::net::multistream::MAX_MESSAGE_BYTES) __builtin_trap();
  return 0;
}
