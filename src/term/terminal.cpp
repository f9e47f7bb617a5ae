/*
 * Draws cell updates either into an in-memory screen or as ANSI escape bytes on a descriptor, and
 * runs the two-buffer frame cycle over either backend. Terminal::draw resizes both buffers when
 * the backend reports a new size, lets the caller render into the current buffer, diffs it against
 * the previous frame, hands only the changed cells to the backend and then swaps.
 * AnsiBackend::draw only appends encoded bytes to out_; nothing reaches the descriptor until
 * flush, which hide_cursor, show_cursor and clear also call. Each swap resets the buffer that
 * becomes current, so every frame is drawn into a blank buffer.
 */
#include "term/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "term/unicode.h"

namespace kelvo::term {

TestBackend::TestBackend(std::uint16_t width, std::uint16_t height) : screen_(Rect{0, 0, width, height}) {}

util::Status TestBackend::draw(std::span<const CellUpdate> cells) {
  for (const auto& u : cells) {
    // Updates outside the screen are skipped and do not count in cells_drawn_.
    if (u.x >= screen_.area().right() || u.y >= screen_.area().bottom()) continue;
    screen_.at(u.x, u.y) = *u.cell;
    // The cells a wide cluster covers show it, not what was there before.
    const std::size_t w = display_width(u.cell->symbol);
    // A cluster of width 2 at x=4 also fills x=5 with its style and an empty symbol. The loop
    // stops at the right edge, so a wide cluster in the last column covers only that column.
    for (std::size_t k = 1; k < w && u.x + k < screen_.area().right(); ++k) {
      Cell& c = screen_.at(static_cast<std::uint16_t>(u.x + k), u.y);
      c = *u.cell;
      c.symbol.clear();
    }
    ++cells_drawn_;
  }
  return {};
}

std::string TestBackend::row(std::uint16_t y) const {
  std::string r = screen_.row_text(y);
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

std::string TestBackend::text() const {
  std::string out;
  for (std::uint16_t y = 0; y < screen_.area().height; ++y) {
    // Blank rows still add a line feed, so text() of a 3-row screen always has three lines.
    out += row(y);
    out.push_back('\n');
  }
  return out;
}

AnsiBackend::AnsiBackend(int fd) : fd_(fd) {}

util::Result<Size> AnsiBackend::size() {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return std::unexpected(std::string("cannot read the terminal size: ") + std::strerror(errno));
  return Size{ws.ws_col, ws.ws_row};
}

namespace {

void put_number(std::string& out, unsigned v) { out += std::to_string(v); }

// Maps a colour to its SGR number. No palette index gives the reset code (39 or 49), indices below
// 8 are added to base, and higher ones add idx-8 to bright_base. For the foreground, index 1 gives
// 31 and index 9 gives 91.
void sgr_colour(std::string& out, Color c, unsigned reset_code, unsigned base, unsigned bright_base) {
  const auto idx = palette_index(c);
  if (!idx) put_number(out, reset_code);
  else if (*idx < 8) put_number(out, base + static_cast<unsigned>(*idx));
  else put_number(out, bright_base + static_cast<unsigned>(*idx - 8));
}

}  // namespace

std::string AnsiBackend::encode(std::span<const CellUpdate> cells) {
  std::string out;
  out.reserve(cells.size() * 4 + 16);
  // cx and cy predict where the terminal cursor will be after the last symbol written. The initial
  // -1 forces a move before the first cell.
  int cx = -1, cy = -1;
  // Style state starts at the default, so encoding assumes the terminal is unstyled when the bytes
  // begin and emits codes only for what differs from that.
  Color fg = Color::Reset, bg = Color::Reset, ul = Color::Reset;
  std::uint8_t mods = Modifier::NONE;
  for (const auto& u : cells) {
    const Cell& c = *u.cell;
    if (u.x != cx || u.y != cy) {
      out += "\x1b[";
      // Positions are 1-based with the row first: the cell at x=0, y=2 becomes ESC [3;1H.
      put_number(out, u.y + 1u);
      out.push_back(';');
      put_number(out, u.x + 1u);
      out.push_back('H');
    }
    std::string sgr;
    // add joins parameters with ';' so every change for one cell goes into a single ESC [ ... m
    // sequence.
    auto add = [&](auto&& write) {
      if (!sgr.empty()) sgr.push_back(';');
      write(sgr);
    };
    // off holds modifiers set on the previous cell but not on this one, and on holds the reverse.
    // Unchanged modifiers emit nothing, so going from bold to bold plus italic writes only 3.
    const std::uint8_t off = mods & ~c.modifier;
    const std::uint8_t on = c.modifier & ~mods;
    if (off & Modifier::BOLD) add([](std::string& s) { s += "22"; });
    if (off & Modifier::ITALIC) add([](std::string& s) { s += "23"; });
    if (off & Modifier::UNDERLINED) add([](std::string& s) { s += "24"; });
    if (off & Modifier::REVERSED) add([](std::string& s) { s += "27"; });
    if (on & Modifier::BOLD) add([](std::string& s) { s += "1"; });
    if (on & Modifier::ITALIC) add([](std::string& s) { s += "3"; });
    if (on & Modifier::UNDERLINED) add([](std::string& s) { s += "4"; });
    if (on & Modifier::REVERSED) add([](std::string& s) { s += "7"; });
    if (c.fg != fg) add([&](std::string& s) { sgr_colour(s, c.fg, 39, 30, 90); });
    if (c.bg != bg) add([&](std::string& s) { sgr_colour(s, c.bg, 49, 40, 100); });
    // Underline colour uses the indexed form 58;5;n, and 59 returns it to the default.
    if (c.underline_color != ul) add([&](std::string& s) {
        const auto idx = palette_index(c.underline_color);
        if (!idx) s += "59";
        else { s += "58;5;"; put_number(s, static_cast<unsigned>(*idx)); }
      });
    if (!sgr.empty()) {
      out += "\x1b[";
      out += sgr;
      out.push_back('m');
    }
    mods = c.modifier;
    fg = c.fg;
    bg = c.bg;
    ul = c.underline_color;
    out += c.symbol;
    const unsigned char lead = static_cast<unsigned char>(c.symbol[0]);
    // The prediction advances by the symbol's display width: one column for an ASCII lead byte and
    // at least one for anything else. A run of adjacent changed cells therefore needs only one
    // cursor move.
    cx = u.x + static_cast<int>(lead < 0x80 ? 1 : std::max<std::size_t>(1, display_width(c.symbol)));
    cy = u.y;
  }
  // The final reset leaves later output, such as the cursor sequences, in the default style. It is
  // skipped when the last cell was already default.
  if (fg != Color::Reset || bg != Color::Reset || ul != Color::Reset || mods != Modifier::NONE) out += "\x1b[0m";
  return out;
}

util::Status AnsiBackend::draw(std::span<const CellUpdate> cells) {
  out_ += encode(cells);
  return {};
}

util::Status AnsiBackend::hide_cursor() {
  out_ += "\x1b[?25l";
  return flush();
}

util::Status AnsiBackend::show_cursor() {
  out_ += "\x1b[?25h";
  return flush();
}

util::Status AnsiBackend::clear() {
  out_ += "\x1b[0m\x1b[2J";
  return flush();
}

util::Status AnsiBackend::flush() {
  std::size_t done = 0;
  while (done < out_.size()) {
    // Short writes continue from done, and EINTR retries the same write.
    const ssize_t n = ::write(fd_, out_.data() + done, out_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      // On failure the pending bytes are discarded so a later flush does not resend part of a
      // frame, and bytes_written_ is left unchanged.
      out_.clear();
      return std::unexpected("writing to the terminal failed: " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  bytes_written_ += out_.size();
  out_.clear();
  return {};
}

Terminal::Terminal(Backend& backend) : backend_(backend) {}

util::Status Terminal::init() {
  auto size = backend_.size();
  if (!size) return std::unexpected(size.error());
  const Rect area{0, 0, size->width, size->height};
  buffers_[0].resize(area);
  buffers_[1].resize(area);
  return {};
}

util::Status Terminal::autoresize() {
  auto size = backend_.size();
  if (!size) return std::unexpected(size.error());
  // An unchanged size keeps both buffers, so the next diff stays incremental.
  if (size->width == area().width && size->height == area().height) return {};
  const Rect area{0, 0, size->width, size->height};
  buffers_[0].resize(area);
  buffers_[1].resize(area);
  // After a resize the old screen no longer lines up with the buffers, so the screen is cleared
  // and the previous buffer reset, and the next flush repaints in full.
  return clear();
}

util::Status Terminal::clear() {
  if (auto s = backend_.clear(); !s) return s;
  // Resetting the previous frame's buffer makes the next diff treat every non-blank cell as
  // changed, which matches the cleared screen.
  buffers_[1 - current_].reset();
  return {};
}

util::Status Terminal::flush() {
  Buffer& next = buffers_[current_];
  next.normalize();
  // The diff compares the previous buffer against the current one. An empty result skips the
  // backend call entirely.
  const auto updates = buffers_[1 - current_].diff(next);
  if (updates.empty()) return {};
  return backend_.draw(updates);
}

void Terminal::swap_buffers() {
  // The buffer that becomes current is reset so the next render starts blank, and the just-drawn
  // buffer becomes the base for the next diff.
  buffers_[1 - current_].reset();
  current_ = 1 - current_;
}

util::Status Terminal::draw(const std::function<void(Buffer&, Rect)>& render) {
  if (auto s = autoresize(); !s) return s;
  render(current_buffer(), area());
  // The diff must be sent before swap_buffers, which makes the rendered buffer the previous one
  // and resets the other.
  if (auto s = flush(); !s) return s;
  // On AnsiBackend, hide_cursor appends its sequence after the frame's encoded cells and writes
  // them all in one flush. Any failure here ends the frame before the swap.
  if (auto s = backend_.hide_cursor(); !s) return s;
  swap_buffers();
  return backend_.flush();
}

}  // namespace kelvo::term
