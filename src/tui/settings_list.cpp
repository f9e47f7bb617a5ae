/*
 * Keeps the SETTINGS tab's selection and in-place editor, and draws its rows and description
 * panel. handle_key moves the selection through visible_setting_rows, turns Left and Right into
 * Cycle actions, and turns Enter either into an Open action or into an in-place editor for the
 * storage quota and the API key. That editor's text comes back as a Commit action, and paste feeds
 * text into it. draw builds a display list of the rows plus an "API endpoint" line, then splits
 * the height between a window of rows around the selection and the panel. Free helpers turn stored
 * settings into labels, values, wrapped indices and parsed quotas.
 */
#include "tui/settings_list.h"

#include <algorithm>

#include "term/layout.h"
#include "term/unicode.h"
#include "term/widgets.h"
#include "tui/dates.h"
#include "tui/draw_helpers.h"
#include "util/text.h"

namespace kelvo::tui {

using term::Color;
using term::Constraint;
using term::KeyCode;
using term::Line;
using term::Rect;
using term::Style;
namespace Modifier = term::Modifier;

namespace {

// The mask for API keys: setting_value repeats it once per key character up to KEY_DOTS_SHOWN, and
// the key editor renders it in place of each typed character.
constexpr std::string_view DOT = "\xe2\x80\xa2";
// Put in front of every panel hint before wrapping, so it counts toward the hint's width.
constexpr std::string_view HINT_PREFIX = "\xf0\x9f\x92\xa1 ";
// Below this line width the label column takes half the line.
constexpr std::size_t WIDE_ROW = 34;
// The description panel is drawn only from this width and height on.
constexpr std::size_t PANEL_MIN_WIDTH = 10, PANEL_MIN_HEIGHT = 2;
// The display list's entry for the "API endpoint" line.
constexpr int ENDPOINT_ENTRY = -1;

// Layout sums use display columns, not bytes or code points.
std::size_t columns(std::string_view s) { return term::display_width(s); }

// Line breaks, other controls and the Unicode line and paragraph separators.
bool is_key_breaking(char32_t c) { return term::is_control(c) || c == U'\u2028' || c == U'\u2029'; }

// Only these two rows edit inside the list; Enter on any other row returns an Open action for the
// caller to handle.
bool edits_in_place(std::uint8_t row) { return row == SettingRow::RESERVED_STORAGE || row == SettingRow::API_KEY; }

// Builds an editor seeded with the row's current value, with a reversed cursor.
term::TextArea build_field(std::string_view text) {
  term::TextArea area(text);
  area.text_style = term::fg(Color::Reset);
  area.cursor_style = Style{}.add(Modifier::REVERSED);
  return area;
}

// Holds the panel's title, description and hint for the selected row. Every view points at a
// string literal from panel_text.
struct PanelText {
  std::string_view title, description, hint;
};

// Indexed by raw row id. Row 11 has no case and, like any unknown id, gets empty strings. Rows 1
// and 7 have a second text that is used while their editor is open.
PanelText panel_text(std::uint8_t row, bool editing) {
  switch (row) {
    case 0:
      return {"Date format",
              "Controls timestamp presentation format across all screens (Storage, Header, Logs). Formats stay within the "
              "16-column layout budget.",
              "Enter : open format selection modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle"};
    case 1:
      if (editing)
        return {"Reserved storage", "Type the new storage quota in GB and press Enter to save. Default is 1 GB.",
                "Enter: save quota \xc2\xb7 Backspace: edit"};
      return {"Reserved storage",
              "Local disk budget for your node's live shard (default 1 GB). Every verified answer is stored until this "
              "quota fills up \xe2\x80\x94 relevance is NOT filtered at storage time. When the quota overflows, Query "
              "locality keeps the records most similar to your past questions and evicts the least relevant; Blind swarm "
              "evicts the oldest.",
              "Enter: edit storage quota"};
    case 2:
      return {"Sharding mode",
              "Shapes how your shard lives with the network. 'Query locality' continuously re-orders SQLite so the records "
              "most similar to your past questions stay on top and survive eviction. 'Blind swarm' stores random parts of "
              "the network with zero query tracking for maximum privacy.",
              "Enter : open sharding mode modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle"};
    case 3:
      return {"Hit rate threshold",
              "Direct-display threshold for the ASK screen: a cached local/network answer is shown immediately only if it "
              "is at least this similar to your question; otherwise the live model is woken up. It does NOT gate storage "
              "\xe2\x80\x94 unrelated verified answers are still stored in the shard.",
              "Enter : open hit rate selection modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle"};
    case 4:
      return {"Answer freshness",
              "Time window threshold for query matching. Answers older than this window are ignored during local and "
              "network lookups, prompting fresh model inference.",
              "Enter : open freshness selection modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle"};
    case 5:
      return {"AI provider",
              "Active cloud AI provider for live inference. Enter a valid API key below to automatically discover and "
              "unlock the live model catalog.",
              "Enter : open provider selection modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle"};
    case 6:
      return {"Provider model",
              "Active text model fetched live from your cloud AI provider. Only models verified for pure text/chat output "
              "are listed.",
              "Enter : open model selection modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle"};
    case 7:
      if (editing)
        return {"API key",
                "Enter your secret API key. Once saved, Kelvo validates the key against the provider's endpoint and loads "
                "available models.",
                "Enter: save & validate key"};
      return {"API key",
              "Secret API key for the selected cloud AI provider. Stored locally on your machine and used to query live "
              "models.",
              "Enter: edit API key"};
    case 8:
      return {"Backup database (Export)",
              "Takes a complete, portable snapshot of the SQLite database (including all inferences, SimHashes, models, and "
              "metadata) and saves it to any folder on your machine.",
              "Enter : open directory browser"};
    case 9:
      return {"Restore database (Import)",
              "Restores a previously exported .db backup file. Your live SQLite database will be replaced with this "
              "snapshot, and all restored records will be immediately browsable in Memory.",
              "Enter : open file manager"};
    case 10:
      return {"Banned publishers",
              "Publishers you have locally banned: all of their records were removed from this node and new ones are never "
              "accepted. Bans are permanent and never propagate to other users \xe2\x80\x94 select a publisher below to "
              "lift the ban (already-deleted records are not restored).",
              "Enter : manage banned publishers"};
    case 12:
      return {"Clear storage cache",
              "Purges all locally stored inference records and resets the local database. The database will remain "
              "completely empty until new queries are executed.",
              "Enter : open confirmation modal"};
    case 13:
      return {"Terms of Service & Legal Framework",
              "Review the complete 17-section decentralized P2P operational agreement, safety boundaries, BYOK terms, and "
              "open-source licensing framework.",
              "Enter : open agreement in viewer"};
    default: return {"", "", ""};
  }
}

// At 34 columns or fewer the label column is half the line (30 gives 15) and never 0; above 34 it
// is fixed at 20.
std::size_t label_column(std::size_t width) {
  return width > WIDE_ROW ? SETTINGS_LABEL_WIDTH : std::max<std::size_t>(width / 2, 1);
}

// The label column of an edited row, and the rest of the line for the editor.
std::pair<Rect, Rect> edit_columns(Rect row) {
  const auto cols = term::horizontal(row, {Constraint::length(u16(label_column(row.width))), Constraint::min(0)});
  return {cols[0], cols[1]};
}
// Draws the row being edited: the label in the selected style, then the field. For the quota the
// field stops 3 columns short so " GB" fits at the right edge; a 40-column rest gives a 37-column
// editor. The key's field is drawn masked with DOT.
void draw_edited_row(term::Buffer& buf, Rect row, std::uint8_t edited, const term::TextArea& field) {
  const auto [label_area, rest] = edit_columns(row);
  paragraph(buf, label_area, {Line(pad_to(std::string(setting_label(edited)), SETTINGS_LABEL_WIDTH), REVERSED)});
  if (edited == SettingRow::RESERVED_STORAGE) {
    // Below 4 columns the editor gets zero width and " GB" takes all that remains.
    const std::uint16_t editor_w = rest.width > 3 ? static_cast<std::uint16_t>(rest.width - 3) : 0;
    field.render(Rect{rest.x, rest.y, editor_w, 1}, buf);
    paragraph(buf, Rect{static_cast<std::uint16_t>(rest.x + editor_w), rest.y, static_cast<std::uint16_t>(rest.width - editor_w), 1},
              {Line(" GB", GREEN_BOLD)});
  } else {
    field.render(rest, buf, DOT);
  }
}

// Builds a title rule, the description, an optional blank line and the hint, then cuts the lines
// to the area's height, so the hint's last lines go first when space runs short.
void draw_panel(term::Buffer& buf, Rect area, const PanelText& text, bool everything_fits) {
  const std::size_t pw = area.width;
  const auto desc = wrap_description(text.description, pw);
  const auto hint = wrap_description(std::string(HINT_PREFIX) + std::string(text.hint), pw);
  std::vector<Line> lines;
  // The rule's repeat count is the width less the title's columns and 8, clamped to zero when the
  // title is about as wide as the panel.
  const long rule = static_cast<long>(pw) - static_cast<long>(columns(text.title) + 8);
  lines.push_back(Line({{"\xe2\x94\x80\xe2\x94\x80 ", DIM},
                        {std::string(text.title), GREEN_BOLD},
                        {" " + repeat(RULE, rule > 0 ? static_cast<std::size_t>(rule) : 0), DIM}}));
  for (const auto& l : desc) lines.push_back(Line(l, GRAY));
  // The blank line appears only when the whole list fitted and the area has room beyond the title,
  // description and hint.
  if (everything_fits && area.height > 1 + desc.size() + hint.size()) lines.emplace_back();
  for (const auto& l : hint) lines.push_back(Line(l, DIM));
  if (lines.size() > area.height) lines.resize(area.height);
  paragraph(buf, area, std::move(lines));
}

}  // namespace

// The modulo keeps a stored index past the table's end from reading outside it; such an index
// wraps instead.
const store::ProviderEntry& active_provider(const store::ModelSettings& s) {
  return store::PROVIDERS[s.provider_idx % store::PROVIDER_COUNT];
}

// Wraps value + delta into [0, n). From 0 with delta -1 and n 12: -1 % 12 is -1, adding 12 gives
// 11, and 11 % 12 stays 11, the last row. n must not be zero.
std::size_t wrap_index(long long value, int delta, std::size_t n) {
  const long long m = static_cast<long long>(n);
  return static_cast<std::size_t>((((value + delta) % m) + m) % m);
}

// Drops characters that would break a one-line field, so pasted text carries no line breaks or
// other controls into the editor.
std::string strip_controls(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = util::next_code_point(text, pos);
    if (!is_key_breaking(c)) util::append_utf8(out, c);
  }
  return out;
}

// Reads digits only and skips everything else, so "1 2a" gives 12. Empty input, input with no
// digits, 0, or a value past the 64-bit range all give 1.
std::uint64_t parse_quota(std::string_view text) {
  std::uint64_t n = 0;
  bool any = false;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: if n * 10 + d would exceed UINT64_MAX, the function returns 1
    // instead of wrapping.
    if (n > (UINT64_MAX - d) / 10) return 1;
    n = n * 10 + d;
    any = true;
  }
  return any && n != 0 ? n : 1;
}

// Row ids in display order. The model row appears only when there is a model list, and 11 is never
// listed.
std::vector<std::uint8_t> visible_setting_rows(bool has_models) {
  std::vector<std::uint8_t> rows = {0, 1, 2, 3, 4, 5};
  if (has_models) rows.push_back(SettingRow::MODEL);
  for (std::uint8_t r : {7, 8, 9, 10, 12, 13}) rows.push_back(r);
  return rows;
}

std::string_view setting_label(std::uint8_t row) {
  switch (row) {
    case SettingRow::DATE_FORMAT: return "Date format";
    case SettingRow::RESERVED_STORAGE: return "Reserved storage";
    case SettingRow::SHARDING_MODE: return "Sharding mode";
    case SettingRow::HIT_RATE: return "Hit rate threshold";
    case SettingRow::FRESHNESS: return "Answer freshness";
    case SettingRow::PROVIDER: return "AI provider";
    case SettingRow::MODEL: return "Provider model";
    case SettingRow::API_KEY: return "API key";
    case SettingRow::BACKUP: return "Backup database";
    case SettingRow::RESTORE: return "Restore database";
    case SettingRow::BANNED: return "Banned publishers";
    case SettingRow::CLEAR_STORAGE: return "Clear storage cache";
    case SettingRow::TERMS: return "Terms of Service";
    default: return "";
  }
}


// Indices are taken modulo their tables' sizes, so an out-of-range stored index shows a wrapped
// entry instead of reading past the table.
std::string setting_value(const SettingsView& view, std::uint8_t row) {
  const auto& s = view.settings;
  switch (row) {
    case SettingRow::DATE_FORMAT: return std::string(DATE_FORMATS[s.date_format % DATE_FORMATS.size()]);
    case SettingRow::RESERVED_STORAGE: return std::to_string(s.reserved_gb) + " GB";
    case SettingRow::SHARDING_MODE: return std::string(SHARDING_MODES[s.sharding_mode % SHARDING_MODES.size()]);
    case SettingRow::HIT_RATE: return std::string(store::HIT_RATE_LABELS[s.threshold_idx % store::HIT_RATE_LABELS.size()]);
    case SettingRow::FRESHNESS: return std::string(store::FRESHNESS_WINDOWS[s.freshness_idx % store::FRESHNESS_WINDOWS.size()].label);
    case SettingRow::PROVIDER: return std::string(active_provider(s).name);
    case SettingRow::MODEL: return s.model;
    case SettingRow::API_KEY: {
      if (s.api_key.empty()) return "(not set)";
      std::string dots;
      // Shows one mask per character (not per byte) of the key, capped at KEY_DOTS_SHOWN, so keys
      // longer than the cap all show the same number of marks.
      const std::size_t n = std::min(term::char_count(s.api_key), KEY_DOTS_SHOWN);
      for (std::size_t i = 0; i < n; ++i) dots += DOT;
      return dots;
    }
    case SettingRow::BACKUP: return "Export snapshot\xe2\x80\xa6";
    case SettingRow::RESTORE: return "Import from file\xe2\x80\xa6";
    case SettingRow::BANNED: return std::to_string(view.banned) + " active";
    case SettingRow::CLEAR_STORAGE: return "Purge all records\xe2\x80\xa6";
    case SettingRow::TERMS: return "View agreement\xe2\x80\xa6";
    default: return "";
  }
}

// While editing, every key goes to the editor. Enter ends editing and returns a Commit for row_
// with the field's lines joined without separators; Esc drops the edit; any other key edits the
// field.
SettingsAction SettingsList::handle_key(const term::KeyEvent& key, const SettingsView& view) {
  if (editing_) {
    if (key.code == KeyCode::Enter) {
      editing_ = false;
      std::string text;
      for (const auto& line : field_.lines()) text += line;
      return {SettingsAction::Kind::Commit, row_, 0, std::move(text)};
    }
    if (key.code == KeyCode::Esc) editing_ = false;
    else field_.input(key);
    return {};
  }
  // Up/k and Down/j step through the visible rows and wrap at both ends. If row_ is not visible,
  // such as the model row after the model list empties, the step counts from the first row.
  if (key.code == KeyCode::Up || key.is_char(U'k') || key.code == KeyCode::Down || key.is_char(U'j')) {
    const int delta = key.code == KeyCode::Up || key.is_char(U'k') ? -1 : 1;
    const auto rows = visible_setting_rows(!view.models.empty());
    const auto it = std::find(rows.begin(), rows.end(), row_);
    const long long pos = it == rows.end() ? 0 : it - rows.begin();
    row_ = rows[wrap_index(pos, delta, rows.size())];
    return {};
  }
  // Cycling a value is left to the caller; only the direction is returned.
  if (key.code == KeyCode::Left) return {SettingsAction::Kind::Cycle, row_, -1, {}};
  if (key.code == KeyCode::Right) return {SettingsAction::Kind::Cycle, row_, 1, {}};
  if (key.code != KeyCode::Enter) return {};
  // Both editors start from the current value. The returned action is empty because nothing
  // changes until Enter commits.
  if (row_ == SettingRow::RESERVED_STORAGE) {
    edit(row_, std::to_string(view.settings.reserved_gb));
    return {};
  }
  if (row_ == SettingRow::API_KEY) {
    edit(row_, view.settings.api_key);
    return {};
  }
  return {SettingsAction::Kind::Open, row_, 0, {}};
}

void SettingsList::edit(std::uint8_t row, std::string_view text) {
  row_ = row;
  field_ = build_field(text);
  editing_ = true;
}

// Ignored unless an editor is open. Each code point of the cleaned text is fed in as a typed
// character, so the field applies its own per-character handling.
void SettingsList::paste(std::string_view text) {
  if (!editing_) return;
  const std::string clean = strip_controls(text);
  std::size_t pos = 0;
  while (pos < clean.size()) field_.input(term::KeyEvent::character(util::next_code_point(clean, pos)));
}

// The shared row drawer: the label padded to 20 columns in the label column, and the value in the
// rest. Selected rows are reversed, info rows such as the endpoint are dim, and other values are
// green and bold.
void draw_setting_row(term::Buffer& buf, Rect row, std::string_view label, std::string_view value, bool selected, bool info) {
  const auto cols = term::horizontal(row, {Constraint::length(u16(label_column(row.width))), Constraint::min(0)});
  const Style label_style = selected ? REVERSED : DIM;
  const Style value_style = selected ? REVERSED : info ? DIM : GREEN_BOLD;
  paragraph(buf, cols[0], {Line(pad_to(std::string(label), SETTINGS_LABEL_WIDTH), label_style)});
  paragraph(buf, cols[1], {Line(std::string(value), value_style)});
}

void SettingsList::draw(term::Buffer& buf, Rect area, const SettingsView& view) const {
  const std::size_t W = area.width, H = area.height;
  std::vector<int> display;
  const bool has_model = !view.models.empty();
  const auto rows = visible_setting_rows(has_model);
  // The endpoint line follows the model row when it is shown and the provider row otherwise, so g
  // is 13 without models and 14 with them.
  for (std::uint8_t r : rows) {
    display.push_back(r);
    if (r == (has_model ? SettingRow::MODEL : SettingRow::PROVIDER)) display.push_back(ENDPOINT_ENTRY);
  }
  const std::size_t g = display.size();
  const auto found = std::find(display.begin(), display.end(), static_cast<int>(row_));
  // A row missing from the display list is treated as being at the top.
  const std::size_t p = found == display.end() ? 0 : static_cast<std::size_t>(found - display.begin());

  // The panel text is chosen before the layout, because its wrapped line counts decide how much
  // height the panel needs.
  const PanelText text = panel_text(row_, editing_ && edits_in_place(row_));
  // Uses the same minimum width as wrap_description, so D and K match what draw_panel will wrap.
  const std::size_t wrap_w = std::max<std::size_t>(W, 10);
  const std::size_t D = wrap_description(text.description, wrap_w).size();
  const std::size_t K = wrap_description(std::string(HINT_PREFIX) + std::string(text.hint), wrap_w).size();
  // The total is a spacer, g rows, the panel title, the description, a blank line and the hint. At
  // 40 rows with D 2, K 1 and g 13 it is 19, so everything fits.
  const std::size_t needed = D + K + g + 3;
  std::size_t L, P;
  const bool fits = H >= needed;
  // When everything fits, the list gets a spacer plus every row and the panel gets the rest, at
  // least D + K + 1. Otherwise the panel gets H - 4 rows, or 2 when H is under 7, but never more
  // than its title, description and hint need. At H 12 with D 2 and K 1 that gives P = min(8, 4) =
  // 4 and L = 8.
  if (fits) {
    L = g + 1;
    P = std::max(H - g - 1, D + K + 1);
  } else {
    const std::size_t t = H >= 4 ? H - 4 : 0;
    P = t >= 3 ? t : 2;
    P = std::min(P, D + K + 1);
    L = H > P ? H - P : 0;
  }
  // A spacer row goes on top when the list has room beyond every entry, or at least 5 rows; R is
  // what remains for entries.
  const bool spacer = L > g || L >= 5;
  const std::size_t R = spacer ? L - 1 : L;
  std::size_t first = 0, end = g;
  // With R rows for g entries, the selection p gets R / 2 rows above it, clamped at both ends.
  // With R 7 and g 13, p 5 starts the window at 2; p 12 would run to 12 + 4 > 13, so the window
  // starts at 6.
  if (g > R) {
    const std::size_t v = R, half = v / 2;
    if (p < half) first = 0;
    else if (p + v - half > g) first = g - v;
    else first = p - half;
    end = std::min(first + v, g);
  }

  std::vector<Constraint> parts;
  if (spacer) parts.push_back(Constraint::length(1));
  for (std::size_t i = first; i < end; ++i) parts.push_back(Constraint::length(1));
  // The panel takes whatever height the split leaves, at least P.
  parts.push_back(Constraint::min(u16(P)));
  const auto areas = term::split(area, term::Direction::Vertical, parts);
  std::size_t at = spacer ? 1 : 0;
  for (std::size_t i = first; i < end; ++i, ++at) {
    const Rect line = areas[at];
    const int entry = display[i];
    // The endpoint line is informational and is never drawn as selected.
    if (entry == ENDPOINT_ENTRY) {
      draw_setting_row(buf, line, "API endpoint", active_provider(view.settings).base_url,
                       false, true);
      continue;
    }
    const auto row = static_cast<std::uint8_t>(entry);
    // Only the row being edited gets the field; every other row keeps its static value.
    if (editing_ && row == row_ && edits_in_place(row)) {
      draw_edited_row(buf, line, row, field_);
      continue;
    }
    draw_setting_row(buf, line, setting_label(row), setting_value(view, row), row == row_, false);
  }
  const Rect panel = areas.back();
  // A panel area under 2 rows or 10 columns is skipped, so a 9-column screen shows no panel.
  if (panel.height >= PANEL_MIN_HEIGHT && panel.width >= PANEL_MIN_WIDTH) draw_panel(buf, panel, text, fits);

}

}  // namespace kelvo::tui
