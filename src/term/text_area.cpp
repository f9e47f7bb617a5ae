/*
 * Keeps editable text as lines of code points, applies key events to it with the cursor moving by
 * grapheme cluster, and draws the cursor's line into one row of a buffer. The constructor always
 * leaves at least one line, so lines_[row_] is valid from the start. input keeps row_ within
 * lines_ and snaps col_ to cluster starts on deletion and movement. render reads the same row_ and
 * col_ to choose which clusters show and which one is highlighted.
 */
#include "term/text_area.h"

#include <algorithm>

#include "term/unicode.h"
#include "util/text.h"

namespace kelvo::term {

TextArea::TextArea(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    // Splitting always yields at least one line: empty text gives one empty line, and text ending
    // in a line feed gives a final empty line.
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::u32string chars;
    std::size_t pos = 0;
    while (pos < line.size()) chars.push_back(util::next_code_point(line, pos));
    lines_.push_back(std::move(chars));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  col_ = lines_[0].size();
}

std::vector<std::string> TextArea::lines() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    std::string s;
    for (char32_t c : l) util::append_utf8(s, c);
    out.push_back(std::move(s));
  }
  return out;
}

bool TextArea::input(const Event& event) {
  const auto* key = std::get_if<KeyEvent>(&event);
  if (!key || key->kind == KeyKind::Release) return false;
  auto& line = lines_[row_];
  switch (key->code) {
    case KeyCode::Char:
      if (key->modifiers & (KeyModifiers::CONTROL | KeyModifiers::ALT)) return false;
      if (is_control(key->ch)) return false;
      // A typed character is inserted as one code point at col_, and the cursor moves just past
      // it.
      line.insert(line.begin() + static_cast<std::ptrdiff_t>(col_), key->ch);
      ++col_;
      return true;
    case KeyCode::Backspace:
      if (col_ > 0) {
        // Backspace removes the whole cluster before the cursor, so a letter with a combining
        // accent goes in one press.
        const std::size_t from = previous_cluster_boundary(line, col_);
        line.erase(from, col_ - from);
        col_ = from;
        return true;
      }
      // At column 0, Backspace joins this line onto the previous one and puts the cursor at that
      // line's old end.
      if (row_ > 0) {
        col_ = lines_[row_ - 1].size();
        lines_[row_ - 1] += line;
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(row_));
        --row_;
        return true;
      }
      return false;
    case KeyCode::Delete:
      if (col_ < line.size()) {
        // Delete removes the whole cluster that starts at col_.
        line.erase(col_, next_cluster_boundary(line, col_) - col_);
        return true;
      }
      return false;
    case KeyCode::Left:
      if (col_ == 0) return false;
      col_ = previous_cluster_boundary(line, col_);
      return true;
    case KeyCode::Right:
      if (col_ >= line.size()) return false;
      col_ = next_cluster_boundary(line, col_);
      return true;
    case KeyCode::Home:
      if (col_ == 0) return false;
      col_ = 0;
      return true;
    case KeyCode::End:
      if (col_ == line.size()) return false;
      col_ = line.size();
      return true;
    case KeyCode::Up:
    case KeyCode::Down: {
      // Up stops at row 0 and Down at the last row; at either edge the key reports no change.
      const std::size_t to = key->code == KeyCode::Up ? (row_ == 0 ? row_ : row_ - 1)
                                                      : std::min(row_ + 1, lines_.size() - 1);
      if (to == row_) return false;
      row_ = to;
      // The column is clamped to the target line. previous_cluster_boundary(col_ + 1) then moves
      // it to the start of the cluster containing col_, so the cursor never lands inside a
      // cluster.
      col_ = std::min(col_, lines_[row_].size());
      if (col_ < lines_[row_].size()) col_ = previous_cluster_boundary(lines_[row_], col_ + 1);
      return true;
    }
    default:
      return false;
  }
}

void TextArea::render(Rect area, Buffer& buf, std::optional<std::string_view> mask) const {
  // Drawing is clipped to the buffer, and an area wholly outside it draws nothing.
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, text_style);
  const std::u32string& line = lines_[row_];
  // One entry per cluster as shown; the cursor sits on the cluster starting at col_.
  std::vector<std::string> cells;
  std::vector<int> widths;
  std::size_t cursor = 0;
  const int mask_width = mask ? static_cast<int>(display_width(*mask)) : 0;
  for (const auto& c : clusters(line)) {
    // cursor counts the clusters that start before col_. That is the index of the cluster under
    // the cursor, or the number of clusters when col_ is at the line's end.
    if (c.begin < col_) ++cursor;
    std::string s;
    if (mask) s = *mask;
    else
      for (std::size_t i = c.begin; i < c.end; ++i) util::append_utf8(s, line[i]);
    cells.push_back(std::move(s));
    // With a mask, every cluster takes the mask's width, so scrolling follows the mask and not the
    // hidden text.
    widths.push_back(mask ? mask_width : c.width);
  }
  // Scroll so the cursor cell (the cluster under it, or the blank after the end) fits.
  std::size_t first = 0;
  auto width_between = [&](std::size_t a, std::size_t b) {
    int w = 0;
    for (std::size_t i = a; i < b; ++i) w += widths[i];
    return w;
  };
  const int cursor_w = cursor < widths.size() ? std::max(widths[cursor], 1) : 1;
  while (first < cursor && width_between(first, cursor) + cursor_w > area.width) ++first;
  std::uint16_t x = area.x;
  for (std::size_t i = first; i < cells.size() && x < area.right(); ++i) {
    const Style st = i == cursor ? text_style.patch(cursor_style) : text_style;
    const std::uint16_t end = buf.set_stringn(x, area.y, cells[i], static_cast<std::size_t>(area.right() - x), st);
    // A cluster that set_stringn could not place at all, such as a wide one in the last column,
    // ends the row. Going on from the same x would put later clusters in its place; zero-width
    // clusters are allowed not to advance.
    if (end == x && widths[i] != 0) break;
    x = end;
  }
  // At the line's end the cursor is drawn as a styled blank after the last cluster, but only if a
  // column is left.
  if (cursor >= cells.size() && x < area.right()) buf.set_stringn(x, area.y, " ", 1, text_style.patch(cursor_style));
}

}  // namespace kelvo::term
