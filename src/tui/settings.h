#pragma once
// The SETTINGS tab: its rows and their values, the keys of each row, the pickers,
// confirmations and text edits it opens, the provider switch and the model list.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/event.h"
#include "term/text_area.h"

namespace kelvo::tui {

struct App;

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

inline constexpr std::array<std::string_view, 4> DATE_FORMATS = {"DD.MM.YYYY HH:MM", "YYYY-MM-DD HH:MM", "MM/DD/YYYY HH:MM",
                                                                 "YYYY/MM/DD HH:MM"};
inline constexpr std::array<std::string_view, 2> SHARDING_MODES = {"Query locality", "Blind swarm"};

// The API-key row shows at most this many dots, whatever the key's length.
inline constexpr std::size_t KEY_DOTS_SHOWN = 24;

// The selectable rows in screen order: row 6 only while the model list is not empty.
std::vector<std::uint8_t> visible_setting_rows(const App& app);
// The row's label and the value it shows now.
std::string_view setting_label(std::uint8_t row);
std::string setting_value(const App& app, std::uint8_t row);
// Rows of banned_peers on a fresh connection; 0 when they cannot be counted.
std::uint64_t count_banned_publishers();

void move_settings_selection(App& app, int delta);
void handle_settings_key(App& app, const term::KeyEvent& key);
void cycle_setting(App& app, int delta);
// Enter in an open picker; the picker is closed whatever follows.
void apply_picker(App& app);
// Enter while a settings field is being edited.
void commit_text_edit(App& app);
// A paste while a field is edited: its text at the cursor without line breaks or
// other control characters (a key copied from a web page often ends in one).
void paste_into_editor(App& app, std::string_view text);
void set_active_provider(App& app, std::size_t index);
// Asks the active provider for its model list on a thread of its own; row 6 is hidden
// until the answer arrives and stays hidden when there is none.
void refresh_model_list(App& app);
// Takes in a model list that arrived (called by the tick).
void poll_model_list(App& app);
// Waits for the model list asked for (at most the request's own time limit and a
// second), then takes it in; for --snapshot, which draws one frame at once.
void wait_for_model_list(App& app);
term::TextArea build_text_area(std::string_view text);

// The file browser's Backspace (to the parent directory) and Enter.
void browser_go_up(App& app);
void run_backup_or_restore(App& app);

}  // namespace kelvo::tui
