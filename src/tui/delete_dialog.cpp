/*
 * Draws the delete prompt for one record and maps keys to a DeleteChoice. Two flags decide what
 * the second option does: publisher_known_ and looking_up_. When the publisher is known, the box
 * shows the option to block that publisher. While a lookup runs, it shows a waiting note, and
 * otherwise it shows a content-only note.
 */
#include "tui/delete_dialog.h"

#include <algorithm>

#include "term/layout.h"
#include "term/widgets.h"

namespace kelvo::tui {

using term::Color;
using term::Constraint;
using term::Line;
using term::Rect;
using term::Style;

namespace {

const Style DIM = term::fg(Color::DarkGray);
// The box's widest.
constexpr std::size_t DELETE_DIALOG_MAX_WIDTH = 66;

}  // namespace

// Esc cancels and 1 always picks the content-only delete. Key 2 is ignored while the publisher
// lookup runs, and falls back to the content delete when no publisher is known. A 2 pressed in
// that last case therefore still deletes the content.
DeleteChoice DeleteDialog::handle_key(const term::KeyEvent& key) const {
  if (key.code == term::KeyCode::Esc) return DeleteChoice::Cancel;
  if (key.is_char(U'1')) return DeleteChoice::Content;
  if (key.is_char(U'2') && looking_up_) return DeleteChoice::None;
  if (key.is_char(U'2')) return publisher_known_ ? DeleteChoice::Publisher : DeleteChoice::Content;
  return DeleteChoice::None;
}

void DeleteDialog::draw(term::Buffer& buf, Rect body) const {
  // The body width minus a 4-cell margin, capped at 66. A width of 50 gives 46 and a width of 100
  // gives 66. A width under 4 gives 0, which keeps the unsigned subtraction from wrapping.
  const std::size_t width = body.width < 4 ? 0 : std::min<std::size_t>(body.width - 4u, DELETE_DIALOG_MAX_WIDTH);
  // The height is the body lines plus 2 border rows. With a known publisher there are 2 option
  // lines, 2 publisher lines, a blank and the Esc line, which gives 6 + 2 = 8. Otherwise one note
  // line replaces the publisher pair, which gives 5 + 2 = 7.
  const std::uint16_t height = publisher_known_ ? 8 : 7;
  // The fill rows above and below, and the fill columns on either side, centre the fixed-size box
  // in the body.
  const auto rows = term::vertical(body, {Constraint::fill(1), Constraint::length(height), Constraint::fill(1)});
  const auto cols = term::horizontal(rows[1], {Constraint::fill(1), Constraint::length(static_cast<std::uint16_t>(width)), Constraint::fill(1)});
  const Rect box = cols[1];
  term::Clear{}.render(box, buf);
  term::Block block;
  block.border_style = term::fg(Color::Green);
  block.title = Line(" Delete this record? ");
  block.render(box, buf);
  std::vector<Line> lines = {Line("1 \xc2\xb7 Delete & block THIS content only", term::fg(Color::Yellow)),
                             Line("     permanent local tombstone \xe2\x80\x94 survives identity changes", DIM)};
  if (publisher_known_) {
    lines.push_back(Line("2 \xc2\xb7 Delete & block EVERYTHING from this publisher", term::fg(Color::Red)));
    lines.push_back(Line("     permanent local ban \xe2\x80\x94 their records never return", DIM));
  } else if (looking_up_) {
    lines.push_back(Line("   (looking up this record's publisher ...)", DIM));
  } else {
    lines.push_back(Line("   (publisher unknown for this record \xe2\x80\x94 content-level only)", DIM));
  }
  lines.emplace_back();
  lines.push_back(Line("Esc \xc2\xb7 Cancel", DIM));
  term::Paragraph{std::move(lines), {}, term::Alignment::Left}.render(block.inner(box), buf);
}

}  // namespace kelvo::tui
