#pragma once
// The SETTINGS body: the rows with their values, the field being edited, the
// description panel of the selected row and, over them, the open picker, file browser
// and confirmation dialog. Drawing changes nothing but an open picker's scroll.
#include <string>
#include <string_view>
#include <vector>

#include "term/buffer.h"

namespace kelvo::tui {

struct Picker;

// The label column's width, and the width of labels padded within it.
inline constexpr std::size_t SETTINGS_LABEL_WIDTH = 20;

// Parts of one picker option (a banned publisher's id, reason and date).
inline constexpr std::string_view PICKER_PART_SEPARATOR = " \xc2\xb7 ";

// Word wrap by display columns at max(width, 10); longer words cut into pieces of
// whole clusters.
std::vector<std::string> wrap_description(std::string_view text, std::size_t width);
// The text fitted to exactly n display columns: padded with blanks, or cut with "…".
std::string truncate_to_width(std::string_view text, std::size_t n);

void draw_setting_row(term::Buffer& buf, term::Rect row, std::string_view label, std::string_view value, bool selected,
                      bool info);
void draw_picker(term::Buffer& buf, term::Rect area, Picker& picker);
void draw_purge_confirm(term::Buffer& buf, term::Rect area, std::string_view title, std::string_view message);

}  // namespace kelvo::tui
