/*
 * Implements the ASK editor: a vector of code points with a cursor index, edited by keys and
 * pasted text, and drawn as wrapped rows above a character counter. The wrap helpers split the
 * characters into row ranges by the display width of grapheme clusters. handle_key moves Up and
 * Down using wrap_width_, which only draw or set_wrap_width sets, so vertical moves follow the
 * width of the last frame. The cursor and deletions move by cluster boundaries, while
 * ASK_INPUT_LIMIT counts code points.
 */
#include "tui/ask_editor.h"

#include <algorithm>

#include "term/layout.h"
#include "term/unicode.h"
#include "term/widgets.h"
#include "util/text.h"

namespace kelvo::tui {

using term::Color;
using term::Constraint;
using term::Line;
namespace Modifier = term::Modifier;
using term::Rect;
using term::Style;

namespace {

const Style DIM = term::fg(Color::DarkGray);
const Style RESET = term::fg(Color::Reset);
const Style REVERSED = Style{}.add(Modifier::REVERSED);
// Counter colours of the input.
constexpr std::size_t COUNTER_WARN_FROM = 72;

std::u32string_view view(const std::vector<char32_t>& chars) { return {chars.data(), chars.size()}; }

// Encodes chars [from, to) as UTF-8. Callers pass whole rows or one cluster's span.
std::string u8(const std::vector<char32_t>& v, std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) util::append_utf8(s, v[i]);
  return s;
}

void paragraph(term::Buffer& buf, Rect area, std::vector<Line> lines, Style style = {},
               term::Alignment align = term::Alignment::Left) {
  term::Paragraph{std::move(lines), style, align}.render(area, buf);
}

}  // namespace

// The rows break between grapheme clusters, each as wide as the buffer draws it.
std::vector<std::pair<std::size_t, std::size_t>> wrap_input_lines(const std::vector<char32_t>& chars, std::size_t width) {
  // Zero becomes 1, so every cluster still lands on some row.
  width = std::max<std::size_t>(width, 1);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0, line_width = 0;
  for (const auto& c : term::clusters(view(chars))) {
    // The line feed ends the row and is skipped, so no range contains it.
    if (chars[c.begin] == U'\n') {
      out.emplace_back(start, c.begin);
      start = c.end;
      line_width = 0;
      continue;
    }
    const auto w = static_cast<std::size_t>(c.width);
    // A row breaks only after it holds something, so an over-wide cluster starts its own row
    // instead of looping.
    if (line_width != 0 && line_width + w > width) {
      out.emplace_back(start, c.begin);
      start = c.begin;
      line_width = 0;
    }
    line_width += w;
  }
  // Always closes the last row, so even empty input yields one row, {0,0}.
  out.emplace_back(start, chars.size());
  return out;
}

std::size_t char_index_at(const std::vector<char32_t>& chars, std::size_t width, std::size_t row, std::size_t column) {
  const auto lines = wrap_input_lines(chars, width);
  // Out-of-range rows fall back to the last row.
  const auto [start, end] = lines[std::min(row, lines.size() - 1)];
  std::size_t sum = 0;
  for (const auto& c : term::clusters(view(chars))) {
    if (c.begin < start || c.begin >= end) continue;
    sum += static_cast<std::size_t>(c.width);
    // The first cluster whose cumulative width passes column holds that column.
    if (sum > column) return c.begin;
  }
  return end;
}

std::pair<std::size_t, std::size_t> ask_cursor_position(const std::vector<char32_t>& chars, std::size_t cursor,
                                                        std::size_t width) {
  const auto lines = wrap_input_lines(chars, width);
  std::size_t row = 0;
  // A cursor past the text sits after the last row's content.
  if (cursor >= chars.size()) {
    row = lines.size() - 1;
  } else if (chars[cursor] != U'\n') {
    for (std::size_t r = 0; r < lines.size(); ++r)
      if (lines[r].first <= cursor && cursor < lines[r].second) {
        row = r;
        break;
      }
  } else {
    // On a line feed, the row ending at it wins over the row that might start there.
    bool found = false;
    for (std::size_t r = 0; r < lines.size() && !found; ++r)
      if (lines[r].second == cursor) row = r, found = true;
    for (std::size_t r = 0; r < lines.size() && !found; ++r)
      if (lines[r].first <= cursor && cursor < lines[r].second) row = r, found = true;
  }
  std::size_t column = 0;
  for (const auto& c : term::clusters(view(chars)))
    if (c.begin >= lines[row].first && c.begin < cursor && chars[c.begin] != U'\n') column += static_cast<std::size_t>(c.width);
  return {row, column};
}

std::string AskEditor::text() const { return u8(chars_, 0, chars_.size()); }

void AskEditor::clear() {
  chars_.clear();
  cursor_ = 0;
}

AskAction AskEditor::handle_key(const term::KeyEvent& key) {
  using term::KeyCode;
  auto& in = chars_;
  auto& cur = cursor_;
  // set_cursor may leave the cursor past the end, so it is clamped before each use.
  cur = std::min(cur, in.size());
  // Before the first draw wrap_width_ is 0, so Up and Down then treat each cluster as a row.
  const std::size_t width = std::max<std::size_t>(wrap_width_, 1);
  switch (key.code) {
    case KeyCode::Enter:
      return AskAction::Submit;
    case KeyCode::Char:
      // Control and Alt chords insert nothing.
      if (key.modifiers & (term::KeyModifiers::CONTROL | term::KeyModifiers::ALT)) return AskAction::None;
      // The limit counts code points, so a key is dropped at 80 whatever its display width.
      if (in.size() >= ASK_INPUT_LIMIT) return AskAction::None;
      in.insert(in.begin() + static_cast<std::ptrdiff_t>(cur), key.ch);
      ++cur;
      return AskAction::None;
    // The cursor moves, and Backspace and Delete remove, a whole cluster: a joined
    // emoji is one character on screen.
    case KeyCode::Backspace:
      if (cur > 0) {
        // Removes from the previous cluster boundary up to the cursor, which then stands at that
        // boundary.
        const std::size_t from = term::previous_cluster_boundary(view(in), cur);
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(from), in.begin() + static_cast<std::ptrdiff_t>(cur));
        cur = from;
      }
      return AskAction::None;
    case KeyCode::Delete:
      if (cur < in.size())
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(cur),
                 in.begin() + static_cast<std::ptrdiff_t>(term::next_cluster_boundary(view(in), cur)));
      return AskAction::None;
    case KeyCode::Left:
      if (cur > 0) cur = term::previous_cluster_boundary(view(in), cur);
      return AskAction::None;
    case KeyCode::Right:
      if (cur < in.size()) cur = term::next_cluster_boundary(view(in), cur);
      return AskAction::None;
    case KeyCode::Up: {
      const auto [row, col] = ask_cursor_position(in, cur, width);
      // Up from the first row goes to the very start. Otherwise it keeps the column on the row
      // above, landing on that row's end if the row is shorter.
      cur = row == 0 ? 0 : char_index_at(in, width, row - 1, col);
      return AskAction::None;
    }
    case KeyCode::Down: {
      const auto [row, col] = ask_cursor_position(in, cur, width);
      // Down from the last row goes to the end of the text.
      cur = row + 1 < wrap_input_lines(in, width).size() ? char_index_at(in, width, row + 1, col) : in.size();
      return AskAction::None;
    }
    case KeyCode::Home: {
      // Home and End stop at line feeds, not at wrapped row edges.
      std::size_t i = cur;
      while (i > 0 && in[i - 1] != U'\n') --i;
      cur = i;
      return AskAction::None;
    }
    case KeyCode::End: {
      std::size_t i = cur;
      while (i < in.size() && in[i] != U'\n') ++i;
      cur = i;
      return AskAction::None;
    }
    default:
      return AskAction::None;
  }
}

void AskEditor::insert(std::string_view text) {
  cursor_ = std::min(cursor_, chars_.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Pasted text stops at the limit, even mid-string; next_code_point advances pos past each
    // decoded character.
    if (chars_.size() >= ASK_INPUT_LIMIT) return;
    const char32_t c = util::next_code_point(text, pos);
    chars_.insert(chars_.begin() + static_cast<std::ptrdiff_t>(cursor_), c);
    ++cursor_;
  }
}

void AskEditor::draw(term::Buffer& buf, Rect body) {
  // Stores the width the rows were drawn at, for the next Up or Down.
  wrap_width_ = std::max<std::size_t>(body.width, 1);
  const auto& in = chars_;
  const auto lines = wrap_input_lines(in, body.width);
  const long room = static_cast<long>(body.height) - 1;
  // Rows shown are the row count, at least 1 and at most the body height minus the counter row.
  // Five rows in a body of height 4 show 3; a body of height 1 still shows 1.
  const auto n = static_cast<std::uint16_t>(std::max<long>(1, std::min<long>(static_cast<long>(std::max<std::size_t>(lines.size(), 1)), room)));
  const auto parts = term::vertical(body, {Constraint::min(0), Constraint::length(n), Constraint::length(1)});
  const Rect input = parts[1];
  if (in.empty()) {
    // The placeholder's first letter is reversed as the cursor.
    paragraph(buf, input, {Line({{"A", REVERSED}, {"sk the network ...", DIM}})});
  } else {
    std::vector<Line> rows;
    for (const auto& [a, b] : lines) rows.push_back(Line(u8(in, a, b), RESET));
    paragraph(buf, input, std::move(rows));
    const auto [row, col] = ask_cursor_position(in, cursor_, body.width);
    // The cursor is drawn only on a visible row, and its column is clamped to the input's last
    // cell.
    if (input.width != 0 && row < input.height) {
      const auto x = static_cast<std::uint16_t>(input.x + std::min<std::size_t>(col, input.width - 1u));
      const auto y = static_cast<std::uint16_t>(input.y + row);
      const std::size_t cur = std::min(cursor_, in.size());
      // At the end, on a line feed or on a control character, the cursor shows as a reversed
      // blank.
      const bool blank = cur >= in.size() || in[cur] == U'\n' || term::is_control(in[cur]);
      std::string under = blank ? " " : u8(in, cur, term::next_cluster_boundary({in.data(), in.size()}, cur));
      // When the returned column is still x, the cell's style is reversed directly.
      if (buf.set_stringn(x, y, under, input.right() - x, RESET.patch(REVERSED)) == x)
        buf.set_style(Rect{x, y, 1, 1}, REVERSED);
    }
  }
  const std::size_t count = in.size();
  // The counter is dim below 72, yellow from 72 to 79 and red at 80.
  const Style counter = count >= ASK_INPUT_LIMIT ? term::fg(Color::Red)
                        : count >= COUNTER_WARN_FROM ? term::fg(Color::Yellow)
                                                     : DIM;
  paragraph(buf, parts[2], {Line(std::to_string(count) + "/" + std::to_string(ASK_INPUT_LIMIT), counter)}, {},
            term::Alignment::Right);
}

}  // namespace kelvo::tui
