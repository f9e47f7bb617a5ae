#pragma once
// The viewer's Markdown: a small line-oriented subset (fences, rules, three heading
// levels, quotes, bullet and numbered items, paragraphs; bold, italic and inline code
// inside text) rendered to styled lines already wrapped to the viewer's width.
// Anything else shows as paragraph text; every input gives lines.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "term/buffer.h"

namespace kelvo::tui {

// Below this width documents are rendered as if it were this wide.
inline constexpr std::size_t MIN_MARKDOWN_WIDTH = 10;

// Lines rendered for one width. Text appended by a stream keeps the lines of its
// complete source lines (they cannot change), so only the rest is rendered again.
struct LineCache {
  std::vector<term::Line> lines;
  std::size_t width = 0;
  bool fresh = false;            // the lines are those of the whole current text
  std::size_t stable_bytes = 0;  // text up to a line feed whose lines are final
  std::size_t stable_lines = 0;  // how many of `lines` that text gave
  bool stable_in_code = false;   // inside a fence after that text
  bool appendable = true;        // no escape byte in that text, so it renders on its own
};

// The text's lines for this width, from the cache when that was made for this width
// and holds a line; otherwise rebuilt and stamped with the width passed in.
const std::vector<term::Line>& render_markdown(std::string_view text, LineCache& cache, std::size_t width);

std::vector<term::Span> parse_inline_markdown(std::string_view text, const term::Style& base);
// Greedy word wrap by display width; at least one line.
std::vector<term::Line> wrap_spans(const std::vector<term::Span>& spans, std::size_t width);
// Headings: words joined by one blank, no markup read.
std::vector<term::Line> wrap_styled_text(std::string_view text, std::size_t width, const term::Style& style);
std::vector<term::Line> render_list_item(std::string_view prefix, std::string_view text, std::size_t width);
// Appends to the last span when it has exactly this style, else adds a span.
void merge_spans(term::Line& line, std::string_view text, const term::Style& style);

}  // namespace kelvo::tui
