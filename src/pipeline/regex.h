#pragma once
// A small wrapper over PCRE2 for the screening patterns: Unicode classes (\d, \s, \b
// follow Unicode), text that is not valid UTF-8 is matched rather than refused, and the
// scratch space of matching lives per thread, so one compiled Regex is shared by every
// thread. Short texts (a question) are matched by PCRE2's interpreter; a pattern is
// JIT-compiled, once, the first time a long text needs it.
//
// A screen must never pass a text because the matcher gave up, so every outcome
// other than "no match" is reported as MatchOutcome::error for the caller to treat
// as a finding.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;

namespace kelvo::pipeline {

enum class MatchOutcome { no_match, match, error };

struct RegexMatch {
  MatchOutcome outcome = MatchOutcome::no_match;
  std::size_t begin = 0;  // of the whole match
  std::size_t end = 0;
  std::size_t group_begin = 0;  // of capture group 1, or the whole match without one
  std::size_t group_end = 0;
  std::size_t group = 0;  // the highest-numbered capture group that took part, 0 for none
};

// The characters outside ASCII that match an ASCII letter without case, each with its
// letter: the Kelvin sign and the long s, all that Unicode's case closure holds.
inline constexpr std::pair<char32_t, char> ASCII_LETTER_CASE_PARTNERS[] = {{0x212A, 'k'}, {0x017F, 's'}};

// Where a match can begin, told by the text's next three characters. A pattern whose
// every match starts with one of a few words spends its time trying every letter of
// the text in turn; this table rules out nearly all of those starts in one pass.
// Characters compare by their case folding, so that the Kelvin sign counts as a k and
// a capital C cedilla as a small one, as they do for PCRE2 without case; a character
// that no literal holds (most of any Cyrillic, CJK or emoji text) starts nothing.
// Punctuation and the like in a literal stand for any such character, so the table can
// only let through too much, never too little.
class StartFilter {
 public:
  StartFilter();
  // Matches may start where `literal` starts. Its first three characters make the key;
  // the rest is checked where the key admits a start. In the rest a blank stands for a
  // run of white space, "*" for a run that may be empty, "[...]" for one character of
  // those listed (start_literals writes them so). Throws std::logic_error for a literal
  // shorter than three characters before any blank, or past a few distinct characters
  // outside ASCII among the first three.
  void add_literal(std::string_view literal, std::uint32_t bits);

  // The bits of the starts allowed at pos (0 when none).
  std::uint32_t at(std::string_view text, std::size_t pos) const;
  // The first position >= from whose bits meet `wanted`, or npos.
  std::size_t next(std::string_view text, std::size_t from, std::uint32_t wanted, std::uint32_t* bits) const;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  // The class of the character at pos (of any byte past the end: none) and its length.
  std::uint32_t class_at(std::string_view text, std::size_t pos, std::size_t* length) const;
  std::uint32_t class_of_non_ascii(std::string_view text, std::size_t pos, std::size_t* length) const;
  std::uint32_t class_of_literal_character(char32_t cp);

  // What a literal asks of the characters after its first three: one of a set of
  // classes, any one character, or a run of white space that must or may be there.
  struct Item {
    enum Kind : std::uint8_t { classes, any, space_run, optional_space } kind;
    std::uint32_t set = 0;  // for `classes`: bit c for class c
    bool operator==(const Item&) const = default;
  };
  struct Literal {
    std::uint32_t key;
    std::uint32_t bits;
    std::vector<Item> rest;
  };
  // The bits among `found` (those of `key`) of the literals that really start at pos.
  std::uint32_t confirmed(std::string_view text, std::size_t pos, std::uint32_t key, std::uint32_t found) const;
  bool rest_matches(std::string_view text, std::size_t pos, const Literal& literal) const;

  // The pattern bits of each key of three character classes, in two levels: by the
  // first two classes, a row of the third's for the pairs some literal begins with (row
  // 0, all zero, for every other pair). A few KiB, where one flat table of every key was
  // 128 KiB, nearly all zero, and a short process that screens one question paid a page
  // fault for nearly every page of it that literals wrote or lookups read.
  std::uint32_t mask_of(std::uint32_t key) const;
  std::vector<std::uint16_t> row_of_;  // by the first two classes
  std::vector<std::uint32_t> rows_;
  std::vector<Literal> literals_;     // sorted by key
  // Characters outside ASCII that fold to a class of their own or to an ASCII letter's,
  // and the lead bytes that can begin one of them.
  std::vector<std::pair<char32_t, std::uint32_t>> partners_;
  std::vector<char32_t> folded_extra_;
  bool partner_lead_[256] = {};
};

// The words a match of a verbose pattern can begin with: the literal start of every
// alternative of its first slot (and of the next slot too where the first is optional),
// in the form add_literal reads: "how\s+to" gives "how to", and a literal that is its
// whole alternative also says what may follow ("how to*[mb]": white space, then m or b).
// Throws std::logic_error for a shape it does not know.
std::vector<std::string> start_literals(std::string_view pattern);

class Regex {
 public:
  // `anchored`: a match only ever starts at the offset it is asked for.
  enum Flags : std::uint32_t { none = 0, caseless = 1u << 0, verbose = 1u << 1, anchored = 1u << 2 };

  // Texts shorter than this never wait for the JIT compiler: compiling costs more than
  // it saves on them.
  static constexpr std::size_t JIT_MIN_TEXT_BYTES = 2048;

  // Keeps a fixed pattern, compiled the first time a text needs it (JIT code later
  // still, when a long text needs it), so a process compiles only the patterns its
  // texts reach. A pattern that does not compile is a programming fault: the first
  // match throws std::logic_error, which ends the calling thread.
  explicit Regex(std::string_view pattern, std::uint32_t flags = none);
  Regex(Regex&& o) noexcept;
  Regex& operator=(Regex&&) = delete;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // Searches only from the starts that `filter` allows (bit 1); the filter must admit
  // every start of a match. Set once, before the Regex is shared.
  void set_start_filter(StartFilter filter);

  // Whether the pattern has been compiled (by an earlier match).
  bool compiled() const { return code_.load(std::memory_order_acquire) != nullptr; }

  // Whether the pattern matches anywhere in text.
  MatchOutcome test(std::string_view text) const;

  // The leftmost match that starts at or after offset.
  RegexMatch find(std::string_view text, std::size_t offset) const;

  // A match that starts in [offset, last_start], ignoring any start filter.
  RegexMatch find_starting_within(std::string_view text, std::size_t offset, std::size_t last_start) const;

 private:
  // The compiled pattern, compiled on first use.
  pcre2_real_code_8* code() const;
  // The JIT-compiled copy for a text of this length, or none (interpreter).
  pcre2_real_code_8* jit_code_for(std::size_t text_bytes) const;

  std::string pattern_;
  std::uint32_t flags_;
  mutable std::atomic<pcre2_real_code_8*> code_{nullptr};
  // A separate copy, so compiling never touches the code other threads are matching with.
  mutable std::atomic<pcre2_real_code_8*> jit_code_{nullptr};
  mutable std::atomic<bool> jit_tried_{false};
  std::unique_ptr<const StartFilter> filter_;  // none: every start is tried
};

// Test seam: lowers the match limit of every match on this thread for its lifetime,
// so that the matcher's give-up path can be driven on purpose.
class ScopedMatchLimit {
 public:
  explicit ScopedMatchLimit(std::uint32_t limit);
  ScopedMatchLimit(const ScopedMatchLimit&) = delete;
  ScopedMatchLimit& operator=(const ScopedMatchLimit&) = delete;
  ~ScopedMatchLimit();

 private:
  std::uint32_t saved_;
};

}  // namespace kelvo::pipeline
