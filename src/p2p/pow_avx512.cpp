// The sixteen-lane AVX-512 kernel of the proof-of-work search. Only this file is
// compiled for AVX-512, and it is called only after the CPU reported the feature.
#include <cstdint>

#include "p2p/pow_search.h"

#if defined(__x86_64__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx512f")

#include "p2p/pow_lanes.h"

namespace kelvo::p2p::pow_detail {
namespace {

struct Avx512Lanes {
  using V = __m512i;
  static constexpr int N = 16;
  static V set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static V load(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
  static V or_(V a, V b) { return _mm512_or_si512(a, b); }
  static V and_(V a, V b) { return _mm512_and_si512(a, b); }
  // The zero-masked forms are the same instructions; g++ 12 warns about the undefined
  // source register the unmasked intrinsics pass, so every lane is kept with a full mask.
  static constexpr __mmask16 ALL = 0xFFFF;
  // Counts of 32 and more give zero, which the nonce placement relies on.
  static V shl(V a, int n) { return _mm512_maskz_sll_epi32(ALL, a, _mm_cvtsi32_si128(n)); }
  static V shr(V a, int n) { return _mm512_maskz_srl_epi32(ALL, a, _mm_cvtsi32_si128(n)); }
  // One instruction per rotation, where AVX2 needs two shifts and an or (or a shuffle).
  template <int R>
  static V rotr(V a) {
    return _mm512_maskz_ror_epi32(ALL, a, R);
  }
  static unsigned zero_lanes(V a) { return _mm512_cmpeq_epi32_mask(a, _mm512_setzero_si512()); }
};

}  // namespace

std::uint64_t find_candidate_avx512(const PowPlan& plan, std::uint64_t start, std::uint64_t count,
                                    std::uint32_t mask) {
  return lanes_find_candidate<Avx512Lanes>(plan, start, count, mask);
}

}  // namespace kelvo::p2p::pow_detail

#pragma GCC pop_options

#else

namespace kelvo::p2p::pow_detail {
// Never chosen on other processors (pow_kernel_available is false).
std::uint64_t find_candidate_avx512(const PowPlan& plan, std::uint64_t start, std::uint64_t count,
                                    std::uint32_t mask) {
  return find_candidate_portable(plan, start, count, mask);
}
}  // namespace kelvo::p2p::pow_detail

#endif
