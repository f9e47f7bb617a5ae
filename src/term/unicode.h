#pragma once
// The one width model of the toolkit and the UI: a text is cut into grapheme clusters
// (utf8proc's tables) and each cluster takes the columns of its first character with
// a width; marks, joiners and the emoji a joiner adds take none, a flag (two
// regional indicators) takes two, and a skin tone adds two more, as tmux and the
// common terminals draw it. The cells of the buffer, a cursor's column, a wrap
// and every truncation count with it, so what is measured is what is drawn.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvo::term {

// C0 controls, DEL and the C1 controls: never written to a terminal from data.
bool is_control(char32_t cp);

// Columns of one character on its own: 0 for controls and zero-width marks, 2 for
// wide ones. A cluster's width is width_of_cluster's, not the sum of these.
int char_width(char32_t cp);

// One grapheme cluster of a text: its bytes and the columns it takes.
struct Grapheme {
  std::string_view text;
  int width = 0;
};

namespace detail {
// Calls emit(Grapheme) for each cluster; see graphemes. No allocation.
void segment(std::string_view text, void (*emit)(void*, Grapheme), void* ctx);
}  // namespace detail

// Calls f(Grapheme) for each cluster of the text in order, without allocating.
template <class F>
void for_each_grapheme(std::string_view text, F&& f) {
  detail::segment(text, [](void* ctx, Grapheme g) { (*static_cast<std::remove_reference_t<F>*>(ctx))(g); }, &f);
}

// The text's grapheme clusters in order. Ill-formed UTF-8 comes out as U+FFFD clusters;
// control characters are left out, each ending the cluster before it.
std::vector<Grapheme> graphemes(std::string_view text);

// Columns of a whole text: the sum of its clusters' widths, controls counting 0.
std::size_t display_width(std::string_view text);

// The longest start of the text made of whole clusters within `columns`.
std::string_view truncate_to_width(std::string_view text, std::size_t columns);

// The text when it fits `columns`; else its start within columns - 1 and "…".
std::string fit_width(std::string_view text, std::size_t columns);

// Unicode scalar values of a text (ill-formed bytes count one each): the unit of the
// input limits, never of the layout.
std::size_t char_count(std::string_view text);

// The text cut after its first n scalar values.
std::string_view first_chars(std::string_view text, std::size_t n);

// The clusters of a text held as code points (an editor's buffer): [begin, end) in
// code points and the columns. A line feed or another control is a cluster of its
// own, 0 columns wide.
struct Cluster {
  std::size_t begin = 0;
  std::size_t end = 0;
  int width = 0;
};
std::vector<Cluster> clusters(std::u32string_view chars);

// Where the cluster after position `pos` ends, and where the one before it starts: a
// cursor moves, and Backspace and Delete remove, a cluster at a time.
std::size_t next_cluster_boundary(std::u32string_view chars, std::size_t pos);
std::size_t previous_cluster_boundary(std::u32string_view chars, std::size_t pos);

}  // namespace kelvo::term
