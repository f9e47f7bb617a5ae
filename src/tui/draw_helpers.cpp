/*
 * Measures, pads, wraps and cuts text by display columns as the terminal toolkit counts them, so
 * that rows of the settings list and its modals line up whatever the script. Wrapping and cutting
 * both go through term::truncate_to_width, which keeps grapheme clusters whole. centred_box and
 * box_title size a modal's frame and its title from the area they are given. Every helper works
 * only on its arguments and keeps no state between calls.
 */
#include "tui/draw_helpers.h"

#include <algorithm>

#include "term/unicode.h"
#include "util/text.h"

namespace kelvo::tui {

using term::Line;
using term::Rect;

namespace {

// Columns, by the toolkit's width model.
std::size_t columns(std::string_view s) { return term::display_width(s); }

}  // namespace

// Appends n copies one after another; n of 0 gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Compares display columns, not bytes, so a string of two wide characters (4 columns) padded to 6
// gets exactly two blanks.
std::string pad_to(std::string s, std::size_t n) {
  const std::size_t c = columns(s);
  if (c < n) s.append(n - c, ' ');
  return s;
}


// Clamps instead of wrapping around: 70000 becomes 65535, not 4464.
std::uint16_t u16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, UINT16_MAX)); }

void paragraph(term::Buffer& buf, Rect area, std::vector<Line> lines, term::Alignment align) {
  term::Paragraph{std::move(lines), {}, align}.render(area, buf);
}

// The width is taken after the 2-column margins, so area.width - w never underflows. For example,
// a 40-wide area with max_w 36 gives w = min(36, 36) = 36 and x = area.x + 2. An area at most 4
// wide gives w = 0.
Rect centred_box(Rect area, std::size_t max_w, std::size_t max_h) {
  const std::size_t w = std::min<std::size_t>(area.width > 4 ? area.width - 4u : 0, max_w);
  const std::size_t h = std::min<std::size_t>(area.height > 2 ? area.height - 2u : 0, max_h);
  return Rect{u16(area.x + (area.width - w) / 2), u16(area.y + (area.height - h) / 2), u16(w), u16(h)};
}


// Any width below 10 still wraps at 10 columns. Empty or all-blank text gives no lines at all.
std::vector<std::string> wrap_description(std::string_view text, std::size_t width) {
  const std::size_t w = std::max<std::size_t>(width, 10);
  std::vector<std::string> lines;
  std::string current;
  std::size_t current_len = 0;  // columns
  std::string word;
  // Places the word gathered so far: after the current line with one blank if it fits, otherwise
  // on a new line. Calling it with no word does nothing, so runs of white space collapse.
  auto flush_word = [&] {
    if (word.empty()) return;
    std::string_view rest = word;
    std::size_t n = term::display_width(rest);
    if (n > w) {
      // A word wider than the line is cut into whole clusters of at most w columns.
      if (!current.empty()) lines.push_back(std::move(current));
      current.clear();
      // With w = 10, an ASCII word of 25 columns gives two lines of 10 columns each. The last 5
      // columns are kept as the current line.
      while (n > w) {
        std::string_view piece = term::truncate_to_width(rest, w);
        if (piece.empty()) piece = rest.substr(0, 1);  // never stall on a cluster wider than w
        lines.emplace_back(piece);
        rest.remove_prefix(piece.size());
        n = term::display_width(rest);
      }
      // The remainder is kept open so that the next words can follow it on the same line.
      current = std::string(rest);
      current_len = n;
    } else if (current.empty()) {
      current = word;
      current_len = n;
    } else if (current_len + 1 + n <= w) {
      current += ' ';
      current += word;
      current_len += 1 + n;
    } else {
      lines.push_back(std::move(current));
      current = word;
      current_len = n;
    }
    word.clear();
  };
  std::size_t pos = 0;
  // Walks the text code point by code point. Any white-space code point, line breaks included,
  // ends a word, and every other code point's bytes are copied unchanged.
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = util::next_code_point(text, pos);
    if (util::is_white_space(c)) flush_word();
    else word.append(text.substr(at, pos - at));
  }
  flush_word();
  // The last open line is only pushed here, after the final word has been flushed.
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// For example, "abcdef" fitted to 4 columns is cut to "abc" within 3 columns, and "…" is added
// after it. A text that already fits is padded instead.
std::string truncate_to_width(std::string_view text, std::size_t n) {
  const std::size_t width = term::display_width(text);
  if (width <= n) return std::string(text) + std::string(n - width, ' ');
  if (n == 0) return {};
  // Whole clusters within n - 1 columns, a blank where a wide one did not fit, "…".
  std::string out(term::truncate_to_width(text, n - 1));
  // When the next cluster is two columns wide and only one column is left, a blank takes its place
  // so that the result stays exactly n columns.
  out.append(n - 1 - term::display_width(out), ' ');
  return out + std::string(ELLIPSIS);
}

// The count keeps its full width, and the text gets what remains. For a 40-wide box and an
// 11-column count, room is 38 and text_room is 38 - 11 - 1 = 26, the 1 being the leading blank.
std::string box_title(std::string_view text, const std::string& count, std::size_t box_width) {
  const std::size_t room = box_width > 2 ? box_width - 2u : 0;  // inside the corners
  const std::size_t text_room = room > columns(count) + 1 ? room - columns(count) - 1 : 0;
  std::string title(" ");
  title += term::fit_width(text, text_room);
  title += count;
  return title;
}

}  // namespace kelvo::tui
