/*
 * Carries out the SETTINGS tab. Up/Down move through the visible rows, and Left/Right change a
 * row's value in place. Enter opens a picker, the text editor, the file browser, a confirmation or
 * the terms viewer for that row. apply_picker and commit_text_edit then carry out what was chosen
 * or typed. Values live in app.settings and are written through the store, except the API key,
 * which goes to the env file. A provider switch reloads the key and the model and starts a
 * model-list fetch on its own thread; the result comes back over a channel held in app.model_fetch
 * and is taken in by poll_model_list or wait_for_model_list.
 */
#include "tui/settings.h"

#include <algorithm>
#include <ctime>

#include "pipeline/model_list.h"
#include "store/env_file.h"
#include "store/meta.h"
#include "store/providers.h"
#include "store/ui_ops.h"
#include "tui/app.h"
#include "tui/memory.h"
#include "term/unicode.h"
#include "tui/terms.h"
#include "util/text.h"
#include "util/thread.h"

namespace kelvo::tui {

using term::KeyCode;

namespace {

constexpr std::string_view BAN_OPTION_SEPARATOR = " \xc2\xb7 ";
constexpr std::string_view DOT = "\xe2\x80\xa2";

const store::ProviderEntry& active_provider(const App& app) {
  // The index is taken modulo PROVIDER_COUNT, so an out-of-range stored index still picks a
  // provider.
  return store::PROVIDERS[app.settings.provider_idx % store::PROVIDER_COUNT];
}

// (value + delta) mod n, negative values wrapping to the top of the range.
std::size_t wrap(long long value, int delta, std::size_t n) {
  const long long m = static_cast<long long>(n);
  // Adding m before the second modulo undoes the negative remainder C++ gives. For example, value
  // 0, delta -1 and n 4 give -1, then 3, then 3. n must not be zero.
  return static_cast<std::size_t>((((value + delta) % m) + m) % m);
}

void open_picker(App& app, std::string title, std::vector<std::string> options, std::size_t selected, std::uint8_t kind) {
  // Replaces any open picker; kind records the row the choice is for, and apply_picker switches on
  // it.
  app.picker = Picker{std::move(title), std::move(options), selected, 0, kind};
}

// Copies each element of any range of string-like values into owned strings, so the picker keeps
// its options independent of the source range.
std::vector<std::string> texts(auto const& range) {
  std::vector<std::string> out;
  for (const auto& t : range) out.emplace_back(t);
  return out;
}

std::vector<std::string> freshness_labels() {
  std::vector<std::string> out;
  for (const auto& f : store::FRESHNESS_WINDOWS) out.emplace_back(f.label);
  return out;
}

std::vector<std::string> provider_names() {
  std::vector<std::string> out;
  for (const auto& p : store::PROVIDERS) out.emplace_back(p.name);
  return out;
}

// The mode does not change here; the dialog only carries the target index for whatever handles its
// confirmation.
void open_sharding_confirm(App& app, std::uint8_t target) {
  app.confirm = ConfirmDialog{"Switch sharding mode?",
                              "Switching sharding modes requires purging local cache to rebuild shards under the new "
                              "policy. Proceed with purge?",
                              target};
}

// Sets the model in use, the per-provider session map that set_active_provider reads back when
// switching to this provider again, and the stored value.
void choose_model(App& app, const std::string& model) {
  const std::string name(active_provider(app).name);
  app.settings.model = model;
  app.settings.models[name] = model;
  store::save_provider_model(name, model);
}

// Formats seconds since the epoch as a UTC year-month-day; it returns an empty string when the
// time cannot be converted or formatted.
std::string utc_date(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!::gmtime_r(&tt, &tm)) return {};
  char out[32];
  if (std::strftime(out, sizeof out, "%Y-%m-%d", &tm) == 0) return {};
  return out;
}

void open_banned_picker(App& app) {
  // Each option joins the peer id, the reason and the ban date with the separator; lift_ban later
  // takes the text before the first separator as the id.
  const auto bans = store::list_banned_peers();
  if (!bans) {
    show_store_error(app, "Banned Publishers Unavailable", "The ban list could not be read", bans.error());
    return;
  }
  std::vector<std::string> options;
  for (const auto& row : *bans)
    options.push_back(row.peer_id + std::string(BAN_OPTION_SEPARATOR) + row.reason + std::string(BAN_OPTION_SEPARATOR) +
                      utc_date(row.banned_at));
  // With no bans, no picker opens and the key does nothing visible.
  if (options.empty()) return;
  open_picker(app, "Banned publishers \xe2\x80\x94 Enter: lift ban (future records)", std::move(options), 0, SettingRow::BANNED);
}

void lift_ban(App& app, const std::string& option) {
  // When no separator is found, find returns npos and the whole option is taken as the id.
  const std::string peer = option.substr(0, option.find(BAN_OPTION_SEPARATOR));
  if (auto ok = store::lift_ban(peer); !ok) show_store_error(app, "Ban Not Lifted", "The ban of " + peer + " stays", ok.error());
}

// A setting kept in the store; a failed write is shown and the value in use stays
// what the user chose for this session.
void save(App& app, std::string_view key, std::uint64_t value) {
  // The new value stays in app.settings even when the write fails.
  if (auto ok = store::meta_set(key, std::to_string(value)); !ok)
    show_store_error(app, "Setting Not Saved", "The setting could not be written to the database", ok.error());
}

// Line breaks, other controls and the Unicode line and paragraph separators.
bool is_key_breaking(char32_t c) { return term::is_control(c) || c == U'\u2028' || c == U'\u2029'; }

// Decodes one code point at a time and re-encodes only those kept, so multi-byte characters pass
// through whole.
std::string strip_controls(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = util::next_code_point(text, pos);
    if (!is_key_breaking(c)) util::append_utf8(out, c);
  }
  return out;
}

// The quota typed: its digits 0-9 read as a decimal; none, zero or too many give 1.
std::uint64_t parse_quota(std::string_view text) {
  // Non-digits are skipped, so "2 GB" gives 2 and "1.5" gives 15.
  std::uint64_t n = 0;
  bool any = false;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // This is true exactly when n * 10 + d would exceed UINT64_MAX, so an over-long number falls
    // back to 1 instead of wrapping.
    if (n > (UINT64_MAX - d) / 10) return 1;
    n = n * 10 + d;
    any = true;
  }
  return any && n != 0 ? n : 1;
}

void show_key_not_saved(App& app, std::string_view provider, const std::string& why) {
  // Replaces any open viewer with the error text; app.settings keeps the previous key.
  Viewer v("# API Key Not Saved\n\n\xe2\x9d\x8c The key for **" + std::string(provider) +
              "** could not be written to the env file:\n`" + why + "`\n\nThe previous key stays in force.");
  app.viewer = std::move(v);
}

void take_model_list(App& app, std::vector<std::string> list) {
  // An empty list, which is also what a failed fetch sends, changes nothing, so row 6 stays
  // hidden.
  if (list.empty()) return;
  app.models = std::move(list);
  // The first listed model stands in for one the provider does not offer; not saved.
  if (std::find(app.models.begin(), app.models.end(), app.settings.model) == app.models.end())
    app.settings.model = app.models.front();
}

}  // namespace

std::vector<std::uint8_t> visible_setting_rows(const App& app) {
  // Rows 0 to 5, then 6 only while a model list is held, then 7 to 10, 12 and 13; 11 is never
  // listed.
  std::vector<std::uint8_t> rows = {0, 1, 2, 3, 4, 5};
  if (!app.models.empty()) rows.push_back(SettingRow::MODEL);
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

// A failed count shows as 0.
std::uint64_t count_banned_publishers() { return store::count_banned_peers().value_or(0); }

// Each stored index is taken modulo its table's size, so an out-of-range value still shows a label
// instead of reading past the table.
std::string setting_value(const App& app, std::uint8_t row) {
  const auto& s = app.settings;
  switch (row) {
    case SettingRow::DATE_FORMAT: return std::string(DATE_FORMATS[s.date_format % DATE_FORMATS.size()]);
    case SettingRow::RESERVED_STORAGE: return std::to_string(s.reserved_gb) + " GB";
    case SettingRow::SHARDING_MODE: return std::string(SHARDING_MODES[s.sharding_mode % SHARDING_MODES.size()]);
    case SettingRow::HIT_RATE: return std::string(store::HIT_RATE_LABELS[s.threshold_idx % store::HIT_RATE_LABELS.size()]);
    case SettingRow::FRESHNESS: return std::string(store::FRESHNESS_WINDOWS[s.freshness_idx % store::FRESHNESS_WINDOWS.size()].label);
    case SettingRow::PROVIDER: return std::string(active_provider(app).name);
    case SettingRow::MODEL: return s.model;
    case SettingRow::API_KEY: {
      if (s.api_key.empty()) return "(not set)";
      std::string dots;
      // The dot count is capped, so a 51-character key shows 24 dots and a 10-character key shows
      // 10; the key text itself is never shown.
      const std::size_t n = std::min(term::char_count(s.api_key), KEY_DOTS_SHOWN);
      for (std::size_t i = 0; i < n; ++i) dots += DOT;
      return dots;
    }
    case SettingRow::BACKUP: return "Export snapshot\xe2\x80\xa6";
    case SettingRow::RESTORE: return "Import from file\xe2\x80\xa6";
    // Asks the store each time the value is built, that is, on each draw of the row.
    case SettingRow::BANNED: return std::to_string(count_banned_publishers()) + " active";
    case SettingRow::CLEAR_STORAGE: return "Purge all records\xe2\x80\xa6";
    case SettingRow::TERMS: return "View agreement\xe2\x80\xa6";
    default: return "";
  }
}

// A current row that is not visible, such as 6 after the model list was cleared, counts as
// position 0. For example, with 12 visible rows and no model row, position 5 (row 5) plus 1 gives
// row 7, and position 0 minus 1 wraps to row 13.
void move_settings_selection(App& app, int delta) {
  const auto rows = visible_setting_rows(app);
  if (rows.empty()) return;
  const auto it = std::find(rows.begin(), rows.end(), app.settings_row);
  const long long pos = it == rows.end() ? 0 : it - rows.begin();
  app.settings_row = rows[wrap(pos, delta, rows.size())];
}

// Keys other than Up/k, Down/j, Left, Right and Enter are ignored.
void handle_settings_key(App& app, const term::KeyEvent& key) {
  if (key.code == KeyCode::Up || key.is_char(U'k')) {
    move_settings_selection(app, -1);
  } else if (key.code == KeyCode::Down || key.is_char(U'j')) {
    move_settings_selection(app, 1);
  } else if (key.code == KeyCode::Left) {
    cycle_setting(app, -1);
  } else if (key.code == KeyCode::Right) {
    cycle_setting(app, 1);
  } else if (key.code == KeyCode::Enter) {
    auto& s = app.settings;
    switch (app.settings_row) {
      case SettingRow::DATE_FORMAT:
        open_picker(app, "Select date format", texts(DATE_FORMATS), s.date_format, SettingRow::DATE_FORMAT);
        break;
      case SettingRow::SHARDING_MODE:
        open_picker(app, "Select sharding mode", texts(SHARDING_MODES), s.sharding_mode, SettingRow::SHARDING_MODE);
        break;
      case SettingRow::HIT_RATE:
        open_picker(app, "Select hit rate threshold", texts(store::HIT_RATE_LABELS), s.threshold_idx, SettingRow::HIT_RATE);
        break;
      case SettingRow::FRESHNESS:
        open_picker(app, "Select answer freshness", freshness_labels(), s.freshness_idx, SettingRow::FRESHNESS);
        break;
      case SettingRow::PROVIDER:
        open_picker(app, "Select AI provider", provider_names(), s.provider_idx, SettingRow::PROVIDER);
        break;
      case SettingRow::MODEL:
        // Opens at the current model's position, or at 0 when the model is not in the list.
        if (!app.models.empty()) {
          const auto it = std::find(app.models.begin(), app.models.end(), s.model);
          const std::size_t at = it == app.models.end() ? 0 : static_cast<std::size_t>(it - app.models.begin());
          open_picker(app, "Select active model", app.models, at, SettingRow::MODEL);
        }
        break;
      case SettingRow::RESERVED_STORAGE:
        // The editor starts with the current value; editing stays true until commit_text_edit
        // clears it.
        app.text_area = build_text_area(std::to_string(s.reserved_gb));
        app.editing = true;
        break;
      case SettingRow::API_KEY:
        app.text_area = build_text_area(s.api_key);
        app.editing = true;
        break;
      case SettingRow::BACKUP:
        app.browser = FileBrowser::create("Backup Database: Select Target Directory", BrowserMode::Backup);
        break;
      case SettingRow::RESTORE:
        app.browser = FileBrowser::create("Restore Database: Select Backup (.db) File", BrowserMode::Restore);
        break;
      case SettingRow::BANNED: open_banned_picker(app); break;
      case SettingRow::CLEAR_STORAGE:
        // Only opens the dialog; nothing is purged here.
        app.confirm = ConfirmDialog{"Clear local storage?",
                                    "Are you sure you want to purge all local inference records? The database will "
                                    "remain empty until new queries are executed.",
                                    2};
        break;
      case SettingRow::TERMS: app.viewer = build_terms_viewer(); break;
      default: break;
    }
  }
}

// Date format, hit rate and freshness change and are saved at once. Sharding only opens a
// confirmation, and only when the wrapped target differs from the current mode. The provider goes
// through set_active_provider. The model steps from the current one, or from index 0 when the
// current one is not listed. Other rows ignore Left and Right.
void cycle_setting(App& app, int delta) {
  auto& s = app.settings;
  switch (app.settings_row) {
    case SettingRow::DATE_FORMAT:
      s.date_format = static_cast<std::uint8_t>(wrap(s.date_format, delta, DATE_FORMATS.size()));
      save(app, store::META_DATE_FORMAT, s.date_format);
      break;
    case SettingRow::SHARDING_MODE: {
      const auto target = static_cast<std::uint8_t>(wrap(s.sharding_mode, delta, SHARDING_MODES.size()));
      if (target != s.sharding_mode) open_sharding_confirm(app, target);
      break;
    }
    case SettingRow::HIT_RATE:
      s.threshold_idx = static_cast<std::uint8_t>(wrap(s.threshold_idx, delta, store::HIT_RATE_THRESHOLDS.size()));
      save(app, store::META_THRESHOLD_IDX, s.threshold_idx);
      break;
    case SettingRow::FRESHNESS:
      s.freshness_idx = static_cast<std::uint8_t>(wrap(s.freshness_idx, delta, store::FRESHNESS_WINDOWS.size()));
      save(app, store::META_FRESHNESS_IDX, s.freshness_idx);
      break;
    // Wrapping keeps the index within PROVIDER_COUNT, so set_active_provider never rejects it.
    case SettingRow::PROVIDER: set_active_provider(app, wrap(static_cast<long long>(s.provider_idx), delta, store::PROVIDER_COUNT)); break;
    case SettingRow::MODEL: {
      if (app.models.empty()) break;
      const auto it = std::find(app.models.begin(), app.models.end(), s.model);
      const long long at = it == app.models.end() ? 0 : it - app.models.begin();
      choose_model(app, app.models[wrap(at, delta, app.models.size())]);
      break;
    }
    default: break;
  }
}

void apply_picker(App& app) {
  if (!app.picker) return;
  // The picker is moved out and app.picker is reset before acting, so it is closed whatever
  // follows, even when the choice opens a dialog or shows an error. The local copy still holds the
  // options that the BANNED case reads.
  const Picker picker = std::move(*app.picker);
  app.picker.reset();
  const std::size_t s = picker.selected;
  auto& st = app.settings;
  switch (picker.kind) {
    case SettingRow::DATE_FORMAT:
      // Each case checks the index against its own table before using it.
      if (s < DATE_FORMATS.size()) {
        st.date_format = static_cast<std::uint8_t>(s);
        save(app, store::META_DATE_FORMAT, s);
      }
      break;
    case SettingRow::SHARDING_MODE:
      // Choosing the mode already in use opens no confirmation.
      if (s < SHARDING_MODES.size() && s != st.sharding_mode) open_sharding_confirm(app, static_cast<std::uint8_t>(s));
      break;
    case SettingRow::HIT_RATE:
      if (s < store::HIT_RATE_THRESHOLDS.size()) {
        st.threshold_idx = static_cast<std::uint8_t>(s);
        save(app, store::META_THRESHOLD_IDX, s);
      }
      break;
    case SettingRow::FRESHNESS:
      if (s < store::FRESHNESS_WINDOWS.size()) {
        st.freshness_idx = static_cast<std::uint8_t>(s);
        save(app, store::META_FRESHNESS_IDX, s);
      }
      break;
    case SettingRow::PROVIDER:
      if (s < store::PROVIDER_COUNT) set_active_provider(app, s);
      break;
    case SettingRow::MODEL:
      if (s < app.models.size()) choose_model(app, app.models[s]);
      break;
    case SettingRow::BANNED:
      if (s < picker.options.size()) lift_ban(app, picker.options[s]);
      break;
    default: break;
  }
}

void commit_text_edit(App& app) {
  std::string text;
  // Lines are joined with nothing between them, so a break in the editor cannot end up inside the
  // key or the quota.
  for (const auto& line : app.text_area.lines()) text += line;
  if (app.settings_row == SettingRow::RESERVED_STORAGE) {
    // The new quota acts at the next trim; nothing is trimmed here.
    app.settings.reserved_gb = parse_quota(text);
    save(app, store::META_RESERVED_GB, app.settings.reserved_gb);
  } else if (app.settings_row == SettingRow::API_KEY) {
    // Controls are removed first, then surrounding white space is trimmed.
    const std::string key(util::trim_white_space(strip_controls(text)));
    const std::string name(active_provider(app).name);
    // The key goes to the env file alone (0600), never to the database.
    if (auto saved = store::save_api_key(name, key); !saved) {
      show_key_not_saved(app, name, saved.error());
    } else {
      app.settings.api_key = key;
      app.settings.api_keys[name] = key;
      // The new key may unlock the provider's model list, so it is fetched again.
      refresh_model_list(app);
    }
  }
  // Cleared on every path, including a failed key save.
  app.editing = false;
}

void paste_into_editor(App& app, std::string_view text) {
  const std::string clean = strip_controls(text);
  std::size_t pos = 0;
  while (pos < clean.size()) app.text_area.input(term::KeyEvent::character(util::next_code_point(clean, pos)));
}

void set_active_provider(App& app, std::size_t index) {
  // Out-of-range indexes are ignored.
  if (index >= store::PROVIDER_COUNT) return;
  auto& s = app.settings;
  s.provider_idx = index;
  const std::string name(store::PROVIDERS[index].name);
  // The session map of keys entered this run wins over the stored key.
  if (auto it = s.api_keys.find(name); it != s.api_keys.end()) s.api_key = it->second;
  else s.api_key = store::load_api_key(name);
  if (auto it = s.models.find(name); it != s.models.end()) s.model = it->second;
  else s.model = store::load_provider_model(name).value_or(std::string(store::default_model_for(name)));
  // Both records of the choice; either failing is shown, and the choice holds for
  // this session.
  if (auto ok = store::meta_set("active_provider_idx", std::to_string(index)); !ok)
    show_store_error(app, "Setting Not Saved", "The provider choice could not be written to the database", ok.error());
  else if (auto env = store::env_file_set("ACTIVE_PROVIDER", name); !env)
    show_store_error(app, "Setting Not Saved", "The provider choice could not be written to the env file", env.error());
  // Runs even when a save failed, since the switch holds for this session.
  refresh_model_list(app);
}

void refresh_model_list(App& app) {
  const auto& provider = active_provider(app);
  const std::string key(util::trim_white_space(app.settings.api_key));
  // Clearing the models hides row 6 at once. Resetting model_fetch drops the receiver of any
  // earlier fetch, so a late answer for the previous provider or key is never taken.
  app.models.clear();
  app.model_fetch.reset();
  // OpenRouter lists its models without a key; the others need one.
  if (key.empty() && provider.name != "OpenRouter") return;
  auto [tx, rx] = util::channel<std::vector<std::string>>();
  try {
    // The sender, URL and key are captured by value, so the detached thread never touches app.
    util::spawn_thread("kelvo-models", [tx = std::move(tx), base = std::string(provider.base_url), key] {
      auto list = pipeline::fetch_model_list(base, key);
      // A failed fetch sends an empty list, which take_model_list ignores.
      tx.send(list ? std::move(*list) : std::vector<std::string>{});
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread: no model list, as when the provider gives none
  }
  app.model_fetch = ModelListFetch{std::move(rx)};
}

void poll_model_list(App& app) {
  if (!app.model_fetch) return;
  std::vector<std::string> list;
  const auto status = app.model_fetch->rx.try_recv(list);
  // Empty means the thread has not answered yet, so the fetch stays pending. Any other status ends
  // it, and only a value is taken in.
  if (status == util::RecvStatus::Empty) return;
  app.model_fetch.reset();
  if (status == util::RecvStatus::Value) take_model_list(app, std::move(list));
}

void wait_for_model_list(App& app) {
  if (!app.model_fetch) return;
  std::vector<std::string> list;
  // Blocks for at most the fetch's own limit plus one second. The fetch is ended whatever the
  // status, so a later poll does nothing.
  const auto status = app.model_fetch->rx.recv_timeout(list, pipeline::MODEL_LIST_TIMEOUT + std::chrono::seconds(1));
  app.model_fetch.reset();
  if (status == util::RecvStatus::Value) take_model_list(app, std::move(list));
}

term::TextArea build_text_area(std::string_view text) {
  term::TextArea area(text);
  area.text_style = term::fg(term::Color::Reset);
  area.cursor_style = term::Style{}.add(term::Modifier::REVERSED);
  return area;
}

}  // namespace kelvo::tui
