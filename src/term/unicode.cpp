#include "term/unicode.h"

#include <utf8proc.h>

#include "util/text.h"

namespace kelvo::term {

namespace {
constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

int char_width(char32_t cp) {
  if (is_control(cp)) return 0;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
}

std::vector<Grapheme> graphemes(std::string_view text) {
  std::vector<Grapheme> out;
  std::size_t pos = 0;
  std::size_t start = 0;
  bool open = false;  // a cluster is being collected from `start`
  int width = 0;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  auto close = [&](std::size_t end) {
    if (open) out.push_back({text.substr(start, end - start), width});
    open = false;
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = util::next_code_point(text, pos);
    const bool bad = cp == 0xFFFD && text.substr(at, pos - at) != REPLACEMENT;
    if (is_control(cp)) {
      close(at);
      continue;
    }
    if (bad) {
      close(at);
      out.push_back({REPLACEMENT, 1});
      continue;
    }
    if (open && !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                  static_cast<utf8proc_int32_t>(cp), &state)) {
      if (width == 0) width = char_width(cp);
    } else {
      if (!open) state = 0;  // a fresh start: no break state carries over a control
      close(at);
      open = true;
      start = at;
      width = char_width(cp);
    }
    prev = cp;
  }
  close(text.size());
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  std::size_t pos = 0;
  while (pos < text.size()) w += static_cast<std::size_t>(char_width(util::next_code_point(text, pos)));
  return w;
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

}  // namespace kelvo::term
