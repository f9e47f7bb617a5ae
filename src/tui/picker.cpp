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
// An option's first part (a peer id) is cut to no fewer columns than this.
constexpr std::size_t OPTION_ID_MIN_COLUMNS = 12;

std::size_t columns(std::string_view s) { return term::display_width(s); }

}  // namespace

PickerChoice Picker::handle_key(const term::KeyEvent& key) {
  if (key.code == term::KeyCode::Enter) return {PickerChoice::Kind::Choose, selected_};
  if (key.code == term::KeyCode::Esc) return {PickerChoice::Kind::Cancel, 0};
  move_selection(selected_, options_.size(), key);
  return {};
}

// An option made of parts (an id, a reason, a date) fitted to `width` columns: the
// last part stays whole, the first gives way first, down to OPTION_ID_MIN_COLUMNS,
// then the middle ones.
std::string fit_option(std::string_view option, std::size_t width) {
  if (columns(option) <= width) return pad_to(std::string(option), width);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t next = option.find(PICKER_PART_SEPARATOR, at);
    parts.push_back(option.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + PICKER_PART_SEPARATOR.size();
  }
  const std::size_t seps = (parts.size() - 1) * columns(PICKER_PART_SEPARATOR);
  const std::size_t last = columns(parts.back());
  if (parts.size() < 2 || last + seps + OPTION_ID_MIN_COLUMNS > width) return pad_to(term::fit_width(option, width), width);
  std::size_t room = width - last - seps;
  std::size_t middle = 0;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) middle += columns(parts[i]);
  std::string out = term::fit_width(parts[0], std::max(OPTION_ID_MIN_COLUMNS, room > middle ? room - middle : 0));
  room -= std::min(room, columns(out));
  std::string rest;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    rest += PICKER_PART_SEPARATOR;
    rest += parts[i];
  }
  if (!rest.empty()) out += term::fit_width(rest, room + columns(PICKER_PART_SEPARATOR));
  out += PICKER_PART_SEPARATOR;
  out += parts.back();
  return pad_to(std::move(out), width);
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
  const std::size_t t = inner.height - 2u;
  if (selected_ < scroll_) scroll_ = selected_;
  else if (selected_ >= scroll_ + t) scroll_ = selected_ + 1 - t;
  const std::size_t text_w = inner.width >= 4 ? inner.width - 4u : 0;
  std::vector<Line> lines;
  for (std::size_t i = scroll_; i < std::min(options_.size(), scroll_ + t); ++i) {
    const bool on = i == selected_;
    lines.push_back(Line(std::string(on ? MARKER_ON : MARKER_OFF) + fit_option(options_[i], text_w), on ? HIGHLIGHT : WHITE));
  }
  lines.emplace_back();
  lines.push_back(Line(" \xe2\x86\x91 / \xe2\x86\x93 : navigate \xc2\xb7 Enter : select \xc2\xb7 Esc : cancel ", DIM));
  paragraph(buf, inner, std::move(lines));
}

}  // namespace kelvo::tui
