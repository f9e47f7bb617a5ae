#pragma once
// The SETTINGS tab's list: its rows and their values, the selected row, the field
// being edited (the quota or the API key), its keys and its drawing with the
// description panel of the selected row. The App carries out what a key asks: a
// value cycled, a row opened (a picker, the file browser, a dialog), an edit saved.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/providers.h"
#include "term/buffer.h"
#include "term/event.h"
#include "term/text_area.h"

namespace kelvo::tui {

// The row identifiers; 11 is not used.
namespace SettingRow {
inline constexpr std::uint8_t DATE_FORMAT = 0;
inline constexpr std::uint8_t RESERVED_STORAGE = 1;
inline constexpr std::uint8_t SHARDING_MODE = 2;
inline constexpr std::uint8_t HIT_RATE = 3;
inline constexpr std::uint8_t FRESHNESS = 4;
inline constexpr std::uint8_t PROVIDER = 5;
inline constexpr std::uint8_t MODEL = 6;
inline constexpr std::uint8_t API_KEY = 7;
inline constexpr std::uint8_t BACKUP = 8;
inline constexpr std::uint8_t RESTORE = 9;
inline constexpr std::uint8_t BANNED = 10;
inline constexpr std::uint8_t CLEAR_STORAGE = 12;
inline constexpr std::uint8_t TERMS = 13;
}  // namespace SettingRow

inline constexpr std::array<std::string_view, 2> SHARDING_MODES = {"Query locality", "Blind swarm"};

// The API-key row shows at most this many dots, whatever the key's length.
inline constexpr std::size_t KEY_DOTS_SHOWN = 24;
// The label column's width, and the width of labels padded within it.
inline constexpr std::size_t SETTINGS_LABEL_WIDTH = 20;

// What the list shows: the settings in use, the active provider's model list and how
// many publishers are banned.
struct SettingsView {
  const store::ModelSettings& settings;
  const std::vector<std::string>& models;
  std::uint64_t banned = 0;
};

// The selectable rows in screen order: row 6 only while the model list is not empty.
std::vector<std::uint8_t> visible_setting_rows(bool has_models);
// The row's label and the value it shows now.
std::string_view setting_label(std::uint8_t row);
std::string setting_value(const SettingsView& view, std::uint8_t row);

// What a key asks of the App.
struct SettingsAction {
  enum class Kind : std::uint8_t {
    None,
    Cycle,   // Left or Right on `row`: `delta` is -1 or 1
    Open,    // Enter on `row`, which is not edited in place
    Commit,  // Enter in the field of `row`: `text` is what it holds
  } kind = Kind::None;
  std::uint8_t row = 0;
  int delta = 0;
  std::string text;
};

class SettingsList {
 public:
  std::uint8_t row() const { return row_; }
  bool editing() const { return editing_; }
  const term::TextArea& field() const { return field_; }

  // Up/k and Down/j move over the visible rows, wrapping; Left and Right cycle; Enter
  // opens the row, or starts editing the quota or the key with its value. While a
  // field is edited every key goes to it: Enter commits, Esc leaves it unchanged.
  SettingsAction handle_key(const term::KeyEvent& key, const SettingsView& view);
  // A paste while a field is edited: its text at the cursor without line breaks or
  // other control characters (a key copied from a web page often ends in one).
  void paste(std::string_view text);
  // The row selected (one not shown stays selected until a key moves).
  void select(std::uint8_t row) { row_ = row; }
  // The edit ends without a commit (the tab was left).
  void stop_editing() { editing_ = false; }
  // Editing this row's field, filled with `text`.
  void edit(std::uint8_t row, std::string_view text);

  // The rows around the selection, the endpoint line, the field being edited and the
  // description panel.
  void draw(term::Buffer& buf, term::Rect area, const SettingsView& view) const;

 private:
  std::uint8_t row_ = 0;
  bool editing_ = false;
  term::TextArea field_;
};

// Line breaks, other controls and the Unicode line and paragraph separators removed.
std::string strip_controls(std::string_view text);
// The quota typed: its digits 0-9 read as a decimal; none, zero or too many give 1.
std::uint64_t parse_quota(std::string_view text);
// The provider the settings make active.
const store::ProviderEntry& active_provider(const store::ModelSettings& settings);
// (value + delta) mod n, negative values wrapping to the top of the range.
std::size_t wrap_index(long long value, int delta, std::size_t n);

void draw_setting_row(term::Buffer& buf, term::Rect row, std::string_view label, std::string_view value, bool selected,
                      bool info);

}  // namespace kelvo::tui
