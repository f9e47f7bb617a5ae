/*
 * Moves a selection among n entries for Up/k, Down/j, Home/g, End/G, PageUp and PageDown, a page
 * being LIST_PAGE entries, and returns whether the key was one of these.
 */
#include "tui/list_keys.h"

#include <algorithm>

namespace kelvo::tui {

bool move_selection(std::size_t& selected, std::size_t n, const term::KeyEvent& key) {
  using term::KeyCode;
  // With no entries last is 0, so every key leaves the selection at 0.
  const std::size_t last = n > 0 ? n - 1 : 0;
  if (key.code == KeyCode::Up || key.is_char(U'k')) {
    if (selected > 0) --selected;
  } else if (key.code == KeyCode::Down || key.is_char(U'j')) {
    if (selected < last) ++selected;
  } else if (key.code == KeyCode::Home || key.is_char(U'g')) {
    selected = 0;
  } else if (key.code == KeyCode::End || key.is_char(U'G')) {
    selected = last;
  } else if (key.code == KeyCode::PageUp) {
    // Subtracting at most the selection keeps the unsigned index from wrapping: 4 with a page of 6
    // becomes 0.
    selected -= std::min(selected, LIST_PAGE);
  } else if (key.code == KeyCode::PageDown) {
    selected = std::min(selected + LIST_PAGE, last);
  } else {
    return false;
  }
  return true;
}

}  // namespace kelvo::tui
