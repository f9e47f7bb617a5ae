#pragma once
// A small text editor for one-line fields (the settings' quota and API key): typing,
// Backspace, Delete and cursor movement. Enter and Esc are the caller's.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/buffer.h"
#include "term/event.h"

namespace kelvo::term {

class TextArea {
 public:
  // The text split at line feeds (one carriage return dropped from each line's end);
  // the cursor at the end of the first line.
  TextArea() : TextArea(std::string_view{}) {}
  explicit TextArea(std::string_view text);

  // The lines as UTF-8.
  std::vector<std::string> lines() const;
  std::size_t cursor_row() const { return row_; }
  std::size_t cursor_col() const { return col_; }  // in code points, at a cluster's start

  // Applies one event; true when the text or the cursor changed. Characters typed with
  // Control or Alt, control characters and pastes change nothing.
  bool input(const Event& event);

  // The cursor's line in one row of the area, scrolled so the cursor stays visible and
  // drawn reversed; with a mask every character shows as the mask.
  void render(Rect area, Buffer& buf, std::optional<std::string_view> mask = std::nullopt) const;

  Style text_style;
  Style cursor_style = Style{}.add(Modifier::REVERSED);

 private:
  std::vector<std::u32string> lines_;
  std::size_t row_ = 0;
  std::size_t col_ = 0;
};

}  // namespace kelvo::term
