#define PCRE2_CODE_UNIT_WIDTH 8
#include "pipeline/regex.h"

#include <pcre2.h>

#include <mutex>
#include <stdexcept>

namespace kelvo::pipeline {
namespace {

// Enough ovector pairs for every screening pattern (they use at most one group).
constexpr std::uint32_t MATCH_PAIRS = 8;
// The JIT stack grows on demand up to this size; the default 32 KiB on the machine
// stack is too small for long alternations over long texts.
constexpr std::size_t JIT_STACK_START = 32 * 1024;
constexpr std::size_t JIT_STACK_MAX = 1024 * 1024;
// PCRE2's own default; a text that needs more work than this is reported as an error.
constexpr std::uint32_t DEFAULT_MATCH_LIMIT = 10'000'000;

thread_local std::uint32_t match_limit_override = 0;

// Per-thread scratch space: match data, a match context and its JIT stack.
class Scratch {
 public:
  Scratch() : data_(pcre2_match_data_create(MATCH_PAIRS, nullptr)), context_(pcre2_match_context_create(nullptr)) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    pcre2_match_data_free(data_);
    pcre2_match_context_free(context_);
    pcre2_jit_stack_free(stack_);
  }
  bool ok() const { return data_ && context_; }
  pcre2_match_data* data() { return data_; }
  // The JIT stack is made the first time JIT code runs on this thread.
  pcre2_match_context* context(PCRE2_SIZE offset_limit, bool jit) {
    if (jit && !stack_ && context_) {
      stack_ = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
      if (stack_) pcre2_jit_stack_assign(context_, nullptr, stack_);
    }
    std::uint32_t limit = match_limit_override ? match_limit_override : DEFAULT_MATCH_LIMIT;
    if (limit != applied_limit_) {
      pcre2_set_match_limit(context_, limit);
      applied_limit_ = limit;
    }
    pcre2_set_offset_limit(context_, offset_limit);
    return context_;
  }

 private:
  pcre2_match_data* data_;
  pcre2_match_context* context_;
  pcre2_jit_stack* stack_ = nullptr;
  std::uint32_t applied_limit_ = 0;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Byte classes of the start filter.
constexpr std::uint32_t CLASS_OTHER = 0;
constexpr std::uint32_t CLASS_NON_ASCII = 27;
constexpr std::uint32_t CLASS_DIGIT = 28;
constexpr std::uint32_t CLASSES = 29;
constexpr std::size_t KEY_CHARS = 3;

constexpr std::uint32_t byte_class(unsigned char c) {
  if (c >= 'a' && c <= 'z') return 1 + (c - 'a');
  if (c >= 'A' && c <= 'Z') return 1 + (c - 'A');
  if (c >= '0' && c <= '9') return CLASS_DIGIT;
  if (c >= 0x80) return CLASS_NON_ASCII;
  return CLASS_OTHER;
}

struct ClassTable {
  unsigned char of[256];
  constexpr ClassTable() : of() {
    for (int c = 0; c < 256; ++c) of[c] = static_cast<unsigned char>(byte_class(static_cast<unsigned char>(c)));
  }
};
constexpr ClassTable CLASS_OF{};

// Characters outside ASCII that match an ASCII letter without case: KELVIN SIGN
// U+212A (3 bytes) for k and LATIN SMALL LETTER LONG S U+017F (2 bytes) for s.
std::size_t non_ascii_partner_bytes(char c) {
  if (c == 'k' || c == 'K') return 3;
  if (c == 's' || c == 'S') return 2;
  return 0;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Every sequence of byte classes the literal's first characters can take in a text.
void literal_keys(std::string_view literal, std::size_t pos, std::vector<std::uint32_t>& classes,
                  std::vector<std::uint32_t>& keys) {
  if (classes.size() >= KEY_CHARS) {
    keys.push_back((classes[0] * CLASSES + classes[1]) * CLASSES + classes[2]);
    return;
  }
  if (pos >= literal.size()) throw std::logic_error("start literal shorter than three characters");
  const std::size_t depth = classes.size();
  auto with = [&](std::uint32_t cls, std::size_t count, std::size_t next) {
    for (std::size_t i = 0; i < count && classes.size() < KEY_CHARS; ++i) classes.push_back(cls);
    literal_keys(literal, next, classes, keys);
    classes.resize(depth);
  };
  unsigned char c = static_cast<unsigned char>(literal[pos]);
  if (c < 0x80) {
    with(byte_class(c), 1, pos + 1);
    if (std::size_t n = non_ascii_partner_bytes(static_cast<char>(c))) with(CLASS_NON_ASCII, n, pos + 1);
  } else {
    // Its case partners have the same length in UTF-8 (checked by the tests).
    std::size_t n = utf8_length(c);
    with(CLASS_NON_ASCII, n, pos + n);
  }
}

// Splits at the bars outside any group or class.
std::vector<std::string_view> split_alternatives(std::string_view text) {
  std::vector<std::string_view> parts;
  int depth = 0;
  bool in_class = false;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      parts.push_back(text.substr(from, i - from));
      from = i + 1;
    }
  }
  parts.push_back(text.substr(from));
  return parts;
}

std::string_view trim_layout(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::size_t closing_paren(std::string_view s, std::size_t open) {
  int depth = 0;
  bool in_class = false;
  for (std::size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  throw std::logic_error("unbalanced group in screening pattern");
}

void collect_starts(std::string_view alternative, std::vector<std::string>& out) {
  std::string_view s = trim_layout(alternative);
  for (std::string_view open : {std::string_view("(?:"), std::string_view("(?i:")}) {
    if (!s.starts_with(open)) continue;
    std::size_t close = closing_paren(s, 0);
    for (std::string_view part : split_alternatives(s.substr(open.size(), close - open.size()))) {
      collect_starts(part, out);
    }
    std::string_view after = s.substr(close + 1);
    if (!after.empty() && (after.front() == '?' || after.front() == '*')) collect_starts(after.substr(1), out);
    return;
  }
  if (s.starts_with("\\b")) s.remove_prefix(2);
  std::size_t n = 0;
  while (n < s.size() && std::string_view("\\[](){}?*+|.^$ \n\t").find(s[n]) == std::string_view::npos) ++n;
  if (n < s.size() && (s[n] == '?' || s[n] == '*' || s[n] == '{') && n > 0) --n;  // a quantified last character
  if (n == 0) throw std::logic_error("screening pattern alternative has no literal start");
  out.emplace_back(s.substr(0, n));
}

}  // namespace

StartFilter::StartFilter() : masks_(CLASSES * CLASSES * CLASSES, 0) {}

void StartFilter::add_literal(std::string_view literal, std::uint32_t bits) {
  std::vector<std::uint32_t> classes;
  std::vector<std::uint32_t> keys;
  literal_keys(literal, 0, classes, keys);
  for (std::uint32_t key : keys) masks_[key] |= bits;
}

std::uint32_t StartFilter::at(std::string_view text, std::size_t pos) const {
  std::uint32_t key = 0;
  for (std::size_t i = 0; i < KEY_CHARS; ++i) {
    std::uint32_t cls = pos + i < text.size() ? CLASS_OF.of[static_cast<unsigned char>(text[pos + i])] : CLASS_OTHER;
    key = key * CLASSES + cls;
  }
  return masks_[key];
}

std::size_t StartFilter::next(std::string_view text, std::size_t from, std::uint32_t wanted,
                              std::uint32_t* bits) const {
  const std::size_t size = text.size();
  if (from >= size) return npos;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  auto cls = [&](std::size_t i) -> std::uint32_t { return i < size ? CLASS_OF.of[bytes[i]] : CLASS_OTHER; };
  std::uint32_t c1 = cls(from), c2 = cls(from + 1);
  for (std::size_t pos = from; pos < size; ++pos) {
    std::uint32_t c3 = cls(pos + 2);
    std::uint32_t found = masks_[(c1 * CLASSES + c2) * CLASSES + c3] & wanted;
    if (found) {
      *bits = found;
      return pos;
    }
    c1 = c2;
    c2 = c3;
  }
  return npos;
}

std::vector<std::string> start_literals(std::string_view pattern) {
  std::vector<std::string> out;
  for (std::string_view alternative : split_alternatives(pattern)) collect_starts(alternative, out);
  return out;
}

Regex::Regex(std::string_view pattern, std::uint32_t flags) : code_(nullptr) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_USE_OFFSET_LIMIT;
  if (flags & caseless) options |= PCRE2_CASELESS;
  if (flags & verbose) options |= PCRE2_EXTENDED;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                        &error_offset, nullptr);
  if (!code_) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("screening pattern does not compile at offset " + std::to_string(error_offset) +
                           ": " + reinterpret_cast<const char*>(message));
  }
  std::uint32_t groups = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups);
  if (groups + 1 > MATCH_PAIRS) {
    pcre2_code_free(code_);
    throw std::logic_error("screening pattern has too many capture groups");
  }
}

Regex::Regex(Regex&& o) noexcept
    : code_(o.code_),
      jit_code_(o.jit_code_.exchange(nullptr)),
      jit_tried_(o.jit_tried_.load()),
      filtered_(o.filtered_),
      filter_(std::move(o.filter_)) {
  o.code_ = nullptr;
}

Regex::~Regex() {
  pcre2_code_free(jit_code_.load());
  pcre2_code_free(code_);
}

pcre2_code* Regex::jit_code_for(std::size_t text_bytes) const {
  if (text_bytes < JIT_MIN_TEXT_BYTES) return nullptr;
  if (pcre2_code* ready = jit_code_.load(std::memory_order_acquire)) return ready;
  if (jit_tried_.load(std::memory_order_acquire)) return nullptr;
  static std::mutex compiling;
  const std::lock_guard<std::mutex> lock(compiling);
  if (!jit_tried_.load(std::memory_order_relaxed)) {
    // Without JIT support the interpreter runs the same pattern, only slower.
    pcre2_code* copy = pcre2_code_copy(code_);
    if (copy && pcre2_jit_compile(copy, PCRE2_JIT_COMPLETE) == 0) jit_code_.store(copy, std::memory_order_release);
    else pcre2_code_free(copy);
    jit_tried_.store(true, std::memory_order_release);
  }
  return jit_code_.load(std::memory_order_acquire);
}

void Regex::set_start_filter(StartFilter filter) {
  filter_ = std::move(filter);
  filtered_ = true;
}

RegexMatch Regex::find_starting_within(std::string_view text, std::size_t offset, std::size_t last_start) const {
  RegexMatch m;
  Scratch& s = scratch();
  if (!s.ok() || offset > text.size()) {
    m.outcome = MatchOutcome::error;
    m.begin = offset > text.size() ? text.size() : offset;
    m.end = text.size();
    return m;
  }
  PCRE2_SIZE limit = last_start >= text.size() ? PCRE2_UNSET : last_start;
  // pcre2_jit_match skips checks that pcre2_match repeats on every call.
  pcre2_code* jit = jit_code_for(text.size());
  int rc = jit ? pcre2_jit_match(jit, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, s.data(),
                                 s.context(limit, true))
               : pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, s.data(),
                             s.context(limit, false));
  if (rc == PCRE2_ERROR_NOMATCH) return m;
  if (rc < 0) {
    m.outcome = MatchOutcome::error;
    m.begin = offset;
    m.end = text.size();
    return m;
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data());
  m.outcome = MatchOutcome::match;
  m.begin = ov[0];
  m.end = ov[1];
  m.group = rc > 0 ? static_cast<std::size_t>(rc - 1) : 0;
  if (rc >= 2 && ov[2] != PCRE2_UNSET) {
    m.group_begin = ov[2];
    m.group_end = ov[3];
  } else {
    m.group_begin = m.begin;
    m.group_end = m.end;
  }
  return m;
}

RegexMatch Regex::find(std::string_view text, std::size_t offset) const {
  if (!filtered_) return find_starting_within(text, offset, StartFilter::npos);
  std::size_t pos = offset;
  for (;;) {
    std::uint32_t bits = 0;
    std::size_t start = filter_.next(text, pos, 1, &bits);
    if (start == StartFilter::npos) return {};
    RegexMatch m = find_starting_within(text, start, start);
    if (m.outcome != MatchOutcome::no_match) return m;
    pos = start + 1;
  }
}

MatchOutcome Regex::test(std::string_view text) const { return find(text, 0).outcome; }

ScopedMatchLimit::ScopedMatchLimit(std::uint32_t limit) : saved_(match_limit_override) {
  match_limit_override = limit;
}

ScopedMatchLimit::~ScopedMatchLimit() { match_limit_override = saved_; }

}  // namespace kelvo::pipeline
