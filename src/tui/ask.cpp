#include "tui/ask.h"

#include <algorithm>

#include "tui/app.h"
#include "tui/term/unicode.h"
#include "util/text.h"

namespace kelvo::tui {

int input_char_width(char32_t c) { return term::char_width(c); }

std::vector<std::pair<std::size_t, std::size_t>> wrap_input_lines(const std::vector<char32_t>& chars, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0, line_width = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U'\n') {
      out.emplace_back(start, i);
      start = i + 1;
      line_width = 0;
      continue;
    }
    const auto w = static_cast<std::size_t>(input_char_width(chars[i]));
    if (line_width != 0 && line_width + w > width) {
      out.emplace_back(start, i);
      start = i;
      line_width = 0;
    }
    line_width += w;
  }
  out.emplace_back(start, chars.size());
  return out;
}

std::size_t char_index_at(const std::vector<char32_t>& chars, std::size_t width, std::size_t row, std::size_t column) {
  const auto lines = wrap_input_lines(chars, width);
  const auto [start, end] = lines[std::min(row, lines.size() - 1)];
  std::size_t sum = 0;
  for (std::size_t i = start; i < end; ++i) {
    sum += static_cast<std::size_t>(input_char_width(chars[i]));
    if (sum > column) return i;
  }
  return end;
}

std::pair<std::size_t, std::size_t> ask_cursor_position(const std::vector<char32_t>& chars, std::size_t cursor,
                                                        std::size_t width) {
  const auto lines = wrap_input_lines(chars, width);
  std::size_t row = 0;
  if (cursor >= chars.size()) {
    row = lines.size() - 1;
  } else if (chars[cursor] != U'\n') {
    for (std::size_t r = 0; r < lines.size(); ++r)
      if (lines[r].first <= cursor && cursor < lines[r].second) {
        row = r;
        break;
      }
  } else {
    bool found = false;
    for (std::size_t r = 0; r < lines.size() && !found; ++r)
      if (lines[r].second == cursor) row = r, found = true;
    for (std::size_t r = 0; r < lines.size() && !found; ++r)
      if (lines[r].first <= cursor && cursor < lines[r].second) row = r, found = true;
  }
  std::size_t column = 0;
  for (std::size_t i = lines[row].first; i < cursor && i < chars.size(); ++i)
    if (chars[i] != U'\n') column += static_cast<std::size_t>(input_char_width(chars[i]));
  return {row, column};
}

void handle_ask_key(App& app, const term::KeyEvent& key) {
  using term::KeyCode;
  auto& in = app.ask_input;
  auto& cur = app.ask_cursor;
  cur = std::min(cur, in.size());
  const std::size_t width = std::max<std::size_t>(app.ask_wrap_width, 1);
  switch (key.code) {
    case KeyCode::Enter:
      submit_question(app);
      return;
    case KeyCode::Char:
      if (key.modifiers & (term::KeyModifiers::CONTROL | term::KeyModifiers::ALT)) return;
      if (in.size() >= ASK_INPUT_LIMIT) return;
      in.insert(in.begin() + static_cast<std::ptrdiff_t>(cur), key.ch);
      ++cur;
      return;
    case KeyCode::Backspace:
      if (cur > 0) in.erase(in.begin() + static_cast<std::ptrdiff_t>(--cur));
      return;
    case KeyCode::Delete:
      if (cur < in.size()) in.erase(in.begin() + static_cast<std::ptrdiff_t>(cur));
      return;
    case KeyCode::Left:
      if (cur > 0) --cur;
      return;
    case KeyCode::Right:
      if (cur < in.size()) ++cur;
      return;
    case KeyCode::Up: {
      const auto [row, col] = ask_cursor_position(in, cur, width);
      cur = row == 0 ? 0 : char_index_at(in, width, row - 1, col);
      return;
    }
    case KeyCode::Down: {
      const auto [row, col] = ask_cursor_position(in, cur, width);
      cur = row + 1 < wrap_input_lines(in, width).size() ? char_index_at(in, width, row + 1, col) : in.size();
      return;
    }
    case KeyCode::Home: {
      std::size_t i = cur;
      while (i > 0 && in[i - 1] != U'\n') --i;
      cur = i;
      return;
    }
    case KeyCode::End: {
      std::size_t i = cur;
      while (i < in.size() && in[i] != U'\n') ++i;
      cur = i;
      return;
    }
    default:
      return;
  }
}

void insert_ask_text(App& app, std::string_view text) {
  app.ask_cursor = std::min(app.ask_cursor, app.ask_input.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (app.ask_input.size() >= ASK_INPUT_LIMIT) return;
    const char32_t c = util::next_code_point(text, pos);
    app.ask_input.insert(app.ask_input.begin() + static_cast<std::ptrdiff_t>(app.ask_cursor), c);
    ++app.ask_cursor;
  }
}

// The road of a question in the terminal UI comes with the ASK road's work; until
// then Enter keeps the text and opens nothing.
void submit_question(App&) {}

}  // namespace kelvo::tui
