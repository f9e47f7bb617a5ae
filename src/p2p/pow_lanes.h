#pragma once
// The lane-parallel search loop over the last BLAKE3 block, written once over a vector
// type `L` (L::N lanes of 32-bit words). Each kernel file includes this after selecting
// its instruction set, with its own L in an anonymous namespace.
#include "p2p/pow_search.h"

namespace kelvo::p2p::pow_detail {

template <class L>
inline void lanes_g(typename L::V* v, int a, int b, int c, int d, typename L::V mx, typename L::V my) {
  v[a] = L::add(L::add(v[a], v[b]), mx);
  v[d] = L::template rotr<16>(L::xor_(v[d], v[a]));
  v[c] = L::add(v[c], v[d]);
  v[b] = L::template rotr<12>(L::xor_(v[b], v[c]));
  v[a] = L::add(L::add(v[a], v[b]), my);
  v[d] = L::template rotr<8>(L::xor_(v[d], v[a]));
  v[c] = L::add(v[c], v[d]);
  v[b] = L::template rotr<7>(L::xor_(v[b], v[c]));
}

template <class L>
inline void lanes_rounds(typename L::V* v, const typename L::V* m) {
  // The seven BLAKE3 rounds: columns, then diagonals, with the permuted message words.
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* s = SCHEDULE.order[r];
    lanes_g<L>(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    lanes_g<L>(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    lanes_g<L>(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    lanes_g<L>(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    lanes_g<L>(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    lanes_g<L>(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    lanes_g<L>(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    lanes_g<L>(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

template <class L>
inline std::uint64_t lanes_find_candidate(const PowPlan& plan, std::uint64_t start, std::uint64_t count,
                                          std::uint32_t mask) {
  using V = typename L::V;
  constexpr int N = L::N;
  const std::uint64_t end = start + count;
  const unsigned word = plan.nonce_offset / 4;
  const int shift = static_cast<int>(plan.nonce_offset % 4) * 8;

  V fixed_m[16];
  for (int i = 0; i < 16; ++i) fixed_m[i] = L::set1(plan.block[i]);
  V cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = L::set1(plan.cv[i]);
  const V iv0 = L::set1(BLAKE3_IV[0]), iv1 = L::set1(BLAKE3_IV[1]), iv2 = L::set1(BLAKE3_IV[2]),
          iv3 = L::set1(BLAKE3_IV[3]);
  const V zero = L::set1(0), len = L::set1(plan.block_len), flags = L::set1(plan.flags);
  const V vmask = L::set1(mask);

  std::uint32_t lane_index[N];
  for (int i = 0; i < N; ++i) lane_index[i] = static_cast<std::uint32_t>(i);
  const V offsets = L::load(lane_index);

  for (std::uint64_t base = start; base < end; base += N) {
    V vlo, vhi;
    if (static_cast<std::uint32_t>(base) <= UINT32_MAX - (N - 1)) {
      // All lanes share the high word: the usual case, without a per-lane loop.
      vlo = L::add(L::set1(static_cast<std::uint32_t>(base)), offsets);
      vhi = L::set1(static_cast<std::uint32_t>(base >> 32));
    } else {
      std::uint32_t lo[N], hi[N];
      for (int i = 0; i < N; ++i) {
        const std::uint64_t n = base + static_cast<std::uint64_t>(i);
        lo[i] = static_cast<std::uint32_t>(n);
        hi[i] = static_cast<std::uint32_t>(n >> 32);
      }
      vlo = L::load(lo);
      vhi = L::load(hi);
    }

    V m[16];
    for (int i = 0; i < 16; ++i) m[i] = fixed_m[i];
    // The nonce's eight bytes start `shift` bits into message word `word`; a shift of
    // zero leaves nothing for a third word.
    m[word] = L::or_(m[word], L::shl(vlo, shift));
    m[word + 1] = L::or_(m[word + 1], L::or_(L::shr(vlo, 32 - shift), L::shl(vhi, shift)));
    if (shift != 0) m[word + 2] = L::or_(m[word + 2], L::shr(vhi, 32 - shift));

    V v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7], iv0, iv1, iv2, iv3, zero, zero, len, flags};
    lanes_rounds<L>(v, m);
    unsigned hits = L::zero_lanes(L::and_(L::xor_(v[0], v[8]), vmask));
    if (hits == 0) continue;
    // Lanes are in nonce order, so the lowest hit is the smallest candidate.
    for (int i = 0; i < N; ++i) {
      if (!(hits & (1u << i))) continue;
      const std::uint64_t n = base + static_cast<std::uint64_t>(i);
      if (n < end) return n;
    }
  }
  return end;
}

}  // namespace kelvo::p2p::pow_detail
