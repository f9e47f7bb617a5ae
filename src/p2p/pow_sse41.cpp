// The four-lane SSE4.1 kernel of the proof-of-work search. Only this file is compiled
// for SSE4.1, and it is called only after the CPU reported the feature.
#include <cstdint>

#include "p2p/pow_search.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("sse4.1")

#include "p2p/pow_lanes.h"

namespace kelvo::p2p::pow_detail {
namespace {

struct Sse41Lanes {
  using V = __m128i;
  static constexpr int N = 4;
  static V set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static V load(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V or_(V a, V b) { return _mm_or_si128(a, b); }
  static V and_(V a, V b) { return _mm_and_si128(a, b); }
  // Counts of 32 and more give zero, which the nonce placement relies on.
  static V shl(V a, int n) { return _mm_sll_epi32(a, _mm_cvtsi32_si128(n)); }
  static V shr(V a, int n) { return _mm_srl_epi32(a, _mm_cvtsi32_si128(n)); }
  template <int R>
  static V rotr(V a) {
    if constexpr (R == 16) {
      return _mm_shuffle_epi8(a, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    } else if constexpr (R == 8) {
      return _mm_shuffle_epi8(a, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
    } else {
      return _mm_or_si128(_mm_srli_epi32(a, R), _mm_slli_epi32(a, 32 - R));
    }
  }
  static unsigned zero_lanes(V a) {
    const V eq = _mm_cmpeq_epi32(a, _mm_setzero_si128());
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(eq)));
  }
};

}  // namespace

std::uint64_t find_candidate_sse41(const PowPlan& plan, std::uint64_t start, std::uint64_t count,
                                   std::uint32_t mask) {
  return lanes_find_candidate<Sse41Lanes>(plan, start, count, mask);
}

}  // namespace kelvo::p2p::pow_detail

#pragma GCC pop_options

#else

namespace kelvo::p2p::pow_detail {
// Never chosen on other processors (pow_kernel_available is false).
std::uint64_t find_candidate_sse41(const PowPlan& plan, std::uint64_t start, std::uint64_t count, std::uint32_t mask) {
  return find_candidate_portable(plan, start, count, mask);
}
}  // namespace kelvo::p2p::pow_detail

#endif
