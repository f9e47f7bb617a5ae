#pragma once
// The ASK tab's editor: at most ASK_INPUT_LIMIT characters, wrapped by display width,
// its cursor moving by grapheme clusters, its keys and its drawing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "term/buffer.h"
#include "term/event.h"

namespace kelvo::tui {

// The ASK text holds at most this many characters.
inline constexpr std::size_t ASK_INPUT_LIMIT = 80;

// Half-open character ranges of the displayed rows, broken between grapheme clusters
// by their display widths; a line feed belongs to no range.
std::vector<std::pair<std::size_t, std::size_t>> wrap_input_lines(const std::vector<char32_t>& chars, std::size_t width);
// The character at (row, column) of the wrapped text; row must be below the row count.
std::size_t char_index_at(const std::vector<char32_t>& chars, std::size_t width, std::size_t row, std::size_t column);
// (row, column) of the cursor in the wrapped text.
std::pair<std::size_t, std::size_t> ask_cursor_position(const std::vector<char32_t>& chars, std::size_t cursor,
                                                        std::size_t width);

// What a key asks of the App.
enum class AskAction : std::uint8_t { None, Submit };

class AskEditor {
 public:
  const std::vector<char32_t>& chars() const { return chars_; }
  // The text as UTF-8.
  std::string text() const;
  std::size_t cursor() const { return cursor_; }
  // The width the text was last wrapped to, which Up and Down move by.
  std::size_t wrap_width() const { return wrap_width_; }

  // Every key but Enter edits; Enter asks for the submission.
  AskAction handle_key(const term::KeyEvent& key);
  // Inserts at the cursor until the input is full; the rest is dropped.
  void insert(std::string_view text);
  void clear();
  // The cursor at a character index, clamped on its next use.
  void set_cursor(std::size_t index) { cursor_ = index; }
  // The wrap width until the next frame sets it.
  void set_wrap_width(std::size_t width) { wrap_width_ = width; }

  // The input rows at the body's foot above the counter, the cursor reversed.
  void draw(term::Buffer& buf, term::Rect area);

 private:
  std::vector<char32_t> chars_;
  std::size_t cursor_ = 0;
  std::size_t wrap_width_ = 0;
};

}  // namespace kelvo::tui
