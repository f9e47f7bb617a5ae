#include "pipeline/dlp.h"
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace kelvo::pipeline {
namespace {

struct DetectorSource {
  std::string_view name;
  std::string_view pattern;
  // What every match holds, byte for byte (the vendor prefix; "a|b" for either); the
  // keyword pattern opens with common letters instead and gets a start filter.
  std::string_view required;
  bool start_filter = false;
};

// Vendor key and token formats, in the order that decides a finding's name: the
// Anthropic prefix begins with the generic "sk-", so it must come first. None is
// anchored or bounded by word boundaries: a key glued to other text is still a key.
// The JWT runs are possessive with (*SKIP): a run cannot end in a dot, so a failed
// attempt resumes after the run instead of rescanning it from every "eyJ" inside.
constexpr std::array<DetectorSource, DLP_DETECTOR_COUNT> DETECTOR_SOURCES = {{
    {"Anthropic API Key", R"(sk-ant-[A-Za-z0-9-]{20,})", "sk-ant-"},
    {"API Key (OpenAI / Generic)", R"(sk-[A-Za-z0-9_-]{20,})", "sk-"},
    {"Google API Key", R"(AIza[A-Za-z0-9_-]{35})", "AIza"},
    {"GitHub Token", R"(gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,})", "gh|github_pat_"},
    {"Groq API Key", R"(gsk_[A-Za-z0-9]{20,})", "gsk_"},
    {"Perplexity API Key", R"(pplx-[A-Za-z0-9]{20,})", "pplx-"},
    {"xAI API Key", R"(xai-[A-Za-z0-9]{20,})", "xai-"},
    {"Slack Token", R"(xox[baprs]-[A-Za-z0-9-]{10,})", "xox"},
    {"Stripe Live Key", R"([sr]k_live_[A-Za-z0-9]{20,})", "k_live_"},
    {"AWS Access Key", R"(AKIA[A-Z0-9]{16})", "AKIA"},
    {"JWT Token", R"(eyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.eyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.[A-Za-z0-9_-]{10,})", "eyJ"},
    {"Private Key Block", R"(-----BEGIN\s+(?:(?:RSA|EC|DSA|OPENSSH)\s+)?PRIVATE\s+KEY-----)", "-----BEGIN"},
    // Case-insensitive on the keyword only; the value class already holds both cases.
    {"API Key / Secret Token",
     R"((?i:api[_-]?key|secret[_-]?key|access[_-]?token|bearer)\s*[=:]\s*['"]?[A-Za-z0-9_-]{20,})", "", true},
}};

constexpr std::size_t CARD_MIN_DIGITS = 13;

constexpr std::size_t CARD_MAX_DIGITS = 19;

const std::vector<DlpDetector>& detectors() {
  static const std::vector<DlpDetector> list = [] {
    std::vector<DlpDetector> built;
    built.reserve(DETECTOR_SOURCES.size());
    for (const auto& source : DETECTOR_SOURCES) {
      Regex pattern(source.pattern);
      if (source.start_filter) {
        StartFilter filter;
        for (const std::string& literal : start_literals(source.pattern)) filter.add_literal(literal, 1);
        pattern.set_start_filter(std::move(filter));
      }
      built.push_back({std::move(pattern), source.name, source.required});
    }
    return built;
  }();
  return list;
}

const Regex& card_regex() {
  static const Regex pattern(CARD_NUMBER_PATTERN);
  return pattern;
}

constexpr bool is_ascii_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The UTF-8 lead bytes that can begin a decimal digit outside ASCII (Arabic-Indic,
// Devanagari, full-width, ...), so that other text is passed over without decoding.
struct DigitLeads {
  bool lead[256] = {};
  DigitLeads() {
    UErrorCode status = U_ZERO_ERROR;
    USet* set = uset_openEmpty();
    uset_applyIntPropertyValue(set, UCHAR_GENERAL_CATEGORY_MASK, U_GC_ND_MASK, &status);
    if (U_FAILURE(status)) {
      for (int b = 0xC2; b < 0xF5; ++b) lead[b] = true;
    } else {
      for (int32_t i = 0; i < uset_getItemCount(set); ++i) {
        UChar32 first = 0, last = 0;
        if (uset_getItem(set, i, &first, &last, nullptr, 0, &status) != 0) continue;
        std::string a, b;
        util::append_utf8(a, static_cast<char32_t>(std::max<UChar32>(first, 0x80)));
        util::append_utf8(b, static_cast<char32_t>(last));
        if (last < 0x80) continue;
        for (int c = static_cast<unsigned char>(a[0]); c <= static_cast<unsigned char>(b[0]); ++c) lead[c] = true;
      }
    }
    uset_close(set);
  }
};

// Where a card candidate may begin: a digit (the pattern's \d is any decimal digit),
// and for an ASCII digit only where no ASCII word character precedes it. PCRE2 cannot
// skip ahead to the next Unicode digit by itself, so this scan does it and the pattern
// is tried only there.
std::size_t next_card_start(std::string_view text, std::size_t from) {
  static const DigitLeads leads;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = from; i < text.size(); ++i) {
    const unsigned char c = bytes[i];
    if (c >= '0' && c <= '9') {
      if (i == 0 || !is_ascii_word_byte(bytes[i - 1])) return i;
    } else if (leads.lead[c]) {
      std::size_t next = i;
      if (util::decimal_digit_value(util::next_code_point(text, next)) >= 0) return i;
    }
  }
  return std::string_view::npos;
}

// The leftmost card candidate at or after `from`.
RegexMatch find_card(std::string_view text, std::size_t from) {
  const Regex& pattern = card_regex();
  for (std::size_t start = next_card_start(text, from); start != std::string_view::npos;
       start = next_card_start(text, start + 1)) {
    RegexMatch m = pattern.find_starting_within(text, start, start);
    if (m.outcome != MatchOutcome::no_match) return m;
  }
  return {};
}

// The prefix check only saves compiling a pattern, which matters for the short texts of
// a short process (a question); past this size, or once the pattern is compiled,
// PCRE2's own scan for the prefix is cheaper than ours in front of it.
constexpr std::size_t PREFIX_CHECK_MAX_BYTES = 2 * 1024;

// Whether the text may hold a match: it holds one of the detector's required prefixes
// ("a|b": either), or is not worth checking for them.
bool may_match(const DlpDetector& detector, std::string_view text) {
  if (detector.required.empty() || text.size() > PREFIX_CHECK_MAX_BYTES || detector.pattern.compiled()) return true;
  std::string_view rest = detector.required;
  for (;;) {
    const std::size_t bar = rest.find('|');
    if (text.find(rest.substr(0, bar)) != std::string_view::npos) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

std::string redaction_mark(std::string_view name) {
  std::string mark = "[REDACTED_";
  mark += name;
  mark += ']';
  return mark;
}

// Characters that show as nothing (zero-width spaces and joiners, the soft hyphen, the
// byte-order mark: Unicode's default-ignorable code points). A key with one inside
// still reads, and often still works, as the key, so the screens look past them.
// None is ASCII; this table holds the UTF-8 lead bytes that can begin one, so ASCII,
// Cyrillic or CJK text is passed over without decoding.
struct HiddenLeads {
  bool lead[256] = {};
  HiddenLeads() {
    UErrorCode status = U_ZERO_ERROR;
    USet* set = uset_openEmpty();
    uset_applyIntPropertyValue(set, UCHAR_DEFAULT_IGNORABLE_CODE_POINT, 1, &status);
    if (U_FAILURE(status)) {
      // Without the property every lead byte is a candidate; the per-character check decides.
      for (int b = 0xC2; b < 0xF5; ++b) lead[b] = true;
    } else {
      for (int32_t i = 0; i < uset_getItemCount(set); ++i) {
        UChar32 first = 0, last = 0;
        if (uset_getItem(set, i, &first, &last, nullptr, 0, &status) != 0) continue;  // strings: none
        std::string a, b;
        util::append_utf8(a, static_cast<char32_t>(first));
        util::append_utf8(b, static_cast<char32_t>(last));
        for (int c = static_cast<unsigned char>(a[0]); c <= static_cast<unsigned char>(b[0]); ++c) lead[c] = true;
      }
    }
    uset_close(set);
  }
};

bool is_hidden(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_DEFAULT_IGNORABLE_CODE_POINT); }

// The text the detectors read. For a text with hidden characters it is a copy without
// them, and every byte of the copy knows the bytes of the original it stands for, so
// that a redaction of the copy can be carried back: the mark then covers the hidden
// characters inside a secret too, and those outside any finding stay where they were.
struct Origin {
  std::uint32_t begin;
  std::uint32_t end;
};

struct Screened {
  std::string text;
  std::vector<Origin> origin;  // one per byte of text; empty when nothing was hidden
  std::size_t original_size = 0;
};

// Offsets in the map are 32 bits; no text the product keeps comes near this (a record
// is far smaller), and a longer one is screened as it is.
constexpr std::size_t MAX_MAPPED_BYTES = UINT32_MAX;

// The offset of the first hidden character at or after `from`, or npos.
std::size_t find_hidden(std::string_view text, std::size_t from, std::size_t* length) {
  static const HiddenLeads leads;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = from; i < text.size(); ++i) {
    if (!leads.lead[bytes[i]]) continue;
    std::size_t next = i;
    if (is_hidden(util::next_code_point(text, next))) {
      *length = next - i;
      return i;
    }
  }
  return std::string_view::npos;
}

// The copy without hidden characters, or nothing when the text has none (the common case).
std::optional<Screened> without_hidden(std::string_view text) {
  std::size_t length = 0;
  std::size_t at = find_hidden(text, 0, &length);
  if (at == std::string_view::npos || text.size() > MAX_MAPPED_BYTES) return std::nullopt;
  Screened s;
  s.original_size = text.size();
  s.text.reserve(text.size());
  s.origin.reserve(text.size());
  std::size_t pos = 0;
  while (at != std::string_view::npos) {
    for (std::size_t i = pos; i < at; ++i) s.origin.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1)});
    s.text.append(text, pos, at - pos);
    pos = at + length;
    at = find_hidden(text, pos, &length);
  }
  for (std::size_t i = pos; i < text.size(); ++i) s.origin.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1)});
  s.text.append(text, pos, std::string_view::npos);
  return s;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Replaces each span (in order, not overlapping) of the working text by the mark,
// keeping the map in step: a mark stands for all the original bytes its span covered.
void replace_spans(std::string& text, std::vector<Origin>* origin, std::size_t original_size,
                   const std::vector<Span>& spans, std::string_view mark) {
  if (spans.empty()) return;
  std::string out;
  std::vector<Origin> mapped;
  out.reserve(text.size());
  if (origin) mapped.reserve(origin->size());
  std::size_t pos = 0;
  for (const Span& span : spans) {
    out.append(text, pos, span.begin - pos);
    out += mark;
    if (origin) {
      mapped.insert(mapped.end(), origin->begin() + pos, origin->begin() + span.begin);
      const std::uint32_t from = span.begin < origin->size() ? (*origin)[span.begin].begin
                                                             : static_cast<std::uint32_t>(original_size);
      const std::uint32_t to = span.end > span.begin ? (*origin)[span.end - 1].end : from;
      mapped.insert(mapped.end(), mark.size(), Origin{from, to});
    }
    pos = span.end;
  }
  out.append(text, pos, std::string::npos);
  if (origin) {
    mapped.insert(mapped.end(), origin->begin() + pos, origin->end());
    *origin = std::move(mapped);
  }
  text = std::move(out);
}

// Every match of one detector. When the matcher gives up we cannot tell where a secret
// ends, so everything from that point on is one span.
std::vector<Span> spans_of(const DlpDetector& detector, const std::string& text) {
  std::vector<Span> spans;
  if (!may_match(detector, text)) return spans;
  RegexMatch m = detector.pattern.find(text, 0);
  while (m.outcome != MatchOutcome::no_match) {
    if (m.outcome == MatchOutcome::error) {
      spans.push_back({m.begin, text.size()});
      break;
    }
    spans.push_back({m.begin, m.end});
    if (m.end >= text.size()) break;
    m = detector.pattern.find(text, m.end);
  }
  return spans;
}

// The card numbers that pass the card test (the digits only, not the boundaries).
std::vector<Span> card_spans(const std::string& text) {
  std::vector<Span> spans;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    RegexMatch m = find_card(text, pos);
    if (m.outcome == MatchOutcome::no_match) break;
    if (m.outcome == MatchOutcome::error) {
      spans.push_back({m.begin, text.size()});
      break;
    }
    std::string_view candidate(text.data() + m.group_begin, m.group_end - m.group_begin);
    if (passes_card_test(candidate)) spans.push_back({m.group_begin, m.group_end});
    pos = m.end > m.begin ? m.end : m.end + 1;
  }
  return spans;
}

// The original with the working text's marks in place: bytes of the original that the
// working text left out (hidden characters) come back unless a mark covered them.
std::string carried_back(std::string_view original, const Screened& s) {
  std::string out;
  out.reserve(s.text.size() + 64);
  std::size_t done = 0;  // the original before this offset is accounted for
  for (std::size_t i = 0; i < s.text.size(); ++i) {
    const Origin o = s.origin[i];
    if (o.begin > done) out.append(original, done, o.begin - done);
    out += s.text[i];
    if (o.end > done) done = o.end;
  }
  if (done < original.size()) out.append(original, done, std::string_view::npos);
  return out;
}

DlpVerdict detect_visible(std::string_view text) {
  for (const DlpDetector& detector : DLP_DETECTORS) {
    if (may_match(detector, text) && detector.pattern.test(text) != MatchOutcome::no_match) {
      return {true, std::string(detector.name)};
    }
  }
  std::size_t pos = 0;
  while (pos <= text.size()) {
    RegexMatch m = find_card(text, pos);
    if (m.outcome == MatchOutcome::no_match) break;
    if (m.outcome == MatchOutcome::error ||
        passes_card_test(text.substr(m.group_begin, m.group_end - m.group_begin))) {
      return {true, std::string(CARD_DETECTOR_NAME)};
    }
    pos = m.end > m.begin ? m.end : m.end + 1;
  }
  return {};
}

}  // namespace

const DlpDetector* DlpDetectorList::begin() const { return detectors().data(); }

bool passes_card_test(std::string_view candidate) {
  std::array<int, CARD_MAX_DIGITS> digits{};
  std::size_t count = 0;
  // Every decimal digit the pattern matched counts with its own value, full-width and
  // other scripts' digits included.
  for (std::size_t pos = 0; pos < candidate.size();) {
    const int d = util::decimal_digit_value(util::next_code_point(candidate, pos));
    if (d < 0) continue;
    if (count == CARD_MAX_DIGITS) return false;
    digits[count++] = d;
  }
  if (count < CARD_MIN_DIGITS) return false;
  int sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int d = digits[count - 1 - i];
    if (i % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

DlpVerdict dlp_detect(std::string_view text) {
  if (std::optional<Screened> visible = without_hidden(text)) return detect_visible(visible->text);
  return detect_visible(text);
}

std::string dlp_redact(std::string_view text) {
  std::optional<Screened> visible = without_hidden(text);
  Screened plain;
  Screened& s = visible ? *visible : plain;
  if (!visible) {
    s.text.assign(text);
    s.original_size = text.size();
  }
  std::vector<Origin>* origin = visible ? &s.origin : nullptr;
  for (const DlpDetector& detector : DLP_DETECTORS) {
    replace_spans(s.text, origin, s.original_size, spans_of(detector, s.text), redaction_mark(detector.name));
  }
  replace_spans(s.text, origin, s.original_size, card_spans(s.text), redaction_mark(CARD_DETECTOR_NAME));
  return visible ? carried_back(text, s) : std::move(s.text);
}

}  // namespace kelvo::pipeline
