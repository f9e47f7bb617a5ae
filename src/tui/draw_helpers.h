#pragma once
// The drawing pieces the settings list and its modals share: text fitted and wrapped
// by display columns, the centred box a modal takes and the styles of its rows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/buffer.h"
#include "term/style.h"
#include "term/widgets.h"

namespace kelvo::tui {

inline const term::Style DIM = term::fg(term::Color::DarkGray);
inline const term::Style GRAY = term::fg(term::Color::Gray);
inline const term::Style WHITE = term::fg(term::Color::White);
inline const term::Style GREEN_BOLD = term::fg(term::Color::Green).add(term::Modifier::BOLD);
inline const term::Style REVERSED = term::Style{}.add(term::Modifier::REVERSED);
inline const term::Style HIGHLIGHT = term::fg_bg(term::Color::Black, term::Color::White).add(term::Modifier::BOLD);

inline constexpr std::string_view ELLIPSIS = "\xe2\x80\xa6";
inline constexpr std::string_view RULE = "\xe2\x94\x80";
// A list row's selection marker, and the blanks of an unselected row.
inline constexpr std::string_view MARKER_ON = " \xe2\x96\xba ";
inline constexpr std::string_view MARKER_OFF = "   ";

// Word wrap by display columns at max(width, 10); longer words cut into pieces of
// whole clusters.
std::vector<std::string> wrap_description(std::string_view text, std::size_t width);
// The text fitted to exactly n display columns: padded with blanks, or cut with "…".
std::string truncate_to_width(std::string_view text, std::size_t n);
// Blanks added up to n display columns; a wider text is left as it is.
std::string pad_to(std::string s, std::size_t n);
std::string repeat(std::string_view s, std::size_t n);
std::uint16_t u16(std::size_t n);

void paragraph(term::Buffer& buf, term::Rect area, std::vector<term::Line> lines,
               term::Alignment align = term::Alignment::Left);
// A box of at most max_w x max_h, leaving margins of 2 columns and 1 row, centred.
term::Rect centred_box(term::Rect area, std::size_t max_w, std::size_t max_h);
// A box's title: the text cut so that its count (" (n items) ") always shows whole.
std::string box_title(std::string_view text, const std::string& count, std::size_t box_width);

}  // namespace kelvo::tui
