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

// The screens' tables are never destroyed: a detached worker (a model-list fetch, a
// question's road) may still screen a text while the process exits.
const std::vector<DlpDetector>& detectors() {
  static const std::vector<DlpDetector>& list = *new std::vector<DlpDetector>([] {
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
  }());
  return list;
}

const Regex& card_regex() {
  static const Regex& pattern = *new Regex(CARD_NUMBER_PATTERN);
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
const DigitLeads& digit_leads() {
  static const DigitLeads& leads = *new DigitLeads;
  return leads;
}

// The table of lead bytes is built only once a text has a byte outside ASCII: its walk
// over ICU's property data would otherwise be most of a short question's screening.
std::size_t next_card_start(std::string_view text, std::size_t from) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = from; i < text.size(); ++i) {
    const unsigned char c = bytes[i];
    if (c >= '0' && c <= '9') {
      if (i == 0 || !is_ascii_word_byte(bytes[i - 1])) return i;
    } else if (c >= 0x80 && digit_leads().lead[c]) {
      std::size_t next = i;
      if (util::decimal_digit_value(util::next_code_point(text, next)) >= 0) return i;
    }
  }
  return std::string_view::npos;
}

// The leftmost card candidate that starts in [from, last_start].
RegexMatch find_card(std::string_view text, std::size_t from, std::size_t last_start = std::string_view::npos) {
  const Regex& pattern = card_regex();
  for (std::size_t start = next_card_start(text, from); start != std::string_view::npos && start <= last_start;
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

// The pieces of `reading` over its bytes [b, e), moved to start at `at` in a new text.
// A unit or mark cut by the range is kept whole.
void copy_pieces(const Reading& reading, std::size_t& index, std::size_t b, std::size_t e, std::size_t at,
                 std::vector<Piece>& out) {
  const std::vector<Piece>& pieces = reading.pieces;
  while (index < pieces.size() && reading.end_of(index) <= b) ++index;
  for (std::size_t i = index; i < pieces.size() && pieces[i].at < e; ++i) {
    Piece p = pieces[i];
    const std::size_t pb = std::max<std::size_t>(p.at, b);
    const std::size_t pe = std::min(reading.end_of(i), e);
    if (p.kind == Piece::verbatim) {
      p.to = static_cast<std::uint32_t>(p.from + (pe - p.at));
      p.from = static_cast<std::uint32_t>(p.from + (pb - p.at));
    }
    p.at = static_cast<std::uint32_t>(at + (pb - b));
    out.push_back(p);
  }
}

// Replaces each span (in order, not overlapping) of the reading by the mark, keeping
// its pieces in step when it has them: a mark stands for all the original bytes its
// span covered.
void replace_spans(Reading& reading, bool mapped, std::size_t original_size, const std::vector<Span>& spans,
                   std::string_view mark) {
  if (spans.empty()) return;
  const std::string& text = reading.text;
  std::string out;
  std::vector<Piece> pieces;
  out.reserve(text.size());
  std::size_t pos = 0, index = 0;
  for (const Span& span : spans) {
    if (mapped) {
      copy_pieces(reading, index, pos, span.begin, out.size(), pieces);
      const std::uint32_t from = span.begin < text.size() ? reading.origin_of(span.begin).first
                                                          : static_cast<std::uint32_t>(original_size);
      const std::uint32_t to = span.end > span.begin ? reading.origin_of(span.end - 1).second : from;
      pieces.push_back({static_cast<std::uint32_t>(out.size() + span.begin - pos), from, to, Piece::mark});
    }
    out.append(text, pos, span.begin - pos);
    out += mark;
    pos = span.end;
  }
  if (mapped) {
    copy_pieces(reading, index, pos, text.size(), out.size(), pieces);
    reading.pieces = std::move(pieces);
  }
  out.append(text, pos, std::string::npos);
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
// The steps of a search: the thirteen detectors, the card numbers, or both.
enum Steps : unsigned { DETECTORS = 1, CARDS = 2, ALL_STEPS = DETECTORS | CARDS };

struct Starts {
  std::vector<Span> spans;  // where matches may begin
  bool whole = false;       // anywhere (spans unused)
};

const Starts ANYWHERE{{}, true};

// The verdict of the chosen steps on one reading, for matches that begin within `starts`.
DlpVerdict detect_in(std::string_view text, unsigned steps, const Starts& starts = ANYWHERE) {
  if (steps & DETECTORS) {
    for (const DlpDetector& detector : DLP_DETECTORS) {
      if (!may_match(detector, text)) continue;
      if (starts.whole) {
        if (detector.pattern.test(text) != MatchOutcome::no_match) return {true, std::string(detector.name)};
        continue;
      }
      for (const Span& w : starts.spans) {
        if (detector.pattern.find_starting_within(text, w.begin, w.end).outcome != MatchOutcome::no_match) {
          return {true, std::string(detector.name)};
        }
      }
    }
  }
  if (steps & CARDS) {
    const std::vector<Span> whole = {{0, std::string_view::npos}};
    for (const Span& w : starts.whole ? whole : starts.spans) {
      std::size_t pos = w.begin;
      while (pos <= text.size() && pos <= w.end) {
        RegexMatch m = find_card(text, pos, w.end);
        if (m.outcome == MatchOutcome::no_match) break;
        if (m.outcome == MatchOutcome::error ||
            passes_card_test(text.substr(m.group_begin, m.group_end - m.group_begin))) {
          return {true, std::string(CARD_DETECTOR_NAME)};
        }
        pos = m.end > m.begin ? m.end : m.end + 1;
      }
    }
  }
  return {};
}

// Where a finding of the pasted reading that the text as it shows lacks can begin:
// shortly before a change. A finding that touches no change reads the same in both.
// The shortest match of every detector holds at most PASTED_REACH bytes besides white
// space, and one that must be longer (a JWT's runs are taken whole) is a single run of
// key characters, so starts are sought that far back, not counting white space, and
// on to the start of that run.
constexpr std::size_t PASTED_REACH = 96;

constexpr bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool is_key_byte(unsigned char c) { return is_ascii_word_byte(c) || c == '-' || c == '.'; }

Starts starts_near_changes(const Reading& reading) {
  Starts result;
  std::vector<Span>& starts = result.spans;
  const std::string& t = reading.text;
  for (const auto& [change, last_change] : reading.changes) {
    // Up to just after the change: a card number's boundary there may be what changed.
    const std::size_t last = std::min<std::size_t>(last_change + 1, t.size());
    const std::size_t floor = starts.empty() ? 0 : starts.back().end;
    std::size_t first = std::min<std::size_t>(change, t.size());
    for (std::size_t budget = PASTED_REACH; first > floor && budget > 0; --first) {
      if (!is_ascii_space(static_cast<unsigned char>(t[first - 1]))) --budget;
    }
    while (first > floor && is_key_byte(static_cast<unsigned char>(t[first - 1]))) --first;
    while (first > floor && first < t.size() && (static_cast<unsigned char>(t[first]) & 0xC0) == 0x80) --first;
    if (!starts.empty() && first <= starts.back().end) {
      starts.back().end = last;
    } else {
      starts.push_back({first, last});
    }
  }
  return result;
}

// Every finding of the chosen steps in one reading replaced in place, detector after
// detector, then cards.
void redact_reading(Reading& reading, bool mapped, std::size_t original_size, unsigned steps) {
  if (steps & DETECTORS) {
    for (const DlpDetector& detector : DLP_DETECTORS) {
      replace_spans(reading, mapped, original_size, spans_of(detector, reading.text), redaction_mark(detector.name));
    }
  }
  if (steps & CARDS) {
    replace_spans(reading, mapped, original_size, card_spans(reading.text), redaction_mark(CARD_DETECTOR_NAME));
  }
}

// The readings besides the text as it shows, and the steps each one serves. The pasted
// reading's joins can only glue a card's first digit to the word before it (a card's
// groups may be apart by any white space anyway), so cards are sought in the decoded
// reading, which has none.
struct FormSteps {
  PasteForms forms;
  unsigned steps;
};
constexpr FormSteps UNDONE_FORMS[] = {{PasteForms::pasted, DETECTORS}, {PasteForms::decoded, CARDS}};

// `text` with the findings of the chosen steps in one of its readings redacted, or none
// when that reading holds none; only a text whose reading holds some is read again
// with its pieces. A reading that undoes forms is searched where it changed.
std::optional<std::string> redacted_as(std::string_view text, PasteForms forms, unsigned steps) {
  std::optional<Reading> plain = read_as(text, forms, false);
  const bool undone = forms != PasteForms::hidden;
  if (undone && !plain) return std::nullopt;  // nothing beyond the hidden reading
  const DlpVerdict verdict =
      undone ? detect_in(plain->text, steps, starts_near_changes(*plain)) : detect_in(plain ? plain->text : text, steps);
  if (!verdict.detected) return std::nullopt;
  if (!plain) {
    Reading reading{std::string(text), {}, {}, false};
    redact_reading(reading, false, reading.text.size(), steps);
    return std::move(reading.text);
  }
  Reading mapped = *read_as(text, forms, true);
  redact_reading(mapped, true, text.size(), steps);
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

// The detectors read the text as pasted (wraps joined, full-width and percent-encoded
// forms undone) first, where that differs, then as it shows (hidden characters left
// out); card numbers are sought only when no detector found anything, decoded, then as
// the text shows. The pasted reading names a wrapped key by all of it: "sk-ant-"
// broken early reads as the generic "sk-" key on its first line alone.
DlpVerdict dlp_detect(std::string_view text) {
  const std::optional<Reading> visible = read_as(text, PasteForms::hidden, false);
  const std::string_view shown = visible ? std::string_view(visible->text) : text;
  const std::optional<Reading> pasted = read_as(text, PasteForms::pasted, false);
  if (pasted) {
    if (DlpVerdict v = detect_in(pasted->text, DETECTORS, starts_near_changes(*pasted)); v.detected) return v;
  }
  if (DlpVerdict v = detect_in(shown, DETECTORS); v.detected) return v;
  // Cards in the decoded reading, which is the pasted one when no line was joined.
  std::optional<Reading> decoded;
  const Reading* d = nullptr;
  if (pasted && !pasted->joined) {
    d = &*pasted;
  } else if (pasted && (decoded = read_as(text, PasteForms::decoded, false))) {
    d = &*decoded;
  }
  if (d) {
    if (DlpVerdict v = detect_in(d->text, CARDS, starts_near_changes(*d)); v.detected) return v;
  }
  return detect_in(shown, CARDS);
}

// The undone readings go first: a wrapped key whose first line alone already looks
// like a key is then redacted whole, not up to the break. What is left is redacted as
// it shows, which also covers what a join took apart ("BEGIN" and "RSA" on two lines).
std::string dlp_redact(std::string_view text) {
  std::optional<std::string> out;  // none while nothing was redacted
  auto step = [&out, text](PasteForms forms, unsigned steps) {
    if (std::optional<std::string> r = redacted_as(out ? std::string_view(*out) : text, forms, steps)) out = std::move(r);
  };
  for (const FormSteps& f : UNDONE_FORMS) step(f.forms, f.steps);
  step(PasteForms::hidden, ALL_STEPS);
  return out ? std::move(*out) : std::string(text);
}

}  // namespace kelvo::pipeline
