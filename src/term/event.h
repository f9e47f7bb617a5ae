#pragma once
// Terminal events as the screens receive them: keys with modifiers, pasted text,
// size changes and focus changes.
#include <cstdint>
#include <string>
#include <variant>

namespace kelvo::term {

enum class KeyCode : std::uint8_t {
  Null,
  Char,
  Enter,
  Esc,
  Backspace,
  Tab,
  BackTab,
  Delete,
  Insert,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  F,
};

namespace KeyModifiers {
inline constexpr std::uint8_t NONE = 0;
inline constexpr std::uint8_t SHIFT = 1;
inline constexpr std::uint8_t ALT = 2;
inline constexpr std::uint8_t CONTROL = 4;
}  // namespace KeyModifiers

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Null;
  char32_t ch = 0;     // the character of a Char key
  std::uint8_t f = 0;  // the number of an F key
  std::uint8_t modifiers = KeyModifiers::NONE;
  KeyKind kind = KeyKind::Press;

  static KeyEvent key(KeyCode c, std::uint8_t mods = KeyModifiers::NONE) { return {c, 0, 0, mods}; }
  static KeyEvent character(char32_t c, std::uint8_t mods = KeyModifiers::NONE) { return {KeyCode::Char, c, 0, mods}; }
  static KeyEvent function(std::uint8_t n, std::uint8_t mods = KeyModifiers::NONE) { return {KeyCode::F, 0, n, mods}; }
  bool is_char(char32_t c) const { return code == KeyCode::Char && ch == c; }
  bool operator==(const KeyEvent&) const = default;
};

struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};

struct ResizeEvent {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const ResizeEvent&) const = default;
};

struct FocusEvent {
  bool gained = true;
  bool operator==(const FocusEvent&) const = default;
};

using Event = std::variant<KeyEvent, PasteEvent, ResizeEvent, FocusEvent>;

}  // namespace kelvo::term
