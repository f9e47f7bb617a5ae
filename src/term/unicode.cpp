#include "term/unicode.h"

#include <utf8proc.h>

#include "util/text.h"

namespace kelvo::term {

namespace {

constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";
constexpr std::string_view ELLIPSIS = "\xe2\x80\xa6";

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }
// The five skin tones. Unicode joins one to the emoji before it, but tmux and the
// common terminals draw it as a glyph of its own, two more columns.
bool is_emoji_modifier(char32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }

// The cluster being collected: utf8proc's break state and the width rule.
struct Segmenter {
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  bool open = false;
  int width = 0;
  int indicators = 0;

  // Whether a cluster ends before cp (always when none is open).
  bool breaks_before(char32_t cp) {
    if (!open) return true;
    return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp), &state);
  }
  void begin(char32_t cp) {
    if (!open) state = 0;  // a fresh start: no break state carries over a control
    open = true;
    width = char_width(cp);
    indicators = is_regional_indicator(cp) ? 1 : 0;
    prev = cp;
  }
  void extend(char32_t cp) {
    if (width == 0) width = char_width(cp);
    else if (is_emoji_modifier(cp)) width += char_width(cp);
    // Two regional indicators are one flag, drawn two columns wide.
    if (is_regional_indicator(cp) && ++indicators == 2) width = 2;
    prev = cp;
  }
};

bool ascii_at(std::string_view text, std::size_t pos) {
  return pos >= text.size() || static_cast<unsigned char>(text[pos]) < 0x80;
}

}  // namespace

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

int char_width(char32_t cp) {
  if (is_control(cp)) return 0;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
}

namespace detail {

void segment(std::string_view text, void (*emit)(void*, Grapheme), void* ctx) {
  Segmenter s;
  std::size_t pos = 0;
  std::size_t start = 0;
  auto close = [&](std::size_t end) {
    if (s.open) emit(ctx, {text.substr(start, end - start), s.width});
    s.open = false;
  };
  const std::size_t n = text.size();
  while (pos < n) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f) {
        close(pos);
        ++pos;
        continue;
      }
      // Printable ASCII followed by ASCII is a cluster of one column on its own (no
      // rule joins two such characters): no table look-up for the common text.
      if (!s.open && ascii_at(text, pos + 1)) {
        emit(ctx, {text.substr(pos, 1), 1});
        ++pos;
        continue;
      }
    }
    const std::size_t at = pos;
    const char32_t cp = util::next_code_point(text, pos);
    if (is_control(cp)) {
      close(at);
      continue;
    }
    if (cp == 0xFFFD && text.substr(at, pos - at) != REPLACEMENT) {
      close(at);
      emit(ctx, {REPLACEMENT, 1});
      continue;
    }
    if (s.breaks_before(cp)) {
      close(at);
      start = at;
      s.begin(cp);
    } else {
      s.extend(cp);
    }
    // An ASCII character before ASCII ends its cluster here, so the run after it
    // takes the fast path again.
    if (cp < 0x80 && ascii_at(text, pos)) close(pos);
  }
  close(n);
}

}  // namespace detail

std::vector<Grapheme> graphemes(std::string_view text) {
  std::vector<Grapheme> out;
  for_each_grapheme(text, [&](Grapheme g) { out.push_back(g); });
  return out;
}

std::size_t display_width(std::string_view text) {
  // A run of printable ASCII is a column a byte; its last character may take marks
  // that follow, so the general count starts there.
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 && static_cast<unsigned char>(text[i]) < 0x7f) ++i;
  if (i == text.size()) return i;
  if (i > 0) --i;
  std::size_t w = i;
  for_each_grapheme(text.substr(i), [&](Grapheme g) { w += static_cast<std::size_t>(g.width); });
  return w;
}

std::string_view truncate_to_width(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  std::size_t end = 0;
  bool full = false;
  for_each_grapheme(text, [&](Grapheme g) {
    if (full) return;
    const auto w = static_cast<std::size_t>(g.width);
    if (used + w > columns) {
      full = true;
      return;
    }
    used += w;
    // A U+FFFD standing for ill-formed bytes is not a view into the text: its bytes
    // end where the next cluster starts, or at the text's end.
    end = g.text.data() >= text.data() && g.text.data() < text.data() + text.size()
              ? static_cast<std::size_t>(g.text.data() - text.data()) + g.text.size()
              : end;
  });
  if (!full) return text;
  return text.substr(0, end);
}

std::string fit_width(std::string_view text, std::size_t columns) {
  if (display_width(text) <= columns) return std::string(text);
  if (columns == 0) return {};
  return std::string(truncate_to_width(text, columns - 1)) + std::string(ELLIPSIS);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    util::next_code_point(text, pos);
    ++n;
  }
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) util::next_code_point(text, pos);
  return text.substr(0, pos);
}

std::vector<Cluster> clusters(std::u32string_view chars) {
  std::vector<Cluster> out;
  Segmenter s;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t cp = chars[i];
    if (is_control(cp)) {
      s.open = false;
      out.push_back({i, i + 1, 0});
      continue;
    }
    if (s.breaks_before(cp)) {
      s.begin(cp);
      out.push_back({i, i + 1, s.width});
    } else {
      s.extend(cp);
      out.back().end = i + 1;
      out.back().width = s.width;
    }
  }
  return out;
}

std::size_t next_cluster_boundary(std::u32string_view chars, std::size_t pos) {
  for (const auto& c : clusters(chars))
    if (c.end > pos) return c.end;
  return chars.size();
}

std::size_t previous_cluster_boundary(std::u32string_view chars, std::size_t pos) {
  std::size_t before = 0;
  for (const auto& c : clusters(chars)) {
    if (c.begin >= pos) break;
    before = c.begin;
  }
  return before;
}

}  // namespace kelvo::term
