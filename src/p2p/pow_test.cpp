/*
 * Tests the proof-of-work primitives (leading-zero counting, nonce text parsing, the
 * smallest-nonce solver and its check) and the fast search internals of pow_search.h against the
 * BLAKE3 library. The plan-based compression is compared with library digests for every prefix
 * shape. Each SIMD kernel is checked against a brute-force library scan and against the portable
 * kernel. The fast solver is checked against the reference search. Kernels the CPU lacks are
 * skipped through pow_kernel_available, so the tests run on any machine.
 */
#include "p2p/pow.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "p2p/pow_search.h"

namespace kelvo::p2p {
namespace {

using namespace pow_detail;

// Builds a 36-byte key encoding: four fixed header bytes, then 32 bytes counting up from fill
// (wrapping at 256), so different fills give different keys of the same length.
std::vector<std::uint8_t> key_encoding(std::uint8_t fill) {
  std::vector<std::uint8_t> k = {0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<std::uint8_t>(fill + i));
  return k;
}

// With the 36-byte key this makes a 100-byte prefix, which gets a plan: 100 / 64 and 107 / 64 are
// both 1, so the nonce stays in one block.
const std::string HASH64 = "4f2a0c1b9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a";

// Bits are counted from the first byte's high bit. For example, two zero bytes then 0x01 give 16 +
// 7 = 23, 0x00 0x40 gives 8 + 1 = 9, and an all-zero digest gives all 256.
TEST(Pow, LeadingZeroBits) {
  struct Case {
    std::vector<std::uint8_t> head;
    unsigned bits;
  };
  const Case cases[] = {
      {{0x80}, 0}, {{0x01}, 7}, {{0x00, 0x00, 0x01}, 23}, {{0x00, 0x00, 0x00, 0xff}, 24},
      {{0x00, 0x40}, 9}, {{}, 256},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> d{};
    std::copy(c.head.begin(), c.head.end(), d.begin());
    EXPECT_EQ(leading_zero_bits(d), c.bits);
  }
  // Only the very last bit set: 31 zero bytes plus seven zero bits of the last byte give 255.
  std::array<std::uint8_t, 32> tail_bit{};
  tail_bit[31] = 1;
  EXPECT_EQ(leading_zero_bits(tail_bit), 255u);
}

TEST(Pow, NonceTextTable) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  };
  // Surrounding whitespace, one leading plus and leading zeros are accepted. Empty text, bare
  // signs, negatives, inner spaces, hex, exponents and values past UINT64_MAX are refused.
  const Case cases[] = {
      {"42", true, 42}, {"  42\t", true, 42}, {"\xC2\xA0" "42\xE3\x80\x80", true, 42}, {"+42", true, 42},
      {"0042", true, 42}, {"0", true, 0}, {"18446744073709551615", true, UINT64_MAX},
      {"", false, 0}, {"   ", false, 0}, {"+", false, 0}, {"-", false, 0}, {"-1", false, 0}, {"4 2", false, 0},
      {"0x2a", false, 0}, {"18446744073709551616", false, 0}, {"99999999999999999999", false, 0},
      {"++1", false, 0}, {"+-1", false, 0}, {"1e3", false, 0}, {"\xD9\xA1", false, 0},
  };
  for (const auto& c : cases) {
    // v starts at 7, so a parse that reports success without writing the value shows up as a
    // mismatch; after a refusal v is not checked.
    std::uint64_t v = 7;
    EXPECT_EQ(parse_pow_nonce(c.text, v), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // verify_pow reads the same texts: a valid nonce in any accepted spelling holds.
  const auto key = key_encoding(1);
  const std::string n = solve_pow(key, HASH64, 8);
  // The padded, signed, zero-led spelling of the same nonce verifies, while a leading minus makes
  // the text unreadable.
  EXPECT_TRUE(verify_pow(key, HASH64, " +00" + n + " ", 8));
  EXPECT_FALSE(verify_pow(key, HASH64, "-" + n, 8));
  EXPECT_FALSE(verify_pow(key, HASH64, "", 0)) << "an unreadable nonce fails before hashing, at any difficulty";
}

TEST(Pow, SolveGivesTheSmallestNonceAt16Bits) {
  const auto key = key_encoding(7);
  // The text is checked for canonical form, then minimality is proved by hashing every smaller
  // nonce through the library.
  const std::string text = solve_pow(key, HASH64, RESPONSE_POW_DIFFICULTY);
  const std::uint64_t n = std::stoull(text);
  EXPECT_EQ(text, std::to_string(n)) << "no sign, no leading zeros";
  EXPECT_TRUE(verify_pow(key, HASH64, text, RESPONSE_POW_DIFFICULTY));
  // The cost of this loop grows with n, one full library hash per smaller nonce.
  for (std::uint64_t smaller = 0; smaller < n; ++smaller)
    ASSERT_LT(pow_digest_zero_bits(key, HASH64, smaller), RESPONSE_POW_DIFFICULTY) << smaller;
  // Difficulty 0 is met by any digest, so the smallest nonce is 0.
  EXPECT_EQ(solve_pow(key, HASH64, 0), "0");
}

TEST(Pow, NonceMadeForAnotherKeyOrHashIsRefused) {
  const auto key = key_encoding(3), other = key_encoding(4);
  const std::string n = solve_pow(key, HASH64, 12);
  ASSERT_TRUE(verify_pow(key, HASH64, n, 12));
  // Every nonce below an input's smallest one fails for that input, so the smaller of the
  // two answers is certain to fail for the other key.
  const std::string n_other = solve_pow(other, HASH64, 12);
  // Equal answers would make the comparison below prove nothing, so they must differ.
  ASSERT_NE(n, n_other);
  if (std::stoull(n) < std::stoull(n_other)) {
    EXPECT_FALSE(verify_pow(other, HASH64, n, 12));
  } else {
    EXPECT_FALSE(verify_pow(key, HASH64, n_other, 12));
  }
}

// BLAKE3's official test vectors (the set published with the reference implementation,
// which Debian installs with the Go port's sources): inputs of 0 to 100,000 bytes in a
// 251-byte cycle, hashed plainly, keyed and as a derived key, each to 131 bytes.
constexpr const char* BLAKE3_VECTORS = "/usr/share/gocode/src/lukechampine.com/blake3/testdata/vectors.json";
constexpr const char* BLAKE3_VECTOR_CONTEXT = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// Lower-case, high nibble first, the form the vector file uses.
std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

TEST(Pow, Blake3PublishedVectors) {
  std::ifstream in(BLAKE3_VECTORS);
  ASSERT_TRUE(in) << BLAKE3_VECTORS << " is missing: run scripts/install-deps";
  auto doc = nlohmann::json::parse(in);
  const std::string key = doc.at("key");
  // The key string's bytes are passed straight to the keyed hasher, so it must be exactly
  // BLAKE3_KEY_LEN long.
  ASSERT_EQ(key.size(), std::size_t{BLAKE3_KEY_LEN});
  // The file's own context string is used when present; otherwise the constant is used.
  const std::string context = doc.value("context_string", std::string(BLAKE3_VECTOR_CONTEXT));
  ASSERT_GE(doc.at("cases").size(), 20u);
  for (const auto& c : doc.at("cases")) {
    const std::size_t len = c.at("input_len");
    std::vector<std::uint8_t> input(len);
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    const std::string want = c.at("hash");
    // The output is sized from the expected hex, so the hasher produces extended output of the
    // length the vector gives.
    std::vector<std::uint8_t> out(want.size() / 2);
    // One hasher is re-initialised before each of the three runs; run only updates and finalises.
    auto run = [&](blake3_hasher& h) {
      blake3_hasher_update(&h, input.data(), input.size());
      blake3_hasher_finalize(&h, out.data(), out.size());
      return hex(out);
    };
    blake3_hasher h;
    blake3_hasher_init(&h);
    EXPECT_EQ(run(h), want) << "hash of " << len << " bytes";
    blake3_hasher_init_keyed(&h, reinterpret_cast<const std::uint8_t*>(key.data()));
    EXPECT_EQ(run(h), c.at("keyed_hash").get<std::string>()) << "keyed hash of " << len << " bytes";
    blake3_hasher_init_derive_key(&h, context.c_str());
    EXPECT_EQ(run(h), c.at("derive_key").get<std::string>()) << "derived key of " << len << " bytes";

    // The proof of work's own compression, where the input fits its plan: the last eight
    // bytes play the nonce.
    if (len < 8) continue;
    // The plan covers all but the last eight bytes. Inputs that span several chunks, or whose last
    // eight bytes straddle a block, get no plan and are skipped.
    auto plan = make_pow_plan(std::span(input).first(len - 8));
    if (!plan) continue;
    std::uint32_t block[16];
    std::copy(plan->block, plan->block + 16, block);
    // The plan's block holds zeros where the nonce goes, so ORing places each byte. Byte position
    // pos lands in word pos / 4 at shift 8 * (pos % 4); for example, nonce_offset 36 and i = 2
    // give pos 38, word 9, shift 16.
    for (unsigned i = 0; i < 8; ++i) {
      const unsigned pos = plan->nonce_offset + i;
      block[pos / 4] |= static_cast<std::uint32_t>(input[len - 8 + i]) << (8 * (pos % 4));
    }
    std::uint32_t words[8];
    compress_words(plan->cv, block, plan->block_len, plan->flags, words);
    std::vector<std::uint8_t> digest;
    for (auto w : words)
      for (int b = 0; b < 4; ++b) digest.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    // compress_words gives the root's first eight words, the first 32 output bytes, so only 64 hex
    // digits are compared.
    EXPECT_EQ(hex(digest), want.substr(0, 64)) << "proof-of-work compression of " << len << " bytes";
  }
}

TEST(Pow, PlanMatchesTheLibraryForEveryPrefixShape) {
  std::mt19937_64 rng(1);
  // Steps of 1 up to 140 cover every offset in the first blocks; steps of 37 up to 1100 pass the
  // one-chunk limit where plans stop.
  for (std::size_t len = 0; len <= 1100; len += (len < 140 ? 1 : 37)) {
    std::vector<std::uint8_t> prefix(len);
    for (auto& b : prefix) b = static_cast<std::uint8_t>(rng());
    const auto plan = make_pow_plan(prefix);
    // For example, length 57 gives 57 / 64 = 0 and 64 / 64 = 1, so the nonce straddles and no plan
    // is expected; length 56 gives 0 and 0 and fits.
    const bool straddles = len / 64 != (len + 7) / 64;
    ASSERT_EQ(plan.has_value(), len + 8 <= 1024 && !straddles) << len;
    if (!plan) continue;
    const std::uint64_t nonce = rng();
    std::uint32_t block[16];
    std::copy(plan->block, plan->block + 16, block);
    for (int i = 0; i < 8; ++i) {
      const unsigned pos = plan->nonce_offset + static_cast<unsigned>(i);
      // The nonce is placed little-endian, byte i at nonce_offset + i, matching the library input
      // built below.
      block[pos / 4] |= static_cast<std::uint32_t>((nonce >> (8 * i)) & 0xff) << (8 * (pos % 4));
    }
    std::uint32_t words[8];
    compress_words(plan->cv, block, plan->block_len, plan->flags, words);
    std::uint8_t expect[32];
    std::vector<std::uint8_t> input = prefix;
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, input.data(), input.size());
    blake3_hasher_finalize(&h, expect, 32);
    // The library digest is reassembled into little-endian words to compare with compress_words.
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(words[i], static_cast<std::uint32_t>(expect[4 * i]) | expect[4 * i + 1] << 8 |
                              expect[4 * i + 2] << 16 | static_cast<std::uint32_t>(expect[4 * i + 3]) << 24)
          << "prefix length " << len << " word " << i;
  }
}

// Every kernel the CPU has, against the library digest, including lanes that cross the
// 32-bit boundary of the nonce and masks of every shape.
TEST(Pow, KernelsFindTheFirstCandidateTheLibraryFinds) {
  std::mt19937_64 rng(2);
  for (const PowKernel k : ALL_POW_KERNELS) {
    if (!pow_kernel_available(k)) continue;
    for (int round = 0; round < 60; ++round) {
      const auto key = key_encoding(static_cast<std::uint8_t>(rng()));
      // Hash lengths of 0 to 199 give prefixes of 36 to 235 bytes. Those that straddle a block get
      // no plan and are skipped.
      std::string hash(rng() % 200, 'x');
      for (auto& c : hash) c = static_cast<char>('0' + rng() % 75);
      std::vector<std::uint8_t> prefix(key);
      prefix.insert(prefix.end(), hash.begin(), hash.end());
      const auto plan = make_pow_plan(prefix);
      if (!plan) continue;
      // ANDing three random words leaves sparse bits, and 0x8421ff keeps them to the low byte plus
      // a few scattered bits. Masks vary in shape but still pass often enough for a candidate to
      // appear within count.
      const std::uint32_t mask = static_cast<std::uint32_t>(rng()) & static_cast<std::uint32_t>(rng()) &
                                 static_cast<std::uint32_t>(rng()) & 0x8421ffu;
      // Odd rounds start 9 to 16 below 2^32, so lanes cross where the low 32 bits of the nonce
      // wrap into the high word.
      const std::uint64_t start = round % 2 ? 0xFFFFFFF0ull + rng() % 8 : rng() % 1000;
      const std::uint64_t count = 1 + rng() % 700;
      // The default is start + count, the value the kernel returns when no nonce qualifies.
      std::uint64_t expect = start + count;
      for (std::uint64_t n = start; n < start + count; ++n) {
        std::uint8_t le[8], digest[32];
        for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
        blake3_hasher h;
        blake3_hasher_init(&h);
        blake3_hasher_update(&h, prefix.data(), prefix.size());
        blake3_hasher_update(&h, le, 8);
        blake3_hasher_finalize(&h, digest, 32);
        // The first digest word is read little-endian, the layout first_word_mask assumes.
        const std::uint32_t w0 = digest[0] | digest[1] << 8 | digest[2] << 16 | static_cast<std::uint32_t>(digest[3]) << 24;
        if ((w0 & mask) == 0) {
          expect = n;
          break;
        }
      }
      ASSERT_EQ(find_candidate(k, *plan, start, count, mask), expect)
          << pow_kernel_name(k) << " hash length " << hash.size() << " start " << start << " mask " << mask;
    }
  }
}

// Every candidate of a million nonces (an 8-bit mask, about 4,000 of them), found by each
// kernel the CPU has, is the portable kernel's: the wide kernels skip none and invent none.
TEST(Pow, KernelsAgreeOnEveryCandidateOfAMillionNonces) {
  const auto key = key_encoding(9);
  std::vector<std::uint8_t> prefix(key);
  prefix.insert(prefix.end(), HASH64.begin(), HASH64.end());
  const auto plan = make_pow_plan(prefix);
  ASSERT_TRUE(plan);
  const std::uint32_t mask = first_word_mask(8);
  const std::uint64_t start = 0xFFF00000ull, count = 1 << 20;  // crosses the 32-bit boundary
  auto candidates = [&](PowKernel k) {
    std::vector<std::uint64_t> out;
    // Each call resumes one past the last candidate, collecting every candidate in order until
    // start + count comes back.
    for (std::uint64_t n = start; n < start + count;) {
      const std::uint64_t c = find_candidate(k, *plan, n, start + count - n, mask);
      if (c == start + count) break;
      out.push_back(c);
      n = c + 1;
    }
    return out;
  };
  const auto expect = candidates(PowKernel::Portable);
  // Requiring more than 3000 candidates guards against a list that is empty or cut short, which
  // would make the comparisons below vacuous.
  ASSERT_GT(expect.size(), 3000u);
  for (const PowKernel k : ALL_POW_KERNELS) {
    if (k == PowKernel::Portable || !pow_kernel_available(k)) continue;
    EXPECT_EQ(candidates(k), expect) << pow_kernel_name(k);
  }
}

// The fast solver against the straightforward search, on many random inputs.
TEST(Pow, FastSolverAgreesWithTheStraightforwardSearch) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 150; ++round) {
    std::vector<std::uint8_t> key = key_encoding(0);
    for (std::size_t i = 4; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(rng());
    std::string hash;
    const int shape = round % 3;  // the usual 64 hex digits, any length, or empty
    // Random lengths up to 1099 push some prefixes past one chunk or across a block edge. That
    // sends solve_pow_nonce down its library fallback, so both paths meet the reference.
    const std::size_t len = shape == 0 ? 64 : shape == 1 ? rng() % 1100 : 0;
    for (std::size_t i = 0; i < len; ++i) hash.push_back("0123456789abcdef"[rng() % 16]);
    // Difficulties of 1 to 11 keep the reference search, which hashes the whole input per nonce,
    // short.
    const unsigned difficulty = 1 + static_cast<unsigned>(rng() % 11);
    const std::uint64_t expect = solve_pow_nonce_reference(key, hash, difficulty);
    for (const PowKernel k : ALL_POW_KERNELS) {
      if (!pow_kernel_available(k)) continue;
      ASSERT_EQ(solve_pow_nonce(key, hash, difficulty, k), expect)
          << pow_kernel_name(k) << " hash length " << len << " difficulty " << difficulty;
    }
  }
}

// Mask bits follow digest order, byte 0 first and high bit first, inside a little-endian word. For
// 12 bits, byte 0 gives 0xff and the top four bits of byte 1 give 0xf0 at bits 8 to 15, so the
// mask is 0x0000f0ff; 31 bits leave out only the lowest bit of byte 3.
TEST(Pow, FirstWordMask) {
  EXPECT_EQ(first_word_mask(0), 0u);
  EXPECT_EQ(first_word_mask(8), 0x000000ffu);
  EXPECT_EQ(first_word_mask(12), 0x0000f0ffu);
  EXPECT_EQ(first_word_mask(24), 0x00ffffffu);
  EXPECT_EQ(first_word_mask(31), 0xfeffffffu);
  EXPECT_EQ(first_word_mask(32), 0xffffffffu);
  EXPECT_EQ(first_word_mask(40), 0xffffffffu);
}

}  // namespace
}  // namespace kelvo::p2p
