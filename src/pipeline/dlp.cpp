#include "pipeline/dlp.h"
#include "pipeline/paste_forms.h"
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

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Replaces each span (in order, not overlapping) of the reading by the mark, keeping
// its map in step when it has one: a mark stands for all the original bytes its span
// covered.
void replace_spans(Reading& reading, bool mapped, std::size_t original_size, const std::vector<Span>& spans,
                   std::string_view mark) {
  if (spans.empty()) return;
  const std::string& text = reading.text;
  const std::vector<Origin>& origin = reading.origin;
  std::string out;
  std::vector<Origin> map;
  out.reserve(text.size());
  if (mapped) map.reserve(origin.size());
  std::size_t pos = 0;
  for (const Span& span : spans) {
    out.append(text, pos, span.begin - pos);
    out += mark;
    if (mapped) {
      map.insert(map.end(), origin.begin() + pos, origin.begin() + span.begin);
      const std::uint32_t from = span.begin < origin.size() ? origin[span.begin].begin
                                                            : static_cast<std::uint32_t>(original_size);
      const std::uint32_t to = span.end > span.begin ? origin[span.end - 1].end : from;
      map.insert(map.end(), mark.size(), Origin{from, to, true});
    }
    pos = span.end;
  }
  out.append(text, pos, std::string::npos);
  if (mapped) {
    map.insert(map.end(), origin.begin() + pos, origin.end());
    reading.origin = std::move(map);
  }
  reading.text = std::move(out);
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

// The verdict on one reading of a text.
DlpVerdict detect_in(std::string_view text) {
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

// Every finding of one reading replaced in place, detector after detector, then cards.
void redact_reading(Reading& reading, bool mapped, std::size_t original_size) {
  for (const DlpDetector& detector : DLP_DETECTORS) {
    replace_spans(reading, mapped, original_size, spans_of(detector, reading.text), redaction_mark(detector.name));
  }
  replace_spans(reading, mapped, original_size, card_spans(reading.text), redaction_mark(CARD_DETECTOR_NAME));
}

// `text` with the findings of one of its readings redacted; a text whose reading holds
// none comes back as it is, and only one that holds some is read again with a map.
std::string redacted_as(std::string text, PasteForms forms) {
  std::optional<Reading> plain = read_as(text, forms, false);
  if (forms == PasteForms::pasted && !plain) return text;  // nothing beyond the hidden reading
  if (!detect_in(plain ? plain->text : text).detected) return text;
  if (!plain) {
    Reading reading{std::move(text), {}};
    redact_reading(reading, false, reading.text.size());
    return std::move(reading.text);
  }
  Reading mapped = *read_as(text, forms, true);
  redact_reading(mapped, true, text.size());
  return carried_back(text, mapped);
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

// The text is read as pasted (wraps joined, full-width and percent-encoded forms
// undone) where that reads differently, then as it shows (hidden characters left out).
// The pasted reading names a wrapped key by all of it: "sk-ant-" broken early reads
// as the generic "sk-" key on its first line alone.
DlpVerdict dlp_detect(std::string_view text) {
  if (const std::optional<Reading> pasted = read_as(text, PasteForms::pasted, false)) {
    if (DlpVerdict verdict = detect_in(pasted->text); verdict.detected) return verdict;
  }
  const std::optional<Reading> visible = read_as(text, PasteForms::hidden, false);
  return detect_in(visible ? visible->text : text);
}

// The pasted reading goes first: a wrapped key whose first line alone already looks
// like a key is then redacted whole, not up to the break. What is left is redacted as
// it shows, which also covers what a join took apart ("BEGIN" and "RSA" on two lines).
std::string dlp_redact(std::string_view text) {
  return redacted_as(redacted_as(std::string(text), PasteForms::pasted), PasteForms::hidden);
}

}  // namespace kelvo::pipeline
