/*
 * Turns key presses into a yes, no or no-op answer and draws the question as a red box centred in
 * the area it is given. The dialog only reports the choice; whoever holds it acts on the answer.
 */
#include "tui/confirm_dialog.h"

#include "term/widgets.h"
#include "tui/draw_helpers.h"

namespace kelvo::tui {

using term::Color;
using term::Line;
using term::Rect;
namespace Modifier = term::Modifier;

namespace {

// The box's largest size.
constexpr std::size_t CONFIRM_MAX_WIDTH = 64, CONFIRM_MAX_HEIGHT = 8;

}  // namespace

// Enter or either case of y confirms, and Esc or either case of n cancels. Any other key gives
// None, so the dialog stays open and ignores the key.
ConfirmChoice ConfirmDialog::handle_key(const term::KeyEvent& key) const {
  using term::KeyCode;
  if (key.code == KeyCode::Enter || key.is_char(U'y') || key.is_char(U'Y')) return ConfirmChoice::Yes;
  if (key.code == KeyCode::Esc || key.is_char(U'n') || key.is_char(U'N')) return ConfirmChoice::No;
  return ConfirmChoice::None;
}

void ConfirmDialog::draw(term::Buffer& buf, Rect area) const {
  // The box is centred and capped at 64 by 8 cells, so in a wide terminal the message wraps inside
  // that width and does not stretch across the screen.
  const Rect box = centred_box(area, CONFIRM_MAX_WIDTH, CONFIRM_MAX_HEIGHT);
  term::Clear{}.render(box, buf);
  term::Block block;
  block.border_style = term::fg(Color::Red).add(Modifier::BOLD);
  block.title = Line(" " + title_ + " ");
  block.render(box, buf);
  const Rect inner = block.inner(box);
  std::vector<Line> lines;
  // The message is wrapped to the box's inner width. A blank line then separates it from the key
  // hints.
  for (auto& l : wrap_description(message_, inner.width)) lines.push_back(Line(std::move(l), WHITE));
  lines.emplace_back();
  lines.push_back(Line({{" Enter / Y : Confirm purge ", term::fg_bg(Color::White, Color::Red).add(Modifier::BOLD)},
                        {"  ", {}},
                        {" Esc / N : Cancel ", term::fg_bg(Color::White, Color::DarkGray)}}));
  paragraph(buf, inner, std::move(lines), term::Alignment::Center);
}

}  // namespace kelvo::tui
