#pragma once
// Proof of work bound to the sender's key and the answer's content hash: a nonce whose
// BLAKE3 digest of key encoding || content hash || nonce (8 bytes little-endian) starts
// with enough zero bits. Publishing an answer costs millions of hashes, checking it one.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::p2p {

// 24 bits (16.8 million hashes on average) keep answer spam costly.
inline constexpr unsigned INFERENCE_POW_DIFFICULTY = 24;
// A query response, answered inline for every asker, costs 65,536 hashes on average.
inline constexpr unsigned RESPONSE_POW_DIFFICULTY = 16;

// Zero bits before the first one bit, most significant bit of the first byte first; 256 when all zero.
unsigned leading_zero_bits(std::span<const std::uint8_t, 32> digest);

// The nonce text: surrounding Unicode white space trimmed, one optional leading '+',
// then decimal digits only (leading zeros allowed), at most 18446744073709551615.
bool parse_pow_nonce(std::string_view text, std::uint64_t& out);

bool verify_pow(std::span<const std::uint8_t> key_encoding, std::string_view content_hash, std::string_view nonce_text,
                unsigned difficulty);

// The smallest nonce that meets the difficulty, as decimal digits. Unbounded: it keeps
// the calling thread busy until it finds one.
std::string solve_pow(std::span<const std::uint8_t> key_encoding, std::string_view content_hash, unsigned difficulty);

}  // namespace kelvo::p2p
