#define PCRE2_CODE_UNIT_WIDTH 8
#include "pipeline/regex.h"
#include "util/text.h"

#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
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

// Character classes of the start filter: the 26 ASCII letters by their folding, digits,
// a few characters outside ASCII that literals hold, and everything else.
constexpr std::uint32_t CLASS_OTHER = 0;
constexpr std::uint32_t CLASS_DIGIT = 27;
constexpr std::uint32_t CLASS_EXTRA = 28;
constexpr std::uint32_t MAX_EXTRA_CLASSES = 4;
constexpr std::uint32_t CLASSES = CLASS_EXTRA + MAX_EXTRA_CLASSES;
constexpr std::size_t KEY_CHARS = 3;

constexpr std::uint32_t ascii_class(unsigned char c) {
  if (c >= 'a' && c <= 'z') return 1 + (c - 'a');
  if (c >= 'A' && c <= 'Z') return 1 + (c - 'A');
  if (c >= '0' && c <= '9') return CLASS_DIGIT;
  return CLASS_OTHER;
}

struct ClassTable {
  unsigned char of[128];
  constexpr ClassTable() : of() {
    for (int c = 0; c < 128; ++c) of[c] = static_cast<unsigned char>(ascii_class(static_cast<unsigned char>(c)));
  }
};
constexpr ClassTable CLASS_OF{};

// The length of the sequence a lead byte opens, or 1 when the bytes after it do not
// continue it (a match never spans such bytes, and one may start right after them).
std::size_t sequence_length(const unsigned char* bytes, std::size_t size, std::size_t pos) {
  const unsigned char lead = bytes[pos];
  const std::size_t n = lead >= 0xF5 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
  if (pos + n > size) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((bytes[pos + i] & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Every character that matches cp without case: its case closure.
template <typename F>
void for_each_case_partner(char32_t cp, F&& each) {
  USet* set = uset_open(static_cast<UChar32>(cp), static_cast<UChar32>(cp));
  uset_closeOver(set, USET_CASE_INSENSITIVE);
  UErrorCode status = U_ZERO_ERROR;
  for (int32_t i = 0; i < uset_getItemCount(set); ++i) {
    UChar32 first = 0, last = 0;
    if (uset_getItem(set, i, &first, &last, nullptr, 0, &status) != 0) continue;  // strings
    for (UChar32 c = first; c <= last; ++c) each(static_cast<char32_t>(c));
  }
  uset_close(set);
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

bool collect_starts(std::string_view alternative, std::vector<std::string>& out, const std::string& continuation);

// The characters a match of `slot` can begin with, as the filter reads a set: "[...]",
// or nothing when that is not known.
std::string first_characters(std::string_view slot) {
  std::vector<std::string> starts;
  // A slot that may be empty or opens with a class: anything may follow. Told by the
  // return, not an exception: the detectors are built on every screened question, and
  // a first throw costs the process its unwinder's tables.
  try {
    if (!collect_starts(slot, starts, std::string())) return {};
  } catch (const std::logic_error&) {
    return {};
  }
  std::string set = "[";
  for (const std::string& literal : starts) {
    std::size_t end = 0;
    util::next_code_point(literal, end);
    set.append(literal, 0, end);
  }
  return set + "]";
}

// `continuation` is what the pattern asks for after this alternative, where known.
// False when an alternative has no literal start (what was collected is then partial).
bool collect_starts(std::string_view alternative, std::vector<std::string>& out, const std::string& continuation) {
  std::string_view s = trim_layout(alternative);
  for (std::string_view open : {std::string_view("(?:"), std::string_view("(?i:")}) {
    if (!s.starts_with(open)) continue;
    std::size_t close = closing_paren(s, 0);
    std::string_view after = s.substr(close + 1);
    const bool optional = !after.empty() && (after.front() == '?' || after.front() == '*');
    const bool repeated = !after.empty() && std::string_view("*+{").find(after.front()) != std::string_view::npos;
    if (optional) after.remove_prefix(after.size() > 1 && after[1] == '+' ? 2 : 1);
    // After one pass through a group that may repeat, the group itself may follow.
    std::string next;
    if (!repeated) {
      next = trim_layout(after);
      if (!continuation.empty()) next += " " + continuation;
    }
    for (std::string_view part : split_alternatives(s.substr(open.size(), close - open.size()))) {
      if (!collect_starts(part, out, next)) return false;
    }
    return !optional || collect_starts(after, out, continuation);
  }
  if (s.starts_with("\\b")) s.remove_prefix(2);
  // The literal characters up to the first special one, less a quantified last one.
  auto literal_run = [](std::string_view rest, bool* quantified) {
    std::size_t n = 0;
    while (n < rest.size() && std::string_view("\\[](){}?*+|.^$ \n\t").find(rest[n]) == std::string_view::npos) ++n;
    *quantified = n > 0 && n < rest.size() && (rest[n] == '?' || rest[n] == '*' || rest[n] == '{');
    return *quantified ? n - 1 : n;
  };
  bool quantified = false;
  std::size_t n = literal_run(s, &quantified);
  if (n == 0) return false;
  std::string literal(s.substr(0, n));
  // A run of white space that must follow ("how\s+to") joins the literal as a blank,
  // and the literal goes on after it.
  std::string_view rest = s.substr(n);
  while (!quantified) {
    std::size_t run = rest.starts_with("\\s++") ? 4 : rest.starts_with("\\s+") ? 3 : 0;
    if (run == 0) break;
    literal += ' ';
    rest.remove_prefix(run);
    n = literal_run(rest, &quantified);
    literal.append(rest.substr(0, n));
    rest.remove_prefix(n);
    if (n == 0) break;
  }
  // A literal that makes up its whole alternative ("how\s+to" in a list of requests)
  // also tells what may come after it: white space, then the first character of the
  // next slot. Written " " for a run that must be there, "*" for one that may.
  if (!quantified && trim_layout(rest).empty() && !continuation.empty() && literal.back() != ' ') {
    std::string_view next = trim_layout(continuation);
    std::string gap;
    if (next.starts_with("\\s{0,")) {
      std::size_t close = next.find('}');
      if (close != std::string_view::npos) {
        gap = "*";
        next.remove_prefix(close + 1);
      }
    } else if (next.starts_with("\\s*")) {
      gap = "*";
      next.remove_prefix(3);
    } else if (next.starts_with("\\s+")) {
      gap = " ";
      next.remove_prefix(3);
    }
    if (!gap.empty()) {
      if (!next.empty() && next.front() == '+') next.remove_prefix(1);
      const std::string first = first_characters(next);
      if (!first.empty()) literal += gap + first;
    }
  }
  out.push_back(std::move(literal));
  return true;
}

}  // namespace

// At most one row for each of the CLASSES * CLASSES pairs, and row 0.
static_assert(CLASSES * CLASSES < UINT16_MAX);

StartFilter::StartFilter() : row_of_(CLASSES * CLASSES, 0), rows_(CLASSES, 0) {
  // The characters outside ASCII that match an ASCII letter without case share that
  // letter's class. A fixed table: asking ICU for the closure of each letter at every
  // start cost a process that screens one question its case-closure code and data pages.
  for (const auto& [partner, letter] : ASCII_LETTER_CASE_PARTNERS) {
    partners_.emplace_back(partner, ascii_class(static_cast<unsigned char>(letter)));
    std::string bytes;
    util::append_utf8(bytes, partner);
    partner_lead_[static_cast<unsigned char>(bytes[0])] = true;
  }
}

std::uint32_t StartFilter::class_of_literal_character(char32_t cp) {
  if (cp < 0x80) return ascii_class(static_cast<unsigned char>(cp));
  const auto folded = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
  if (folded < 0x80) return ascii_class(static_cast<unsigned char>(folded));
  for (std::size_t i = 0; i < folded_extra_.size(); ++i) {
    if (folded_extra_[i] == folded) return CLASS_EXTRA + static_cast<std::uint32_t>(i);
  }
  if (folded_extra_.size() == MAX_EXTRA_CLASSES) throw std::logic_error("too many start characters outside ASCII");
  const std::uint32_t cls = CLASS_EXTRA + static_cast<std::uint32_t>(folded_extra_.size());
  folded_extra_.push_back(folded);
  for_each_case_partner(cp, [&](char32_t partner) {
    partners_.emplace_back(partner, cls);
    std::string bytes;
    util::append_utf8(bytes, partner);
    partner_lead_[static_cast<unsigned char>(bytes[0])] = true;
  });
  return cls;
}

void StartFilter::add_literal(std::string_view literal, std::uint32_t bits) {
  Literal entry{0, bits, {}};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < KEY_CHARS; ++i) {
    if (pos >= literal.size() || literal[pos] == ' ') throw std::logic_error("start literal shorter than three characters");
    entry.key = entry.key * CLASSES + class_of_literal_character(util::next_code_point(literal, pos));
  }
  // A character outside ASCII past the key stands for any character: its case
  // partners are not worth telling apart there.
  auto item_of = [&](std::size_t& at) {
    const auto c = static_cast<unsigned char>(literal[at]);
    if (c < 0x80) {
      ++at;
      return Item{Item::classes, 1u << ascii_class(c)};
    }
    util::next_code_point(literal, at);
    return Item{Item::any};
  };
  while (pos < literal.size()) {
    const char c = literal[pos];
    if (c == ' ' || c == '*') {
      entry.rest.push_back(Item{c == ' ' ? Item::space_run : Item::optional_space});
      ++pos;
    } else if (c == '[') {
      Item set{Item::classes};
      for (++pos; pos < literal.size() && literal[pos] != ']';) {
        const Item one = item_of(pos);
        if (one.kind == Item::any) set.kind = Item::any;
        set.set |= one.set;
      }
      if (pos == literal.size()) throw std::logic_error("unclosed set in start literal");
      ++pos;
      entry.rest.push_back(set);
    } else {
      entry.rest.push_back(item_of(pos));
    }
  }
  std::uint16_t& row = row_of_[entry.key / CLASSES];
  if (row == 0) {
    row = static_cast<std::uint16_t>(rows_.size() / CLASSES);
    rows_.resize(rows_.size() + CLASSES, 0);
  }
  rows_[row * CLASSES + entry.key % CLASSES] |= bits;
  // The same literal for several patterns is checked once for all of them.
  for (Literal& known : literals_) {
    if (known.key == entry.key && known.rest == entry.rest) {
      known.bits |= bits;
      return;
    }
  }
  auto at = std::upper_bound(literals_.begin(), literals_.end(), entry.key,
                             [](std::uint32_t key, const Literal& l) { return key < l.key; });
  literals_.insert(at, std::move(entry));
}

bool StartFilter::rest_matches(std::string_view text, std::size_t pos, const Literal& literal) const {
  std::size_t length = 1;
  for (std::size_t i = 0; i < KEY_CHARS; ++i) {
    class_at(text, pos, &length);
    pos += length;
  }
  for (const Item& want : literal.rest) {
    if (want.kind == Item::space_run || want.kind == Item::optional_space) {
      // PCRE2's \s is a subset of Unicode's White_Space.
      std::size_t blanks = 0;
      while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
          if (c != ' ' && (c < '\t' || c > '\r')) break;
          ++pos;
        } else {
          std::size_t next = pos;
          if (!util::is_white_space(util::next_code_point(text, next))) break;
          pos = next;
        }
        ++blanks;
      }
      if (blanks == 0 && want.kind == Item::space_run) return false;
    } else {
      if (pos >= text.size()) return false;
      const std::uint32_t cls = class_at(text, pos, &length);
      if (want.kind == Item::classes && !(want.set >> cls & 1)) return false;
      pos += length;
    }
  }
  return true;
}

std::uint32_t StartFilter::confirmed(std::string_view text, std::size_t pos, std::uint32_t key,
                                     std::uint32_t found) const {
  auto it = std::lower_bound(literals_.begin(), literals_.end(), key,
                             [](const Literal& l, std::uint32_t k) { return l.key < k; });
  std::uint32_t bits = 0;
  for (; it != literals_.end() && it->key == key; ++it) {
    if ((it->bits & found & ~bits) && rest_matches(text, pos, *it)) bits |= it->bits & found;
  }
  return bits;
}

std::uint32_t StartFilter::class_of_non_ascii(std::string_view text, std::size_t pos, std::size_t* length) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (!partner_lead_[bytes[pos]]) {
    *length = sequence_length(bytes, text.size(), pos);
    return CLASS_OTHER;
  }
  std::size_t next = pos;
  const char32_t cp = util::next_code_point(text, next);
  *length = next - pos;
  for (const auto& [partner, cls] : partners_) {
    if (partner == cp) return cls;
  }
  return CLASS_OTHER;
}

inline std::uint32_t StartFilter::mask_of(std::uint32_t key) const {
  return rows_[row_of_[key / CLASSES] * CLASSES + key % CLASSES];
}

inline std::uint32_t StartFilter::class_at(std::string_view text, std::size_t pos, std::size_t* length) const {
  if (pos >= text.size()) {
    *length = 1;
    return CLASS_OTHER;
  }
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    *length = 1;
    return CLASS_OF.of[c];
  }
  return class_of_non_ascii(text, pos, length);
}

std::uint32_t StartFilter::at(std::string_view text, std::size_t pos) const {
  std::uint32_t key = 0;
  for (std::size_t i = 0, p = pos; i < KEY_CHARS; ++i) {
    std::size_t length = 1;
    key = key * CLASSES + class_at(text, p, &length);
    p += length;
  }
  const std::uint32_t found = mask_of(key);
  return found ? confirmed(text, pos, key, found) : 0;
}

std::size_t StartFilter::next(std::string_view text, std::size_t from, std::uint32_t wanted,
                              std::uint32_t* bits) const {
  const std::size_t size = text.size();
  if (from >= size) return npos;
  // A window of three characters slides on by one character at a time: a match only
  // ever starts at the first byte of one.
  std::size_t l1 = 1, l2 = 1, l3 = 1;
  std::uint32_t c1 = class_at(text, from, &l1);
  std::uint32_t c2 = class_at(text, from + l1, &l2);
  std::uint32_t c3 = class_at(text, from + l1 + l2, &l3);
  for (std::size_t pos = from; pos < size;) {
    const std::uint32_t pair = c1 * CLASSES + c2;
    if (const std::uint32_t found = rows_[row_of_[pair] * CLASSES + c3] & wanted) {
      if (const std::uint32_t sure = confirmed(text, pos, pair * CLASSES + c3, found)) {
        *bits = sure;
        return pos;
      }
    }
    pos += l1;
    c1 = c2;
    l1 = l2;
    c2 = c3;
    l2 = l3;
    c3 = class_at(text, pos + l1 + l2, &l3);
  }
  return npos;
}

std::vector<std::string> start_literals(std::string_view pattern) {
  std::vector<std::string> out;
  for (std::string_view alternative : split_alternatives(pattern)) {
    if (!collect_starts(alternative, out, std::string())) {
      throw std::logic_error("screening pattern alternative has no literal start");
    }
  }
  return out;
}

Regex::Regex(std::string_view pattern, std::uint32_t flags) : pattern_(pattern), flags_(flags) {}

Regex::Regex(Regex&& o) noexcept
    : pattern_(std::move(o.pattern_)),
      flags_(o.flags_),
      code_(o.code_.exchange(nullptr)),
      jit_code_(o.jit_code_.exchange(nullptr)),
      jit_tried_(o.jit_tried_.load()),
      filter_(std::move(o.filter_)) {}

Regex::~Regex() {
  // Most patterns never compile in a short process (and a moved-from one holds none):
  // no call into PCRE2, whose code pages such a process need not touch at all.
  if (pcre2_code* jit = jit_code_.load()) pcre2_code_free(jit);
  if (pcre2_code* code = code_.load()) pcre2_code_free(code);
}

pcre2_code* Regex::code() const {
  if (pcre2_code* ready = code_.load(std::memory_order_acquire)) return ready;
  static std::mutex compiling;
  const std::lock_guard<std::mutex> lock(compiling);
  if (pcre2_code* ready = code_.load(std::memory_order_relaxed)) return ready;
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_USE_OFFSET_LIMIT;
  if (flags_ & caseless) options |= PCRE2_CASELESS;
  if (flags_ & verbose) options |= PCRE2_EXTENDED;
  if (flags_ & anchored) options |= PCRE2_ANCHORED;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), options,
                                       &error, &error_offset, nullptr);
  if (!compiled) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("screening pattern does not compile at offset " + std::to_string(error_offset) +
                           ": " + reinterpret_cast<const char*>(message));
  }
  std::uint32_t groups = 0;
  pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &groups);
  if (groups + 1 > MATCH_PAIRS) {
    pcre2_code_free(compiled);
    throw std::logic_error("screening pattern has too many capture groups");
  }
  code_.store(compiled, std::memory_order_release);
  return compiled;
}

pcre2_code* Regex::jit_code_for(std::size_t text_bytes) const {
  if (text_bytes < JIT_MIN_TEXT_BYTES) return nullptr;
  if (pcre2_code* ready = jit_code_.load(std::memory_order_acquire)) return ready;
  if (jit_tried_.load(std::memory_order_acquire)) return nullptr;
  static std::mutex compiling;
  const std::lock_guard<std::mutex> lock(compiling);
  if (!jit_tried_.load(std::memory_order_relaxed)) {
    // Without JIT support the interpreter runs the same pattern, only slower.
    pcre2_code* copy = pcre2_code_copy(code());
    if (copy && pcre2_jit_compile(copy, PCRE2_JIT_COMPLETE) == 0) jit_code_.store(copy, std::memory_order_release);
    else pcre2_code_free(copy);
    jit_tried_.store(true, std::memory_order_release);
  }
  return jit_code_.load(std::memory_order_acquire);
}

void Regex::set_start_filter(StartFilter filter) { filter_ = std::make_unique<const StartFilter>(std::move(filter)); }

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
               : pcre2_match(code(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, s.data(),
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
  if (!filter_) return find_starting_within(text, offset, StartFilter::npos);
  std::size_t pos = offset;
  for (;;) {
    std::uint32_t bits = 0;
    std::size_t start = filter_->next(text, pos, 1, &bits);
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
