#pragma once
// BLAKE3's C sources choose their SIMD build at the first hash and keep the choice in a
// plain global, which threads hashing for the first time at once would write and read
// unordered. Made here once, under call_once, every later hash only reads it.
#include <blake3.h>

#include <cstdint>
#include <mutex>

namespace kelvo::util {

inline void blake3_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);  // the first compression picks the build
  });
}

}  // namespace kelvo::util
