#pragma once
// The styles the UI's bars share: the header, the footer and the viewer's title row.
#include "term/style.h"

namespace kelvo::tui {

inline const term::Style BAR = term::fg_bg(term::Color::Black, term::Color::Green);
inline const term::Style BAR_BOLD = term::fg_bg(term::Color::Black, term::Color::Green).add(term::Modifier::BOLD);
inline const term::Style MARK = term::fg_bg(term::Color::Yellow, term::Color::Black).add(term::Modifier::BOLD);

}  // namespace kelvo::tui
