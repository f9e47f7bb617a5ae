#include "util/siphash.h"

#include <gtest/gtest.h>

namespace kelvo::util {
namespace {

// The published SipHash-1-3 vectors (key 00 01 .. 0f, message 00 01 02 .. of each
// length) at the lengths our whole-word hasher takes.
TEST(SipHash13, PublishedVectorsAtWholeWords) {
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {0, 0xabac0158050fc4dcULL},
      {8, 0x369095118d299a8eULL},
      {16, 0xcc4fdd1a7d908b66ULL},
      {24, 0xf464aeb267349c8cULL},
      {32, 0x81157b6c16a7b60dULL},
      {40, 0xc1d2363299e41531ULL},
      {48, 0x9f3143f8df074c46ULL},
      {56, 0xb4bcc0db243c6d75ULL},
  };
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  for (const auto& c : cases) {
    SipHash13 h(k0, k1);
    for (std::size_t at = 0; at < c.length; at += 8) {
      std::uint64_t word = 0;
      for (std::size_t i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(at + i) << (8 * i);
      h.write_u64(word);
    }
    EXPECT_EQ(h.finish(), c.hash) << c.length << " bytes";
  }
}

}  // namespace
}  // namespace kelvo::util
