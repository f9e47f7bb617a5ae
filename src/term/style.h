#pragma once
// Colours of the terminal's sixteen-colour palette, text modifiers and the style that
// patches a cell: an unset colour keeps the cell's own, Reset asks for the terminal's.
#include <cstdint>
#include <optional>

namespace kelvo::term {

// Reset is the terminal's own colour; the others are palette entries 0 to 15 in order.
enum class Color : std::uint8_t {
  Reset,
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,
  DarkGray,
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,
};

// The palette index of a colour; none for Reset.
std::optional<int> palette_index(Color c);

// Modifier bits, combined with |.
namespace Modifier {
inline constexpr std::uint8_t NONE = 0;
inline constexpr std::uint8_t BOLD = 1;
inline constexpr std::uint8_t ITALIC = 2;
inline constexpr std::uint8_t UNDERLINED = 4;
inline constexpr std::uint8_t REVERSED = 8;
inline constexpr std::uint8_t ALL = BOLD | ITALIC | UNDERLINED | REVERSED;
}  // namespace Modifier

struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::optional<Color> underline_color;
  std::uint8_t add_modifier = Modifier::NONE;
  std::uint8_t sub_modifier = Modifier::NONE;

  Style& set_fg(Color c) { fg = c; return *this; }
  Style& set_bg(Color c) { bg = c; return *this; }
  Style& set_underline_color(Color c) { underline_color = c; return *this; }
  Style& add(std::uint8_t m) { add_modifier = (add_modifier | m); sub_modifier &= static_cast<std::uint8_t>(~m); return *this; }
  Style& remove(std::uint8_t m) { sub_modifier = (sub_modifier | m); add_modifier &= static_cast<std::uint8_t>(~m); return *this; }

  // This style with `other` laid over it: colours `other` sets win, the others stay;
  // modifiers `other` adds or removes override this style's choice for them.
  Style patch(const Style& other) const;

  // Sets nothing: laying it over a cell leaves the cell as it is.
  bool is_empty() const { return !fg && !bg && !underline_color && add_modifier == 0 && sub_modifier == 0; }

  bool operator==(const Style&) const = default;
};

// Shorthands for the common "foreground / background, modifiers" styles.
inline Style fg(Color c) { return Style{}.set_fg(c); }
inline Style fg_bg(Color f, Color b) { return Style{}.set_fg(f).set_bg(b); }

}  // namespace kelvo::term
