#pragma once
// The keys that move a selection in a modal's list (the pickers, the file browser).
#include <algorithm>
#include <cstddef>

#include "term/event.h"

namespace kelvo::tui {

// PageUp and PageDown move this many entries.
inline constexpr std::size_t LIST_PAGE = 6;

// Up/k, Down/j, Home/g, End/G, PageUp and PageDown on a selection among n entries,
// a page being `page` entries; false for any other key.
template <class Index>
bool move_selection(Index& selected, Index n, const term::KeyEvent& key, Index page = LIST_PAGE) {
  using term::KeyCode;
  const Index last = n > 0 ? n - 1 : 0;
  if (key.code == KeyCode::Up || key.is_char(U'k')) {
    if (selected > 0) --selected;
  } else if (key.code == KeyCode::Down || key.is_char(U'j')) {
    if (selected < last) ++selected;
  } else if (key.code == KeyCode::Home || key.is_char(U'g')) {
    selected = 0;
  } else if (key.code == KeyCode::End || key.is_char(U'G')) {
    selected = last;
  } else if (key.code == KeyCode::PageUp) {
    selected -= std::min(selected, page);
  } else if (key.code == KeyCode::PageDown) {
    selected = std::min(selected + page, last);
  } else {
    return false;
  }
  return true;
}

}  // namespace kelvo::tui
