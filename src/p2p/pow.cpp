/*
 * Finds and checks proof-of-work nonces by hashing key encoding, content hash and an 8-byte
 * little-endian nonce with BLAKE3. The solver joins key and hash into a prefix, and make_pow_plan
 * compresses each whole block before the block that holds the nonce. A vector kernel chosen once
 * by best_pow_kernel then scans nonces in strides, testing only the first digest word against
 * first_word_mask, and each candidate is re-checked with the library hash. Prefixes the plan
 * cannot hold fall back to copying a library hasher, while verification parses the decimal nonce
 * and hashes once.
 */
#include "p2p/pow.h"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "p2p/pow_lanes.h"
#include "p2p/pow_search.h"
#include "util/blake3_ready.h"
#include "util/cpu.h"
#include "util/text.h"

namespace kelvo::p2p {

namespace pow_detail {

namespace {

// Reads four bytes as a little-endian word regardless of host byte order, the way BLAKE3 reads its
// message words.
std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Pads a partial block with zero bytes before splitting it into sixteen words; len must not exceed
// BLOCK_LEN. The kernel ORs the nonce into these words, so every byte past the prefix must start
// as zero.
void block_words(const std::uint8_t* bytes, std::size_t len, std::uint32_t out[16]) {
  std::uint8_t buf[BLOCK_LEN] = {};
  if (len != 0) std::memcpy(buf, bytes, len);
  for (int i = 0; i < 16; ++i) out[i] = load_le32(buf + 4 * i);
}

// Plain 32-bit words, four lanes per call so the compiler may vectorise with the
// baseline instruction set; correct on any processor.
struct PortableLanes {
  static constexpr int N = 4;
  struct V {
    std::uint32_t w[N];
  };
  template <class F>
  static V map(V a, V b, F f) {
    V r;
    for (int i = 0; i < N; ++i) r.w[i] = f(a.w[i], b.w[i]);
    return r;
  }
  static V set1(std::uint32_t x) { return V{{x, x, x, x}}; }
  static V load(const std::uint32_t* p) { return V{{p[0], p[1], p[2], p[3]}}; }
  static V add(V a, V b) { return map(a, b, [](std::uint32_t x, std::uint32_t y) { return x + y; }); }
  static V xor_(V a, V b) { return map(a, b, [](std::uint32_t x, std::uint32_t y) { return x ^ y; }); }
  static V or_(V a, V b) { return map(a, b, [](std::uint32_t x, std::uint32_t y) { return x | y; }); }
  static V and_(V a, V b) { return map(a, b, [](std::uint32_t x, std::uint32_t y) { return x & y; }); }
  // Like the vector shifts: counts of 32 and more give zero.
  static V shl(V a, int n) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, and lanes_find_candidate passes
    // 32 - shift, which is 32 when the shift is zero.
    for (auto& x : a.w) x = n >= 32 ? 0 : x << n;
    return a;
  }
  static V shr(V a, int n) {
    for (auto& x : a.w) x = n >= 32 ? 0 : x >> n;
    return a;
  }
  template <int R>
  static V rotr(V a) {
    for (auto& x : a.w) x = std::rotr(x, R);
    return a;
  }
  // Bit i is set when lane i is zero, which keeps hits in lane order and so in nonce order.
  static unsigned zero_lanes(V a) {
    unsigned bits = 0;
    for (int i = 0; i < N; ++i) bits |= (a.w[i] == 0 ? 1u : 0u) << i;
    return bits;
  }
};

// The digest the kernels must reproduce; nonce 258 becomes the bytes 02 01 00 00 00 00 00 00.
void library_digest(std::span<const std::uint8_t> key, std::string_view hash, std::uint64_t nonce,
                    std::uint8_t out[32]) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  util::blake3_ready();
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, key.data(), key.size());
  blake3_hasher_update(&h, hash.data(), hash.size());
  blake3_hasher_update(&h, le, sizeof le);
  blake3_hasher_finalize(&h, out, 32);
}

// Nonces handed to a kernel per call; small enough that the u64 range never wraps
// in practice, large enough to amortise the call.
constexpr std::uint64_t SEARCH_STRIDE = 1 << 16;

}  // namespace

// Runs one compression with every lane holding the same value and reads lane 0. The counter words
// stay zero because only chunk 0 is ever hashed, and the output is the chaining value, with state
// word i XORed with word i + 8.
void compress_words(const std::uint32_t cv[8], const std::uint32_t block[16], std::uint32_t block_len,
                    std::uint32_t flags, std::uint32_t out[8]) {
  using V = PortableLanes::V;
  V v[16];
  for (int i = 0; i < 8; ++i) v[i] = PortableLanes::set1(cv[i]);
  for (int i = 0; i < 4; ++i) v[8 + i] = PortableLanes::set1(BLAKE3_IV[i]);
  v[12] = v[13] = PortableLanes::set1(0);
  v[14] = PortableLanes::set1(block_len);
  v[15] = PortableLanes::set1(flags);
  V m[16];
  for (int i = 0; i < 16; ++i) m[i] = PortableLanes::set1(block[i]);
  lanes_rounds<PortableLanes>(v, m);
  for (int i = 0; i < 8; ++i) out[i] = v[i].w[0] ^ v[i + 8].w[0];
}

// With 64-byte blocks, a 100-byte prefix gives total 108 and last 1. One full block is compressed,
// leaving a 36-byte tail, nonce_offset 36 and block_len 44. A 60-byte prefix gives last 1 but 60 /
// 64 = 0, so it is refused because its nonce would fill bytes 60 to 67.
std::optional<PowPlan> make_pow_plan(std::span<const std::uint8_t> prefix) {
  const std::size_t total = prefix.size() + 8;
  // More than one chunk would need the BLAKE3 tree of chunk outputs, which a plan does not model.
  if (total > CHUNK_LEN) return std::nullopt;
  const std::size_t last = (total - 1) / BLOCK_LEN;
  if (prefix.size() / BLOCK_LEN != last) return std::nullopt;  // the nonce straddles two blocks
  PowPlan plan{};
  std::copy(std::begin(BLAKE3_IV), std::end(BLAKE3_IV), plan.cv);
  for (std::size_t b = 0; b < last; ++b) {
    std::uint32_t words[16];
    block_words(prefix.data() + b * BLOCK_LEN, BLOCK_LEN, words);
    std::uint32_t next[8];
    // Only the first block of the chunk carries CHUNK_START.
    compress_words(plan.cv, words, BLOCK_LEN, b == 0 ? CHUNK_START : 0, next);
    std::copy(next, next + 8, plan.cv);
  }
  const std::size_t tail = prefix.size() - last * BLOCK_LEN;
  block_words(prefix.data() + last * BLOCK_LEN, tail, plan.block);
  plan.nonce_offset = static_cast<unsigned>(tail);
  // The final block's length counts the prefix tail plus the eight nonce bytes.
  plan.block_len = static_cast<std::uint32_t>(total - last * BLOCK_LEN);
  // The last block of the only chunk is also the root, so the kernel's output is the final digest.
  plan.flags = (last == 0 ? CHUNK_START : 0) | CHUNK_END | ROOT;
  return plan;
}

// For difficulty 12, ~0u << 20 is 0xFFF00000, and the byte swap gives 0x0000F0FF, which covers all
// of digest byte 0 and the high four bits of byte 1.
std::uint32_t first_word_mask(unsigned difficulty) {
  if (difficulty == 0) return 0;
  // From 32 bits up the whole first word must be zero, and the remaining bits are left to the full
  // check in solve_pow_nonce.
  if (difficulty >= 32) return 0xFFFFFFFFu;
  // Digest byte 0 is the word's low byte, so the leading bits sit in byte-swapped order.
  return std::byteswap(~0u << (32 - difficulty));
}

const char* pow_kernel_name(PowKernel k) {
  switch (k) {
    case PowKernel::Portable: return "portable";
    case PowKernel::Sse41: return "sse4.1";
    case PowKernel::Avx2: return "avx2";
    case PowKernel::Avx512: return "avx512";
  }
  return "?";
}

bool pow_kernel_available(PowKernel k) {
#if defined(__x86_64__) || defined(__i386__)
  switch (k) {
    case PowKernel::Portable: return true;
    case PowKernel::Sse41: return util::cpu_has_sse41();
    case PowKernel::Avx2: return util::cpu_has_avx2();
#if defined(__x86_64__)
    case PowKernel::Avx512: return util::cpu_has_avx512f();
#else
    case PowKernel::Avx512: return false;
#endif
  }
  return false;
#else
  return k == PowKernel::Portable;
#endif
}

// The function-local static runs feature detection once, with thread-safe initialisation.
PowKernel best_pow_kernel() {
  static const PowKernel best = pow_kernel_available(PowKernel::Avx512)  ? PowKernel::Avx512
                                : pow_kernel_available(PowKernel::Avx2)  ? PowKernel::Avx2
                                : pow_kernel_available(PowKernel::Sse41) ? PowKernel::Sse41
                                                                         : PowKernel::Portable;
  return best;
}

std::uint64_t find_candidate_portable(const PowPlan& plan, std::uint64_t start, std::uint64_t count,
                                      std::uint32_t mask) {
  return lanes_find_candidate<PortableLanes>(plan, start, count, mask);
}

// Returns the first nonce in [start, start + count) whose masked first digest word is zero, or
// start + count when there is none.
std::uint64_t find_candidate(PowKernel k, const PowPlan& plan, std::uint64_t start, std::uint64_t count,
                             std::uint32_t mask) {
  switch (k) {
    case PowKernel::Avx512: return find_candidate_avx512(plan, start, count, mask);
    case PowKernel::Avx2: return find_candidate_avx2(plan, start, count, mask);
    case PowKernel::Sse41: return find_candidate_sse41(plan, start, count, mask);
    case PowKernel::Portable: break;
  }
  return find_candidate_portable(plan, start, count, mask);
}

unsigned pow_digest_zero_bits(std::span<const std::uint8_t> key_encoding, std::string_view content_hash,
                              std::uint64_t nonce) {
  std::uint8_t digest[32];
  library_digest(key_encoding, content_hash, nonce, digest);
  return leading_zero_bits(std::span<const std::uint8_t, 32>(digest, 32));
}

std::uint64_t solve_pow_nonce(std::span<const std::uint8_t> key_encoding, std::string_view content_hash,
                              unsigned difficulty, PowKernel kernel) {
  // At difficulty 0 every nonce qualifies, so the smallest one is 0.
  if (difficulty == 0) return 0;
  std::vector<std::uint8_t> prefix(key_encoding.begin(), key_encoding.end());
  prefix.insert(prefix.end(), content_hash.begin(), content_hash.end());
  const auto plan = make_pow_plan(prefix);
  if (!plan) {
    // Unusual inputs (a long or oddly sized hash text): the prefix state is still
    // hashed only once, and each nonce resumes from a copy of it.
    util::blake3_ready();
    blake3_hasher base;
    blake3_hasher_init(&base);
    blake3_hasher_update(&base, prefix.data(), prefix.size());
    for (std::uint64_t n = 0;; ++n) {
      std::uint8_t le[8], digest[32];
      for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
      // Copying the hasher resumes from the prefix state without rehashing the prefix.
      blake3_hasher h = base;
      blake3_hasher_update(&h, le, sizeof le);
      blake3_hasher_finalize(&h, digest, sizeof digest);
      if (leading_zero_bits(std::span<const std::uint8_t, 32>(digest, 32)) >= difficulty) return n;
    }
  }
  const std::uint32_t mask = first_word_mask(difficulty);
  for (std::uint64_t n = 0;;) {
    // The clamp keeps n + count from wrapping past UINT64_MAX.
    const std::uint64_t count = std::min<std::uint64_t>(SEARCH_STRIDE, UINT64_MAX - n);
    const std::uint64_t c = find_candidate(kernel, *plan, n, count, mask);
    // The kernel returns start + count only when no lane in the stride passed.
    if (c == n + count) {
      n += count;
      continue;
    }
    // The kernel only looks at the first digest word; the library confirms the whole
    // digest (this matters from 32 bits up, and guards against a kernel fault).
    if (pow_digest_zero_bits(key_encoding, content_hash, c) >= difficulty) return c;
    // A candidate that fails the full check is skipped, and the search resumes at the next nonce,
    // keeping the result the smallest qualifying one.
    n = c + 1;
  }
}

// Makes one library hash per nonce, counting up from zero, so it must return the same nonce as
// solve_pow_nonce.
std::uint64_t solve_pow_nonce_reference(std::span<const std::uint8_t> key_encoding, std::string_view content_hash,
                                        unsigned difficulty) {
  for (std::uint64_t n = 0;; ++n)
    if (pow_digest_zero_bits(key_encoding, content_hash, n) >= difficulty) return n;
}

}  // namespace pow_detail

// A digest starting 00 00 1F gives 16 + countl_zero(0x1F) = 16 + 3 = 19.
unsigned leading_zero_bits(std::span<const std::uint8_t, 32> digest) {
  unsigned bits = 0;
  for (const std::uint8_t b : digest) {
    if (b != 0) return bits + static_cast<unsigned>(std::countl_zero(b));
    bits += 8;
  }
  return bits;
}

bool parse_pow_nonce(std::string_view text, std::uint64_t& out) {
  text = util::trim_white_space(text);
  // Only one plus sign is removed; a minus sign or a second plus fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;  // also a lone sign
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit before the multiply could overflow. With value 1844674407370955161, digit
    // 5 passes to give UINT64_MAX, but digit 6 fails because (UINT64_MAX - 6) / 10 is
    // 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // out is written only on success.
  out = value;
  return true;
}

bool verify_pow(std::span<const std::uint8_t> key_encoding, std::string_view content_hash, std::string_view nonce_text,
                unsigned difficulty) {
  std::uint64_t nonce;
  // Text that does not parse is rejected before any hashing.
  if (!parse_pow_nonce(nonce_text, nonce)) return false;
  return pow_detail::pow_digest_zero_bits(key_encoding, content_hash, nonce) >= difficulty;
}

// Searches with the fastest kernel this processor supports and returns the nonce as decimal text,
// which parse_pow_nonce reads back.
std::string solve_pow(std::span<const std::uint8_t> key_encoding, std::string_view content_hash, unsigned difficulty) {
  return std::to_string(
      pow_detail::solve_pow_nonce(key_encoding, content_hash, difficulty, pow_detail::best_pow_kernel()));
}

}  // namespace kelvo::p2p
