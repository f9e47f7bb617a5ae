/*
 * Maps colours to palette numbers and merges one style over another.
 */
#include "term/style.h"

namespace kelvo::term {

std::optional<int> palette_index(Color c) {
  if (c == Color::Reset) return std::nullopt;
  // Follows the enum order, so Black is 0 and White is 15.
  return static_cast<int>(c) - 1;
}

Style Style::patch(const Style& other) const {
  Style out = *this;
  if (other.fg) out.fg = other.fg;
  if (other.bg) out.bg = other.bg;
  if (other.underline_color) out.underline_color = other.underline_color;
  // Base adds Bold|Italic; other removes Bold and adds Reversed, so the result adds
  // Italic|Reversed and removes Bold. Bits other leaves alone keep this style's state.
  out.add_modifier = static_cast<std::uint8_t>((out.add_modifier & ~other.sub_modifier) | other.add_modifier);
  out.sub_modifier = static_cast<std::uint8_t>((out.sub_modifier & ~other.add_modifier) | other.sub_modifier);
  return out;
}

}  // namespace kelvo::term
