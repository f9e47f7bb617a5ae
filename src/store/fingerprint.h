#pragma once
// The text sanitiser and the fingerprints that match and identify answers: SimHash
// for "is this the same question", the content hash for "is this the same answer".
// All are pure and thread-safe.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::store {

// Drops terminal escape sequences (CSI, OSC, ESC plus one character) and control
// characters, keeping tab, line feed and carriage return. Ill-formed UTF-8 becomes
// U+FFFD; for well-formed input the result is never longer than the argument.
std::string sanitize_terminal_text(std::string_view text);

// The number of bits in which two fingerprints differ (the hardware's popcount where
// the processor has one).
int simhash_distance(std::uint64_t a, std::uint64_t b);

// 64-bit SimHash over the character trigrams of the normalised text (alphanumerics and
// white space kept, full lower-case, single spaces); 0 for a text without letters or digits.
std::uint64_t simhash64(std::string_view text);

// (64 - differing bits) x 1.5625, in 32-bit float percent: one of 65 exact values.
float simhash_similarity(std::uint64_t a, std::uint64_t b);

// The similarity of two fingerprints that differ in differing_bits bits (0 to 64);
// inline so batched callers give exactly the values simhash_similarity gives.
inline constexpr float similarity_of_distance(int differing_bits) {
  return static_cast<float>(64 - differing_bits) * 0.015625f * 100.0f;
}

// BLAKE3 of question 0x00 content 0x00 provider 0x00 model, as 64 lowercase hex digits.
// Callers pass the sanitised texts.
std::string compute_content_hash(std::string_view question, std::string_view content, std::string_view provider,
                                 std::string_view model);

// The content hash of four texts after sanitising each (what the store and the swarm checks use).
std::string sanitized_content_hash(std::string_view question, std::string_view content, std::string_view provider,
                                   std::string_view model);

inline constexpr std::array<std::string_view, 34> STOP_WORDS = {
    "what", "is", "the", "of", "a", "an", "how", "to", "in", "on", "for", "and",
    "or", "are", "do", "does", "did", "can", "could", "would", "should", "it", "at", "by",
    "nedir", "nasil", "ne", "ve", "ile", "bir", "icin", "bu", "da", "de"};

// The significant words of a question in text order: split at white space, full
// lower-case, non-alphanumerics stripped from both ends, empty and stop words dropped.
std::vector<std::string> extract_keywords(std::string_view text);

}  // namespace kelvo::store
