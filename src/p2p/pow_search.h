#pragma once
// Internals of the proof-of-work search, shared by the solver, its tests and bench/pow.
//
// The hashed input is key encoding || content hash || nonce (8 bytes little-endian).
// Everything before the block that holds the nonce never changes, so it is compressed
// once; each nonce then costs one BLAKE3 compression of the last block, evaluated for
// several nonces at once in SIMD lanes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kelvo::p2p::pow_detail {

inline constexpr std::uint32_t BLAKE3_IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
inline constexpr std::uint32_t CHUNK_START = 1, CHUNK_END = 2, ROOT = 8;
inline constexpr std::size_t BLOCK_LEN = 64, CHUNK_LEN = 1024;

// The message word order of each of the seven rounds: round 0 takes the words in order,
// and each later round applies the fixed BLAKE3 permutation to the previous order.
struct Schedule {
  std::uint8_t order[7][16];
};
constexpr Schedule make_schedule() {
  constexpr std::uint8_t PERMUTATION[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule s{};
  for (int i = 0; i < 16; ++i) s.order[0][i] = static_cast<std::uint8_t>(i);
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s.order[r][i] = s.order[r - 1][PERMUTATION[i]];
  return s;
}
inline constexpr Schedule SCHEDULE = make_schedule();

// What stays fixed during one search: the chaining value before the nonce's block, that
// block's message words with zeros where the nonce goes, and its length and flags.
struct PowPlan {
  std::uint32_t cv[8];
  std::uint32_t block[16];
  unsigned nonce_offset;  // byte offset of the nonce inside the block
  std::uint32_t block_len;
  std::uint32_t flags;
};

// A plan for this prefix, or none when the input spans several chunks or the nonce
// straddles two blocks (then the solver falls back to the library hasher).
std::optional<PowPlan> make_pow_plan(std::span<const std::uint8_t> prefix);

// One BLAKE3 compression, the first eight words of its output (the root digest words).
void compress_words(const std::uint32_t cv[8], const std::uint32_t block[16], std::uint32_t block_len,
                    std::uint32_t flags, std::uint32_t out[8]);

// Mask over the first digest word (little-endian) covering its leading `difficulty`
// bits in digest order (all 32 bits from 32 up).
std::uint32_t first_word_mask(unsigned difficulty);

enum class PowKernel { Portable, Sse41, Avx2, Avx512 };
inline constexpr PowKernel ALL_POW_KERNELS[] = {PowKernel::Portable, PowKernel::Sse41, PowKernel::Avx2,
                                                PowKernel::Avx512};
const char* pow_kernel_name(PowKernel k);
bool pow_kernel_available(PowKernel k);
PowKernel best_pow_kernel();  // chosen once from the CPU's features

// The first nonce in [start, start + count) whose first digest word has no bit under
// mask set, or start + count when there is none. start + count must not wrap.
std::uint64_t find_candidate(PowKernel k, const PowPlan& plan, std::uint64_t start, std::uint64_t count,
                             std::uint32_t mask);

// Kernels, one per instruction set (each in a translation unit of its own).
std::uint64_t find_candidate_portable(const PowPlan&, std::uint64_t, std::uint64_t, std::uint32_t);
std::uint64_t find_candidate_sse41(const PowPlan&, std::uint64_t, std::uint64_t, std::uint32_t);
std::uint64_t find_candidate_avx2(const PowPlan&, std::uint64_t, std::uint64_t, std::uint32_t);
std::uint64_t find_candidate_avx512(const PowPlan&, std::uint64_t, std::uint64_t, std::uint32_t);

// The smallest nonce meeting difficulty, searched with the given kernel.
std::uint64_t solve_pow_nonce(std::span<const std::uint8_t> key_encoding, std::string_view content_hash,
                              unsigned difficulty, PowKernel kernel);

// The straightforward search: the whole input through the BLAKE3 library for each nonce.
std::uint64_t solve_pow_nonce_reference(std::span<const std::uint8_t> key_encoding, std::string_view content_hash,
                                        unsigned difficulty);

// Leading zero bits of the digest of key || hash || nonce, through the BLAKE3 library.
unsigned pow_digest_zero_bits(std::span<const std::uint8_t> key_encoding, std::string_view content_hash,
                              std::uint64_t nonce);

}  // namespace kelvo::p2p::pow_detail
