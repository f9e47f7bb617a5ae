/*
 * Draws the widgets into a Buffer. Each one first clips its area to the buffer's own area, then
 * sets styles and writes lines or single glyphs through the Buffer's set_style, set_line and
 * set_stringn. Paragraph passes its lines on to render_lines, and Block::inner gives the rectangle
 * left inside a frame that Block::render draws.
 */
#include "term/widgets.h"

#include <algorithm>

namespace kelvo::term {

void Paragraph::render(Rect area, Buffer& buf) const { render_lines(lines, area, buf, style, alignment); }

void render_lines(std::span<const Line> lines, Rect area, Buffer& buf, const Style& style, Alignment alignment) {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  std::uint16_t row = area.y;
  for (const auto& line : lines) {
    if (row >= area.bottom()) break;
    std::uint16_t x = area.x;
    // Only an aligned line needs its width measured first.
    const std::size_t w = alignment == Alignment::Left ? 0 : line.width();
    // Spare columns go to the left (Right) or are halved (Center): a 10-column area and a 3-column
    // line give room 7, so x = area.x + 3 when centred. A line as wide as the area or wider stays
    // at the left.
    if (alignment != Alignment::Left && w < area.width) {
      const std::size_t room = area.width - w;
      x = static_cast<std::uint16_t>(area.x + (alignment == Alignment::Right ? room : room / 2));
    }
    buf.set_style(Rect{area.x, row, area.width, 1}, line.style);
    // The limit area.right() - x stops the line at the area's right edge.
    buf.set_line(x, row, line, static_cast<std::uint16_t>(area.right() - x));
    ++row;
  }
}

void List::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  // Only as many items as the area has rows are drawn, so a selected index past the last visible
  // row highlights nothing.
  for (std::size_t i = 0; i < items.size() && i < area.height; ++i) {
    const auto row = static_cast<std::uint16_t>(area.y + i);
    const Rect line_area{area.x, row, area.width, 1};
    buf.set_style(line_area, items[i].style);
    buf.set_line(area.x, row, items[i], area.width);
    // Laid after the item is written, so the highlight overrides the item's own style.
    if (selected && *selected == i) buf.set_style(line_area, highlight_style);
  }
}

Rect Block::inner(Rect area) const {
  // Signed ints so that borders on a 0- or 1-wide area go negative and clamp to 0 rather than
  // wrap: width 1 with LEFT and RIGHT gives w = -1, then 0.
  int x = area.x, y = area.y, w = area.width, h = area.height;
  if (borders & Borders::LEFT) { ++x; --w; }
  if (borders & Borders::RIGHT) --w;
  if (borders & Borders::TOP) { ++y; --h; }
  if (borders & Borders::BOTTOM) --h;
  w = std::max(w, 0);
  h = std::max(h, 0);
  return Rect{static_cast<std::uint16_t>(std::min<int>(x, area.right())), static_cast<std::uint16_t>(std::min<int>(y, area.bottom())),
              static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
}

void Block::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  // The area is non-empty here, so right() - 1 and bottom() - 1 cannot wrap.
  const std::uint16_t l = area.x, r = static_cast<std::uint16_t>(area.right() - 1);
  const std::uint16_t t = area.y, b = static_cast<std::uint16_t>(area.bottom() - 1);
  auto put = [&](std::uint16_t x, std::uint16_t y, const char* s) { buf.set_stringn(x, y, s, 1, border_style); };
  if (borders & Borders::TOP)
    for (std::uint16_t x = l; x <= r; ++x) put(x, t, "\xe2\x94\x80");
  if (borders & Borders::BOTTOM)
    for (std::uint16_t x = l; x <= r; ++x) put(x, b, "\xe2\x94\x80");
  if (borders & Borders::LEFT)
    for (std::uint16_t y = t; y <= b; ++y) put(l, y, "\xe2\x94\x82");
  if (borders & Borders::RIGHT)
    for (std::uint16_t y = t; y <= b; ++y) put(r, y, "\xe2\x94\x82");
  // The corners come after the edges so they overwrite the edge glyphs at each end.
  if ((borders & Borders::TOP) && (borders & Borders::LEFT)) put(l, t, "\xe2\x94\x8c");
  if ((borders & Borders::TOP) && (borders & Borders::RIGHT)) put(r, t, "\xe2\x94\x90");
  if ((borders & Borders::BOTTOM) && (borders & Borders::LEFT)) put(l, b, "\xe2\x94\x94");
  if ((borders & Borders::BOTTOM) && (borders & Borders::RIGHT)) put(r, b, "\xe2\x94\x98");
  if (title) {
    const int left = (borders & Borders::LEFT) ? 1 : 0;
    const int right = (borders & Borders::RIGHT) ? 1 : 0;
    // The title skips the side borders and goes on the top row whether or not TOP is set.
    const int room = area.width - left - right;
    if (room > 0) buf.set_line(static_cast<std::uint16_t>(l + left), t, *title, static_cast<std::uint16_t>(room));
  }
}

void Clear::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  for (std::uint16_t y = area.y; y < area.bottom(); ++y)
    for (std::uint16_t x = area.x; x < area.right(); ++x) buf.at(x, y).reset();
}

}  // namespace kelvo::term
