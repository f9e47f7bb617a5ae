// The eight-lane AVX2 kernel of the proof-of-work search. Only this file is compiled
// for AVX2, and it is called only after the CPU reported the feature.
#include <cstdint>

#include "p2p/pow_search.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

#include "p2p/pow_lanes.h"

namespace kelvo::p2p::pow_detail {
namespace {

struct Avx2Lanes {
  using V = __m256i;
  static constexpr int N = 8;
  static V set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V load(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V or_(V a, V b) { return _mm256_or_si256(a, b); }
  static V and_(V a, V b) { return _mm256_and_si256(a, b); }
  // Counts of 32 and more give zero, which the nonce placement relies on.
  static V shl(V a, int n) { return _mm256_sll_epi32(a, _mm_cvtsi32_si128(n)); }
  static V shr(V a, int n) { return _mm256_srl_epi32(a, _mm_cvtsi32_si128(n)); }
  template <int R>
  static V rotr(V a) {
    if constexpr (R == 16) {
      const V rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                       2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
      return _mm256_shuffle_epi8(a, rot16);
    } else if constexpr (R == 8) {
      const V rot8 = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                      1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
      return _mm256_shuffle_epi8(a, rot8);
    } else {
      return _mm256_or_si256(_mm256_srli_epi32(a, R), _mm256_slli_epi32(a, 32 - R));
    }
  }
  static unsigned zero_lanes(V a) {
    const V eq = _mm256_cmpeq_epi32(a, _mm256_setzero_si256());
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(eq)));
  }
};

}  // namespace

std::uint64_t find_candidate_avx2(const PowPlan& plan, std::uint64_t start, std::uint64_t count,
                                  std::uint32_t mask) {
  return lanes_find_candidate<Avx2Lanes>(plan, start, count, mask);
}

}  // namespace kelvo::p2p::pow_detail

#pragma GCC pop_options

#else

namespace kelvo::p2p::pow_detail {
// Never chosen on other processors (pow_kernel_available is false).
std::uint64_t find_candidate_avx2(const PowPlan& plan, std::uint64_t start, std::uint64_t count, std::uint32_t mask) {
  return find_candidate_portable(plan, start, count, mask);
}
}  // namespace kelvo::p2p::pow_detail

#endif
