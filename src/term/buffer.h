#pragma once
// The cell buffer every widget draws into: one grapheme cluster and one style per
// cell, wide clusters covering the cell to their right. Two buffers diffed against
// each other give the cells a terminal has to rewrite.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "term/style.h"

namespace kelvo::term {

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  std::uint32_t area() const { return std::uint32_t{width} * height; }
  bool empty() const { return width == 0 || height == 0; }
  std::uint16_t left() const { return x; }
  std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  std::uint16_t top() const { return y; }
  std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  Rect intersection(const Rect& o) const;
  bool operator==(const Rect&) const = default;
};

// A cell's grapheme cluster, held inside the cell so a frame allocates nothing. A
// cluster longer than MAX_BYTES (a pile of combining marks, the longest emoji
// sequences) keeps its start: whole code points, up to its last joiner when it has one.
class Symbol {
 public:
  static constexpr std::size_t MAX_BYTES = 39;

  Symbol() = default;
  Symbol(std::string_view s) { assign(s); }  // NOLINT: cells are set from text everywhere
  Symbol& operator=(std::string_view s) { assign(s); return *this; }
  Symbol& operator=(const char* s) { assign(s); return *this; }

  void assign(std::string_view s);
  // A zero-width cluster joined to this cell's one; dropped when it no longer fits.
  void append(std::string_view s);
  void clear() { size_ = 0; }
  // One byte: the common case, without a call.
  void set_ascii(char c) {
    bytes_[0] = c;
    size_ = 1;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const char* data() const { return bytes_; }
  const char* begin() const { return bytes_; }
  const char* end() const { return bytes_ + size_; }
  char operator[](std::size_t i) const { return bytes_[i]; }
  std::string_view view() const { return {bytes_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: read as text everywhere

  friend bool operator==(const Symbol& a, const Symbol& b) {
    if (a.size_ != b.size_) return false;
    if (a.size_ == 1) return a.bytes_[0] == b.bytes_[0];  // the common cell, without a call
    return std::char_traits<char>::compare(a.bytes_, b.bytes_, a.size_) == 0;
  }
  friend bool operator==(const Symbol& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Symbol& a, const char* b) { return a.view() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const Symbol& s) { return os << s.view(); }

 private:
  char bytes_[MAX_BYTES] = {' '};
  std::uint8_t size_ = 1;
};

struct Cell {
  // A printable grapheme cluster; empty for a cell covered by the wide cluster on its left.
  Symbol symbol;
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  Color underline_color = Color::Reset;
  std::uint8_t modifier = Modifier::NONE;

  bool is_covered() const { return symbol.empty(); }
  void set_style(const Style& s);
  void reset() { *this = Cell{}; }
  bool operator==(const Cell&) const = default;
};

// A run of text in one style, and a line of such runs with its own style and alignment.
struct Span {
  std::string content;
  Style style;
};

enum class Alignment : std::uint8_t { Left, Center, Right };

struct Line {
  std::vector<Span> spans;
  Style style;

  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}  // NOLINT: lines are built from spans everywhere
  Line(std::string text, Style st = {}) { spans.push_back({std::move(text), st}); }
  std::size_t width() const;  // display columns
};

// One cell that changed between two frames, at (x, y).
struct CellUpdate {
  std::uint16_t x;
  std::uint16_t y;
  const Cell* cell;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  Cell& at(std::uint16_t x, std::uint16_t y);
  const Cell& at(std::uint16_t x, std::uint16_t y) const;
  const std::vector<Cell>& cells() const { return cells_; }

  // Every cell back to a blank in the terminal's colours.
  void reset();
  void resize(Rect area);

  // Writes the text from (x, y) in the style, at most max_width columns and never past
  // the buffer's right edge; controls are left out and a wide cluster that does not fit
  // whole is not written. Returns the column after the last cell written.
  std::uint16_t set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                            const Style& style);
  // A line's spans from (x, y), each in the line's style patched by its own; returns
  // the column after the last cell written.
  std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width);
  void set_style(Rect area, const Style& style);

  // Mends cells that later writes left half of a wide cluster: a wide cluster whose
  // right neighbour is no longer covered, and a covered cell without its wide cluster,
  // both become blanks, so a terminal never gets half a character.
  void normalize();

  // The cells of `next` that differ from this buffer (the previous frame), leaving out
  // cells covered by a wide cluster; a cell that a wide cluster of the previous frame
  // covered is rewritten.
  std::vector<CellUpdate> diff(const Buffer& next) const;

  // Row y as text: the cells' symbols left to right, covered cells left out.
  std::string row_text(std::uint16_t y) const;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const;
  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace kelvo::term
