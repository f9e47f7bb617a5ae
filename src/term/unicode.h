#pragma once
// Display widths and grapheme clusters from utf8proc's tables: what one terminal cell
// holds and how many columns a text takes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::term {

// C0 controls, DEL and the C1 controls: never written to a terminal from data.
bool is_control(char32_t cp);

// Columns of one character: 0 for controls and zero-width marks, 2 for wide ones.
int char_width(char32_t cp);

// One grapheme cluster of a text: its bytes and the columns it takes (the width of its
// first character with a width; marks joined to a base add nothing).
struct Grapheme {
  std::string_view text;
  int width = 0;
};

// The text's grapheme clusters in order. Ill-formed UTF-8 comes out as U+FFFD clusters;
// control characters are left out, each ending the cluster before it.
std::vector<Grapheme> graphemes(std::string_view text);

// Columns of a whole text, controls counting 0.
std::size_t display_width(std::string_view text);

// Unicode scalar values of a text (ill-formed bytes count one each).
std::size_t char_count(std::string_view text);

// The text cut after its first n scalar values.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace kelvo::term
