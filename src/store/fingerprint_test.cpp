/*
 * Pins the store's text helpers to fixed tables: the terminal sanitizer's handling of escape
 * sequences, control characters and ill-formed UTF-8, simhash64 golden values over normalized
 * text, the similarity scale, content-hash digests and keyword extraction. Each table test loops
 * over its cases and tags a failure with the case's name or text, so a failing row identifies
 * itself among the rest.
 */
#include "store/fingerprint.h"

#include <gtest/gtest.h>

namespace kelvo::store {
namespace {

// Escape sequences vanish whole, even when left open at the end of the text, and only tab, line
// feed and carriage return survive among the controls. C1 controls are dropped as decoded code
// points, while invisible but printable characters such as NBSP pass through unchanged.
TEST(Sanitizer, Table) {
  const std::string E = "\x1b";
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"colour sequences around a word", E + "[1;31mred" + E + "[0m", "red"},
      {"window title ended by BEL", E + "]0;title\x07text", "text"},
      {"link ended by ESC backslash keeps link text", E + "]8;;http://x" + E + "\\label", "label"},
      {"ESC inside OSC ends it with the next character", E + "]2;t" + E + "Xafter", "after"},
      {"charset designation leaves its last character", E + "(B", "B"},
      {"ESC plus one letter vanishes", E + "Mok", "ok"},
      {"text ending in ESC", "abc" + E, "abc"},
      {"open CSI at the end", "abc" + E + "[12;", "abc"},
      {"open OSC at the end", "abc" + E + "]0;never ends", "abc"},
      {"CSI swallows line feeds; the a is its final byte", E + "[\nabc", "bc"},
      {"tab, line feed and carriage return survive", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"NUL, VT, FF, DEL dropped", std::string("a\0b\vc\fd\x7f", 8) + "e", "abcde"},
      {"C1 controls NEL and CSI dropped, parameters stay", "x\xc2\x85y\xc2\x9b" "31m", "xy31m"},
      {"NBSP, zero-width space, RTL override stay", "\xc2\xa0\xe2\x80\x8b\xe2\x80\xae", "\xc2\xa0\xe2\x80\x8b\xe2\x80\xae"},
      {"clean text unchanged", "plain text, with punctuation!", "plain text, with punctuation!"},
      {"ill-formed UTF-8 becomes U+FFFD", "a\xff", "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_terminal_text(c.in), c.out) << c.name;
}

// Cases that share a hash show what normalization erases before hashing: case, punctuation, runs
// of white space including NBSP, underscores and combining marks. Text with no letters at all
// hashes to 0.
TEST(SimHash, GoldenValues) {
  struct Case {
    const char* text;
    std::uint64_t hash;
  } cases[] = {
      {"abc", 0xe71fa2190541574bULL},
      {"ABC!", 0xe71fa2190541574bULL},        // case and punctuation do not matter
      {"  abc  ", 0xe71fa2190541574bULL},     // nor surrounding white space
      {"a", 0xe71cbc19053f4da2ULL},           // FNV-1a of "aaa"
      {"ab", 0xfc1ea983ee0d5489ULL},          // FNV-1a of "abab"
      {"abab", 0x0019241901010aa0ULL},        // two windows: differs from "ab"
      {"hello world", 0x125ab51929a9e33cULL},
      {"hello   \t world", 0x125ab51929a9e33cULL},
      {"hello\xc2\xa0world", 0x125ab51929a9e33cULL},  // NBSP is white space
      {"hello_world", 0x1250911921af4d28ULL},          // underscore joins the words
      {"helloworld", 0x1250911921af4d28ULL},
      {"cafe\xcc\x81 au lait", 0xc74389190de381d1ULL},  // combining acute dropped
      {"\xc4\xb0stanbul", 0x46e71219050f7bd8ULL},       // dotted capital I: i + U+0307
      {"\xce\xb1\xce\xb2\xce\xb3", 0x5968a4768e6b5f73ULL},  // three Greek letters: one window
      {"What is SQLite's WAL mode?", 0x428089194dd14ca3ULL},
      {"", 0},
      {" \t\n ", 0},
      {"!!! ???", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(simhash64(c.text), c.hash) << c.text;
}

// Each differing bit costs 100/64 = 1.5625 points, so 0 against 1 gives 98.4375, and k low bits
// set give (64 - k) * 1.5625.
TEST(SimHash, Similarity) {
  EXPECT_EQ(simhash_similarity(42, 42), 100.0f);
  EXPECT_EQ(simhash_similarity(0, 1), 98.4375f);
  EXPECT_EQ(simhash_similarity(0x0123456789abcdefULL, ~0x0123456789abcdefULL), 0.0f);
  for (int k = 0; k <= 64; ++k) {
    // k = 64 is taken apart because shifting a 64-bit value by 64 is undefined; ~0 gives all 64
    // bits and a similarity of 0.
    const std::uint64_t b = k == 64 ? ~0ULL : (1ULL << k) - 1;
    EXPECT_EQ(simhash_similarity(0, b), static_cast<float>(64 - k) * 1.5625f);
  }
}

// Digests are 64 lower-case hex characters, compared as text.
TEST(ContentHash, GoldenValuesCrossCheckedWithB3sum) {
  // Expected digests from `printf '<q>\0<c>\0<p>\0<m>' | b3sum`.
  EXPECT_EQ(compute_content_hash("what", "is", "OpenAI", "gpt-4o"),
            "26cb7558881b9b8cc602e61b5a32e93b83b368fe5d5af959cdf29e2693630b91");
  // Four empty fields still give a fixed digest rather than an empty string.
  EXPECT_EQ(compute_content_hash("", "", "", ""), "91525ff00a3755a8df93c626b59f6e36cf021d85ebccecdedc38f3f1890a15fc");
  EXPECT_EQ(compute_content_hash("How do I undo a commit?", "Use `git reset --soft HEAD~1`.", "Anthropic",
                                 "claude-sonnet-4"),
            "c685bf298664db5fc7ae69fbb33b370418e12561406b49f85a4516a5fdff7027");
  // Field boundaries matter: moving a character across a separator changes the hash.
  EXPECT_NE(compute_content_hash("ab", "c", "p", "m"), compute_content_hash("a", "bc", "p", "m"));
  // Hashing sanitizes first, so an escape sequence inside a question does not change the answer's
  // identity.
  EXPECT_EQ(sanitized_content_hash("wh\x1b[0mat", "is", "OpenAI", "gpt-4o"),
            compute_content_hash("what", "is", "OpenAI", "gpt-4o"));
}

// Stop words and punctuation-only tokens are dropped, and case is folded. Duplicates keep their
// order, inner hyphens and apostrophes stay, and trailing punctuation is trimmed.
TEST(Keywords, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V words;
  } cases[] = {
      {"What is SQLite's WAL mode?", {"sqlite's", "wal", "mode"}},
      {"The (a) NASIL ----", {}},
      {"Rust rust RUST", {"rust", "rust", "rust"}},
      {"  well-known   trade-offs.  ", {"well-known", "trade-offs"}},
      {"nas\xc4\xb1l i\xc3\xa7in", {"nas\xc4\xb1l", "i\xc3\xa7in"}},  // Turkish letters: not stop words
      {"\xce\xa3\xce\x9f\xce\xa3", {"\xcf\x83\xce\xbf\xcf\x82"}},      // final sigma
  };
  // Vectors are compared exactly, so order and repeats matter as much as which words appear.
  for (const auto& c : cases) EXPECT_EQ(extract_keywords(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace kelvo::store
