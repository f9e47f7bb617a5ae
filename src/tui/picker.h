#pragma once
// A modal list of options opened from a settings row: its selection, its scroll, its
// keys and its drawing. The App carries out the choice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/buffer.h"
#include "term/event.h"

namespace kelvo::tui {

// Parts of one option (a banned publisher's id, reason and date).
inline constexpr std::string_view PICKER_PART_SEPARATOR = " \xc2\xb7 ";

// What a key chose: Enter the selected option, Esc nothing.
struct PickerChoice {
  enum class Kind : std::uint8_t { None, Cancel, Choose } kind = Kind::None;
  std::size_t index = 0;
};

class Picker {
 public:
  // `kind` names the settings row the choice is for.
  Picker(std::string title, std::vector<std::string> options, std::size_t selected = 0, std::uint8_t kind = 0)
      : title_(std::move(title)), options_(std::move(options)), selected_(selected), kind_(kind) {}

  const std::string& title() const { return title_; }
  const std::vector<std::string>& options() const { return options_; }
  std::size_t selected() const { return selected_; }
  std::size_t scroll() const { return scroll_; }
  std::uint8_t kind() const { return kind_; }

  // Enter chooses, Esc cancels, the list keys move the selection.
  PickerChoice handle_key(const term::KeyEvent& key);
  // The box centred in the area, scrolled so the selection shows.
  void draw(term::Buffer& buf, term::Rect area);

 private:
  std::string title_;
  std::vector<std::string> options_;
  std::size_t selected_ = 0;
  std::size_t scroll_ = 0;
  std::uint8_t kind_ = 0;
};

}  // namespace kelvo::tui
