/*
 * Handles a picker's keys and draws it as a centred, bordered box. handle_key returns Choose with
 * the selected index on Enter and Cancel on Esc; any other key goes to move_selection and returns
 * a None choice. draw both renders and updates scroll_, so the scroll only catches up with a
 * selection moved by a key on the next draw.
 */
#include "tui/picker.h"

#include <algorithm>

#include "term/unicode.h"
#include "term/widgets.h"
#include "tui/draw_helpers.h"
#include "tui/list_keys.h"

namespace kelvo::tui {

using term::Color;
using term::Line;
using term::Rect;
namespace Modifier = term::Modifier;

namespace {

// The box's largest size.
constexpr std::size_t PICKER_MAX_WIDTH = 58, PICKER_MAX_HEIGHT = 14;
}  // namespace

PickerChoice Picker::handle_key(const term::KeyEvent& key) {
  if (key.code == term::KeyCode::Enter) return {PickerChoice::Kind::Choose, selected_};
  if (key.code == term::KeyCode::Esc) return {PickerChoice::Kind::Cancel, 0};
  move_selection(selected_, options_.size(), key);
  return {};
}

void Picker::draw(term::Buffer& buf, Rect area) {
  const Rect box = centred_box(area, PICKER_MAX_WIDTH, PICKER_MAX_HEIGHT);
  term::Clear{}.render(box, buf);
  term::Block block;
  block.border_style = GREEN_BOLD;
  block.title = Line(box_title(title_, " (" + std::to_string(options_.size()) + " items) ", box.width),
                     term::fg(Color::Reset).remove(Modifier::BOLD));
  block.render(box, buf);
  const Rect inner = block.inner(box);
  if (inner.height < 3) return;
  // Two inner lines are held back for the blank line and the key hint. For example, with an inner
  // height of 12 there are 10 option lines; selected 14 with scroll 0 moves scroll to 5, showing
  // options 5 to 14.
  const std::size_t t = inner.height - 2u;
  if (selected_ < scroll_) scroll_ = selected_;
  else if (selected_ >= scroll_ + t) scroll_ = selected_ + 1 - t;
  // Leaves room for the three-column marker and one more column.
  const std::size_t text_w = inner.width >= 4 ? inner.width - 4u : 0;
  std::vector<Line> lines;
  for (std::size_t i = scroll_; i < std::min(options_.size(), scroll_ + t); ++i) {
    const bool on = i == selected_;
    // Padded, and cut only where the box ends: an option's first part (a peer id, whose
    // first 8 characters every id shares) shows whole before anything after it.
    lines.push_back(Line(std::string(on ? MARKER_ON : MARKER_OFF) + pad_to(options_[i], text_w), on ? HIGHLIGHT : WHITE));
  }
  lines.emplace_back();
  lines.push_back(Line(" \xe2\x86\x91 / \xe2\x86\x93 : navigate \xc2\xb7 Enter : select \xc2\xb7 Esc : cancel ", DIM));
  paragraph(buf, inner, std::move(lines));
}

}  // namespace kelvo::tui
