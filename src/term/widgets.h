#pragma once
// The widgets the screens are made of. Each draws into a rectangle of a buffer and
// clips at its edges; none wraps text.
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "term/buffer.h"

namespace kelvo::term {

// Styled lines, one per row from the top, aligned left, centred or right; the
// paragraph's style is laid over the whole area first.
// Lines from the area's top, one per row, in the paragraph's manner: what a Paragraph
// draws, for lines held elsewhere (a viewer's cached rendering), without a copy.
void render_lines(std::span<const Line> lines, Rect area, Buffer& buf, const Style& style = {},
                  Alignment alignment = Alignment::Left);

struct Paragraph {
  std::vector<Line> lines;
  Style style;
  Alignment alignment = Alignment::Left;

  void render(Rect area, Buffer& buf) const;
};

// Rows of lines; the selected row (counted from the first row drawn) gets the
// highlight style over its whole width, laid over the items' own colours.
struct List {
  std::vector<Line> items;
  Style highlight_style;
  std::optional<std::size_t> selected;

  void render(Rect area, Buffer& buf) const;
};

namespace Borders {
inline constexpr std::uint8_t NONE = 0;
inline constexpr std::uint8_t TOP = 1;
inline constexpr std::uint8_t RIGHT = 2;
inline constexpr std::uint8_t BOTTOM = 4;
inline constexpr std::uint8_t LEFT = 8;
inline constexpr std::uint8_t ALL = TOP | RIGHT | BOTTOM | LEFT;
}  // namespace Borders

// A frame of plain single lines with a title at the top left, just after the corner.
struct Block {
  std::uint8_t borders = Borders::ALL;
  Style border_style;
  std::optional<Line> title;
  Style style;  // laid over the whole area before the borders

  // The area inside the borders.
  Rect inner(Rect area) const;
  void render(Rect area, Buffer& buf) const;
};

// Blanks every cell of the area in the terminal's own colours.
struct Clear {
  void render(Rect area, Buffer& buf) const;
};

}  // namespace kelvo::term
