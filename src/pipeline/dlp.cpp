#include "pipeline/dlp.h"
#include "util/text.h"

#include <array>
#include <vector>

namespace kelvo::pipeline {
namespace {

struct DetectorSource {
  std::string_view name;
  std::string_view pattern;
  // Patterns that open with a vendor prefix are found fast by PCRE2 itself; the
  // keyword pattern opens with common letters and gets a start filter.
  bool start_filter = false;
};

// Vendor key and token formats, in the order that decides a finding's name: the
// Anthropic prefix begins with the generic "sk-", so it must come first. None is
// anchored or bounded by word boundaries: a key glued to other text is still a key.
// The JWT runs are possessive with (*SKIP): a run cannot end in a dot, so a failed
// attempt resumes after the run instead of rescanning it from every "eyJ" inside.
constexpr std::array<DetectorSource, DLP_DETECTOR_COUNT> DETECTOR_SOURCES = {{
    {"Anthropic API Key", R"(sk-ant-[A-Za-z0-9-]{20,})"},
    {"API Key (OpenAI / Generic)", R"(sk-[A-Za-z0-9_-]{20,})"},
    {"Google API Key", R"(AIza[A-Za-z0-9_-]{35})"},
    {"GitHub Token", R"(gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,})"},
    {"Groq API Key", R"(gsk_[A-Za-z0-9]{20,})"},
    {"Perplexity API Key", R"(pplx-[A-Za-z0-9]{20,})"},
    {"xAI API Key", R"(xai-[A-Za-z0-9]{20,})"},
    {"Slack Token", R"(xox[baprs]-[A-Za-z0-9-]{10,})"},
    {"Stripe Live Key", R"([sr]k_live_[A-Za-z0-9]{20,})"},
    {"AWS Access Key", R"(AKIA[A-Z0-9]{16})"},
    {"JWT Token", R"(eyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.eyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.[A-Za-z0-9_-]{10,})"},
    {"Private Key Block", R"(-----BEGIN\s+(?:(?:RSA|EC|DSA|OPENSSH)\s+)?PRIVATE\s+KEY-----)"},
    // Case-insensitive on the keyword only; the value class already holds both cases.
    {"API Key / Secret Token",
     R"((?i:api[_-]?key|secret[_-]?key|access[_-]?token|bearer)\s*[=:]\s*['"]?[A-Za-z0-9_-]{20,})", true},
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
      built.push_back({std::move(pattern), source.name});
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

// Where a card candidate may begin: an ASCII digit that no ASCII word character
// precedes, or the first byte of any character outside ASCII (a Unicode digit, or a
// digit after a Unicode letter). With Unicode digits PCRE2 cannot skip ahead to the
// next digit by itself, so this scan does it and the pattern is tried only there.
std::size_t next_card_start(std::string_view text, std::size_t from) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = from; i < text.size(); ++i) {
    unsigned char c = bytes[i];
    if (c >= 0xC0) return i;
    if (c >= '0' && c <= '9' && (i == 0 || !is_ascii_word_byte(bytes[i - 1]))) return i;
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

std::string redaction_mark(std::string_view name) {
  std::string mark = "[REDACTED_";
  mark += name;
  mark += ']';
  return mark;
}

// Replaces every match of one detector in place. When the matcher gives up we cannot
// tell where a secret ends, so everything from that point on is redacted.
void redact_with(const DlpDetector& detector, std::string& text) {
  RegexMatch m = detector.pattern.find(text, 0);
  if (m.outcome == MatchOutcome::no_match) return;  // the common case copies nothing
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    out.append(text, pos, m.begin - pos);
    out += redaction_mark(detector.name);
    if (m.outcome == MatchOutcome::error) {
      pos = text.size();
      break;
    }
    pos = m.end;
    if (pos >= text.size()) break;
    m = detector.pattern.find(text, pos);
    if (m.outcome == MatchOutcome::no_match) break;
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string redact_cards(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  std::size_t copied = 0;  // text before this offset is already in out
  while (pos <= text.size()) {
    RegexMatch m = find_card(text, pos);
    if (m.outcome == MatchOutcome::no_match) break;
    if (m.outcome == MatchOutcome::error) {
      out.append(text, copied, m.begin - copied);
      out += redaction_mark(CARD_DETECTOR_NAME);
      return out;
    }
    std::string_view candidate(text.data() + m.group_begin, m.group_end - m.group_begin);
    if (passes_card_test(candidate)) {
      out.append(text, copied, m.group_begin - copied);
      out += redaction_mark(CARD_DETECTOR_NAME);
      copied = m.group_end;
    }
    pos = m.end > m.begin ? m.end : m.end + 1;
  }
  if (copied < text.size()) out.append(text, copied, std::string::npos);
  return out;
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
  for (const DlpDetector& detector : DLP_DETECTORS) {
    if (detector.pattern.test(text) != MatchOutcome::no_match) return {true, std::string(detector.name)};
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

std::string dlp_redact(std::string_view text) {
  std::string current(text);
  for (const DlpDetector& detector : DLP_DETECTORS) redact_with(detector, current);
  return redact_cards(current);
}

}  // namespace kelvo::pipeline
