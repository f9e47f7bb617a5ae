/*
 * Cleans terminal text and derives three kinds of fingerprint from it: a SimHash of the normalised
 * text, a BLAKE3 hash of a four-part answer, and the keyword list of a question.
 * sanitize_terminal_text feeds sanitized_content_hash, which feeds compute_content_hash, so the
 * same visible text always gives the same hash. simhash64 gives 64-bit values that
 * simhash_distance and simhash_similarity compare. The popcount routine is picked once per process
 * from a CPU check; everything else keeps no state between calls.
 */
#include "store/fingerprint.h"

#include <blake3.h>

#include <bit>

#include "util/blake3_ready.h"
#include "util/cpu.h"
#include "util/text.h"

namespace kelvo::store {

namespace {

constexpr char32_t ESC = 0x1B;
constexpr char32_t BEL = 0x07;

// True when the text is well-formed UTF-8 with nothing for the sanitiser to drop.
bool already_clean(std::string_view text) {
  // Byte-level pre-check so text that needs no change skips the decoding state machine and is
  // returned as a plain copy.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\r') return false;
    } else if (c == 0x7F) {
      return false;
    } else if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;  // C1 control
    }
  }
  return util::is_valid_utf8(text);
}

// The 64-bit FNV-1a offset basis and prime, used for the trigram features.
constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;

}  // namespace

std::string sanitize_terminal_text(std::string_view text) {
  if (already_clean(text)) return std::string(text);
  // Plain copies text; AfterEsc eats the character after ESC; Csi and Osc drop everything up to
  // their terminator. A sequence that never ends drops the rest of the input.
  enum class State { Plain, AfterEsc, Csi, Osc, OscEsc } state = State::Plain;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = util::next_code_point(text, pos);
    switch (state) {
      case State::Plain:
        if (cp == '\t' || cp == '\n' || cp == '\r') {
          out.push_back(static_cast<char>(cp));
        } else if (cp == ESC) {
          state = State::AfterEsc;
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          // dropped
        } else {
          util::append_utf8(out, cp);
        }
        break;
      case State::AfterEsc:
        state = cp == '[' ? State::Csi : cp == ']' ? State::Osc : State::Plain;
        break;
      case State::Csi:
        // A CSI ends at its final byte; for ESC [ 3 1 m, the bytes '3' and '1' are dropped and 'm'
        // closes it.
        if (cp >= 0x40 && cp <= 0x7E) state = State::Plain;
        break;
      case State::Osc:
        if (cp == BEL) state = State::Plain;
        else if (cp == ESC) state = State::OscEsc;
        break;
      case State::OscEsc:
        state = State::Plain;
        break;
    }
  }
  return out;
}

std::uint64_t simhash64(std::string_view text) {
  // Normalise: keep alphanumerics and white space, lower-case, single spaces between words.
  std::string filtered;
  filtered.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(text, pos);
    if (util::is_white_space(cp)) {
      filtered.push_back(' ');
    } else if (util::is_alphanumeric(cp)) {
      filtered.append(text.substr(start, pos - start));
    }
  }
  // Lower-casing happens after filtering because full case mapping can change byte lengths, and
  // the spans below are taken from the lowered text.
  const std::string lowered = util::to_lower_full(filtered);
  // Collect the code points of the normalised text with their UTF-8 byte spans.
  std::string norm;
  norm.reserve(lowered.size());
  std::vector<std::uint32_t> starts;  // byte offset of each character in norm
  starts.reserve(lowered.size() + 1);
  bool pending_space = false;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(lowered, pos);
    if (util::is_white_space(cp)) {
      // A space is queued only after some character has been kept, and is emitted only before the
      // next one, so leading and trailing white space vanish and runs collapse to one space.
      pending_space = !norm.empty();
      continue;
    }
    if (pending_space) {
      starts.push_back(static_cast<std::uint32_t>(norm.size()));
      norm.push_back(' ');
      pending_space = false;
    }
    starts.push_back(static_cast<std::uint32_t>(norm.size()));
    norm.append(lowered, start, pos - start);
  }
  const std::size_t n = starts.size();
  if (n == 0) return 0;
  // End sentinel, so starts[i + 3] - starts[i] is the byte length of the trigram at i, even for
  // the last one.
  starts.push_back(static_cast<std::uint32_t>(norm.size()));

  auto fnv = [](std::string_view bytes) {
    std::uint64_t h = FNV_OFFSET;
    for (unsigned char c : bytes) {
      h ^= c;
      h *= FNV_PRIME;
    }
    return h;
  };
  if (n < 3) {
    // One feature: the text repeated to at least three characters.
    const std::string feature = n == 1 ? norm + norm + norm : norm + norm;
    return fnv(feature);
  }
  std::int32_t counters[64] = {};
  // Each trigram votes +1 or -1 per bit; "abcd" gives the two trigrams "abc" and "bcd".
  for (std::size_t i = 0; i + 3 <= n; ++i) {
    const std::uint64_t h = fnv(std::string_view(norm).substr(starts[i], starts[i + 3] - starts[i]));
    for (int b = 0; b < 64; ++b) counters[b] += ((h >> b) & 1) ? 1 : -1;
  }
  std::uint64_t result = 0;
  for (int b = 0; b < 64; ++b)
    if (counters[b] > 0) result |= 1ULL << b;
  return result;
}

namespace {

[[gnu::target("popcnt")]] int distance_popcnt(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }
int distance_plain(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

}  // namespace

// Built for both and chosen once, at the first call: without it every call went through
// libgcc's bit-twiddling routine.
int simhash_distance(std::uint64_t a, std::uint64_t b) {
  // The function-local static is initialised once, even under concurrent first calls.
  static const auto distance = util::cpu_has_popcnt() ? distance_popcnt : distance_plain;
  return distance(a, b);
}

float simhash_similarity(std::uint64_t a, std::uint64_t b) { return similarity_of_distance(simhash_distance(a, b)); }

std::string compute_content_hash(std::string_view question, std::string_view content, std::string_view provider,
                                 std::string_view model) {
  util::blake3_ready();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // A zero byte between the fields keeps ("ab", "c") and ("a", "bc") apart. The sanitiser drops
  // U+0000, so a sanitised field never contains the separator.
  static constexpr std::uint8_t zero = 0;
  blake3_hasher_update(&hasher, question.data(), question.size());
  blake3_hasher_update(&hasher, &zero, 1);
  blake3_hasher_update(&hasher, content.data(), content.size());
  blake3_hasher_update(&hasher, &zero, 1);
  blake3_hasher_update(&hasher, provider.data(), provider.size());
  blake3_hasher_update(&hasher, &zero, 1);
  blake3_hasher_update(&hasher, model.data(), model.size());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  return util::to_hex(digest, sizeof digest);
}

std::string sanitized_content_hash(std::string_view question, std::string_view content, std::string_view provider,
                                   std::string_view model) {
  // Each field is sanitised on its own, so an escape sequence left open in one field cannot
  // swallow the next.
  return compute_content_hash(sanitize_terminal_text(question), sanitize_terminal_text(content),
                              sanitize_terminal_text(provider), sanitize_terminal_text(model));
}

std::vector<std::string> extract_keywords(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Skip white space, then take one word.
    std::size_t word_start = pos;
    while (pos < text.size()) {
      std::size_t p = pos;
      // next_code_point advances p; pos moves only past white space, leaving it at the first
      // character of the word.
      if (!util::is_white_space(util::next_code_point(text, p))) break;
      pos = p;
    }
    word_start = pos;
    while (pos < text.size()) {
      std::size_t p = pos;
      if (util::is_white_space(util::next_code_point(text, p))) break;
      pos = p;
    }
    // Reached only when the text ended in white space, which ends the outer loop.
    if (pos == word_start) continue;
    const std::string lowered = util::to_lower_full(text.substr(word_start, pos - word_start));
    // Strip non-alphanumerics from both ends.
    std::size_t b = 0, e = lowered.size();
    while (b < e) {
      std::size_t p = b;
      if (util::is_alphanumeric(util::next_code_point(lowered, p))) break;
      b = p;
    }
    while (e > b) {
      std::size_t s = e - 1;
      while (s > b && (static_cast<unsigned char>(lowered[s]) & 0xC0) == 0x80) --s;
      std::size_t p = s;
      if (util::is_alphanumeric(util::next_code_point(lowered, p))) break;
      e = s;
    }
    if (b == e) continue;
    std::string word = lowered.substr(b, e - b);
    bool stop = false;
    // The stop words are compared after stripping, so "What?" becomes "what" and is dropped.
    for (auto sw : STOP_WORDS) stop |= word == sw;
    if (!stop) out.push_back(std::move(word));
  }
  return out;
}

}  // namespace kelvo::store
