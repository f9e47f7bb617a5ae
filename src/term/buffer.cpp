#include "term/buffer.h"

#include <algorithm>

#include "term/unicode.h"
#include "util/text.h"

namespace kelvo::term {

Rect Rect::intersection(const Rect& o) const {
  const int x1 = std::max(x, o.x);
  const int y1 = std::max(y, o.y);
  const int x2 = std::min(int{right()}, int{o.right()});
  const int y2 = std::min(int{bottom()}, int{o.bottom()});
  if (x2 <= x1 || y2 <= y1) return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1), 0, 0};
  return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1), static_cast<std::uint16_t>(x2 - x1),
              static_cast<std::uint16_t>(y2 - y1)};
}

void Cell::set_style(const Style& s) {
  if (s.fg) fg = *s.fg;
  if (s.bg) bg = *s.bg;
  if (s.underline_color) underline_color = *s.underline_color;
  modifier = static_cast<std::uint8_t>((modifier | s.add_modifier) & ~s.sub_modifier);
}

void Symbol::assign(std::string_view s) {
  if (s.size() > MAX_BYTES) {
    // The start up to the last joiner that fits, else up to a whole code point.
    std::size_t cut = 0;
    for (std::size_t p = 1; p <= MAX_BYTES; ++p)
      if (s.substr(p, 3) == "\xe2\x80\x8d") cut = p;
    if (cut == 0) {
      cut = MAX_BYTES;
      while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    }
    s = s.substr(0, cut);
  }
  std::char_traits<char>::copy(bytes_, s.data(), s.size());
  size_ = static_cast<std::uint8_t>(s.size());
}

void Symbol::append(std::string_view s) {
  if (size_ + s.size() > MAX_BYTES) return;
  std::char_traits<char>::copy(bytes_ + size_, s.data(), s.size());
  size_ = static_cast<std::uint8_t>(size_ + s.size());
}

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const auto& s : spans) w += display_width(s.content);
  return w;
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

std::size_t Buffer::index(std::uint16_t x, std::uint16_t y) const {
  return static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x);
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

void Buffer::reset() {
  static const Cell blank{};
  std::fill(cells_.begin(), cells_.end(), blank);
}

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

std::uint16_t Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                                  const Style& style) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x || x >= area_.right()) return x;
  const std::size_t limit = std::min<std::size_t>(max_width, area_.right() - x);
  std::size_t used = 0;
  std::uint16_t col = x;
  std::uint16_t last = x;  // column of the last cluster written, for joining zero-width ones
  bool wrote = false;
  std::size_t i = 0;
  // Printable ASCII not followed by a mark is one cell per byte: written straight, the
  // same cells the general path below gives (the table test holds both to that).
  Cell* row = &at(col, y);
  while (i < text.size() && used < limit) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b >= 0x7f) break;
    if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80) break;
    Cell& c = *row++;
    c.symbol.set_ascii(static_cast<char>(b));
    c.set_style(style);
    last = col++;
    wrote = true;
    ++used;
    ++i;
  }
  if (i < text.size() && used < limit) {
    bool full = false;
    for_each_grapheme(text.substr(i), [&](const Grapheme& g) {
      if (full) return;
      if (g.width == 0) {
        // A zero-width cluster with no base of its own joins the cell before it.
        if (wrote) at(last, y).symbol.append(g.text);
        return;
      }
      const auto w = static_cast<std::size_t>(g.width);
      if (used + w > limit) {
        full = true;
        return;
      }
      Cell& c = at(col, y);
      c.symbol.assign(g.text);
      c.set_style(style);
      for (std::size_t k = 1; k < w; ++k) {
        Cell& covered = at(static_cast<std::uint16_t>(col + k), y);
        covered.symbol.clear();
        covered.set_style(style);
      }
      last = col;
      wrote = true;
      used += w;
      col = static_cast<std::uint16_t>(col + w);
    });
  }
  // A wide cluster cut by this write leaves no covered cell without its owner.
  if (col < area_.right() && at(col, y).is_covered()) at(col, y).symbol = " ";
  return col;
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width) {
  std::uint16_t col = x;
  std::size_t left = max_width;
  for (const auto& span : line.spans) {
    if (left == 0) break;
    const std::uint16_t end = set_stringn(col, y, span.content, left, line.style.patch(span.style));
    left -= std::min<std::size_t>(left, end - col);
    col = end;
  }
  return col;
}

void Buffer::set_style(Rect area, const Style& style) {
  if (style.is_empty()) return;  // widgets pass their default style for every area
  const Rect r = area.intersection(area_);
  for (std::uint16_t yy = r.y; yy < r.bottom(); ++yy)
    for (std::uint16_t xx = r.x; xx < r.right(); ++xx) at(xx, yy).set_style(style);
}

namespace {

// Columns of a cell's cluster: most cells hold one code point, measured without
// segmenting.
std::size_t cell_width(const Symbol& s) {
  if (s.size() == 1) return 1;
  std::size_t pos = 0;
  const char32_t cp = util::next_code_point(s.view(), pos);
  if (pos == s.size()) return static_cast<std::size_t>(char_width(cp));
  return display_width(s.view());
}

}  // namespace

void Buffer::normalize() {
  const std::size_t w = area_.width;
  for (std::size_t start = 0; start < cells_.size(); start += w) {
    Cell* row = cells_.data() + start;
    std::size_t owned_to = 0;  // the cluster last seen covers the columns before this one
    for (std::size_t col = 0; col < w; ++col) {
      Cell& c = row[col];
      const std::size_t n = c.symbol.size();
      if (n == 1) {  // one byte is ASCII: one column
        owned_to = col + 1;
        continue;
      }
      if (n == 0) {
        if (col >= owned_to) c.symbol = " ";
        continue;
      }
      // A wide cluster (up to four columns, with a skin tone) needs every cell it covers.
      const std::size_t cw = std::max<std::size_t>(cell_width(c.symbol), 1);
      bool whole = col + cw <= w;
      for (std::size_t k = 1; whole && k < cw; ++k) whole = row[col + k].is_covered();
      if (!whole) c.symbol = " ";
      owned_to = whole ? col + cw : col + 1;
    }
  }
}

std::vector<CellUpdate> Buffer::diff(const Buffer& next) const {
  std::vector<CellUpdate> out;
  const auto& prev = cells_;
  const auto& cur = next.cells_;
  const std::uint16_t w = next.area_.width;
  const bool same_shape = prev.size() == cur.size();
  for (std::size_t i = 0; i < cur.size(); ++i) {
    const Cell& c = cur[i];
    if (c.is_covered()) continue;  // the wide cluster on its left paints it
    if (same_shape && c == prev[i]) continue;
    out.push_back({static_cast<std::uint16_t>(next.area_.x + i % w), static_cast<std::uint16_t>(next.area_.y + i / w), &c});
  }
  return out;
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = area_.x; x < area_.right(); ++x) out += at(x, y).symbol.view();
  return out;
}

}  // namespace kelvo::term
