#pragma once
// The keys that move a selection in a modal's list (the pickers, the file browser).
#include <cstddef>

#include "term/event.h"

namespace kelvo::tui {

// PageUp and PageDown move this many entries.
inline constexpr std::size_t LIST_PAGE = 6;

// Up/k, Down/j, Home/g, End/G, PageUp and PageDown on a selection among n entries;
// false for any other key.
bool move_selection(std::size_t& selected, std::size_t n, const term::KeyEvent& key);

}  // namespace kelvo::tui
