#include "tui/app.h"

#include <algorithm>

#include "pipeline/swarm_node.h"
#include "store/meta.h"
#include "store/memory_page.h"
#include "store/profile.h"
#include "store/ui_ops.h"
#include "tui/ask.h"
#include "tui/memory.h"
#include "tui/settings.h"
#include "tui/terms.h"

namespace kelvo::tui {

using term::KeyCode;
using term::KeyEvent;

namespace {

// Picker and file-browser pages move this many entries.
constexpr std::size_t LIST_PAGE = 6;

// Up/k, Down/j, Home/g, End/G, PageUp and PageDown on a selection among n entries;
// false for any other key.
bool move_selection(std::size_t& selected, std::size_t n, const KeyEvent& key) {
  const std::size_t last = n > 0 ? n - 1 : 0;
  if (key.code == KeyCode::Up || key.is_char(U'k')) {
    if (selected > 0) --selected;
  } else if (key.code == KeyCode::Down || key.is_char(U'j')) {
    if (selected < last) ++selected;
  } else if (key.code == KeyCode::Home || key.is_char(U'g')) {
    selected = 0;
  } else if (key.code == KeyCode::End || key.is_char(U'G')) {
    selected = last;
  } else if (key.code == KeyCode::PageUp) {
    selected -= std::min(selected, LIST_PAGE);
  } else if (key.code == KeyCode::PageDown) {
    selected = std::min(selected + LIST_PAGE, last);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string_view tab_name(Tab t) {
  switch (t) {
    case Tab::Search: return "Search";
    case Tab::Memory: return "Memory";
    case Tab::Settings: return "Settings";
  }
  return "Search";
}

std::string_view tab_label(Tab t) {
  switch (t) {
    case Tab::Search: return "ASK";
    case Tab::Memory: return "MEMORY";
    case Tab::Settings: return "SETTINGS";
  }
  return "ASK";
}

AppServices default_app_services() {
  return AppServices{[]() -> std::optional<p2p::P2pHandle> { return pipeline::start_swarm_node(); }};
}

App App::create(AppServices services) {
  App app;
  app.services = std::move(services);
  const std::uint64_t stored = store::count_memory_rows().value_or(0);
  app.settings = store::load_model_settings();
  store::enforce_storage_quota(app.settings.reserved_gb, app.settings.sharding_mode == 0);
  store::recompute_locality();
  app.memory = MemoryList(
      store::memory_page(0, MEMORY_WINDOW_ROWS, app.settings.sharding_mode).value_or(std::vector<store::InferenceRecord>{}), stored);
  if (terms_accepted()) {
    app.start_swarm();
  } else {
    app.viewer = build_terms_viewer();
    app.terms_visible = true;
    app.terms_required = true;
  }
  app.text_area = build_text_area("");
  app.safety_window_start = std::chrono::steady_clock::now();
  app.tab = Tab::Search;
  app.settings_row = 0;
  refresh_model_list(app);
  return app;
}

App App::snapshot_for_tab(Tab tab, AppServices services) {
  App app = create(std::move(services));
  app.tab = tab;
  app.terms_visible = false;
  app.terms_required = false;
  app.viewer.reset();
  app.start_swarm();
  ensure_memory_window(app);
  wait_for_model_list(app);
  return app;
}

void App::start_swarm() {
  if (p2p || !services.start_swarm) return;
  p2p = services.start_swarm();
}

void App::handle_event(const term::Event& event) {
  if (const auto* key = std::get_if<KeyEvent>(&event)) {
    if (key->kind != term::KeyKind::Release) handle_key(*key);
  } else if (const auto* paste = std::get_if<term::PasteEvent>(&event)) {
    handle_paste(paste->text);
  }
}

void App::handle_key(const KeyEvent& key) {
  if (key.is_char(U'c') && (key.modifiers & term::KeyModifiers::CONTROL)) {
    should_quit = true;
    return;
  }
  if (terms_visible || terms_required) {
    handle_terms_key(*this, key);
    return;
  }
  if (confirm) {
    if (key.code == KeyCode::Enter || key.is_char(U'y') || key.is_char(U'Y')) carry_out_confirm();
    else if (key.code == KeyCode::Esc || key.is_char(U'n') || key.is_char(U'N')) confirm.reset();
    return;
  }
  if (picker) {
    if (key.code == KeyCode::Enter) apply_picker(*this);
    else if (key.code == KeyCode::Esc) picker.reset();
    else move_selection(picker->selected, picker->options.size(), key);
    return;
  }
  if (browser) {
    // While a copy runs only Esc counts: it asks the copy to stop.
    if (browser->job) {
      if (key.code == KeyCode::Esc) cancel_copy_job(*this);
      return;
    }
    if (key.code == KeyCode::Backspace) browser_go_up(*this);
    else if (key.code == KeyCode::Enter) run_backup_or_restore(*this);
    else if (key.code == KeyCode::Esc) browser.reset();
    else move_selection(browser->selected, browser->entries.size(), key);
    return;
  }
  if (delete_dialog) {
    handle_delete_key(*this, key);
    return;
  }
  if (viewer) {
    handle_viewer_key(*this, key);
    return;
  }
  if (editing) {
    if (key.code == KeyCode::Enter) commit_text_edit(*this);
    else if (key.code == KeyCode::Esc) editing = false;
    else text_area.input(key);
    return;
  }
  if (key.code == KeyCode::Tab) {
    switch_tab(*this);
    return;
  }
  switch (tab) {
    case Tab::Search: handle_ask_key(*this, key); break;
    case Tab::Memory: handle_memory_key(*this, key); break;
    case Tab::Settings: handle_settings_key(*this, key); break;
  }
}

void App::handle_paste(const std::string& text) {
  if (terms_required || confirm || picker || browser || viewer) return;
  if (editing) {
    paste_into_editor(*this, text);
    return;
  }
  if (tab == Tab::Search) insert_ask_text(*this, text);
}

void App::carry_out_confirm() {
  const ConfirmDialog dialog = std::move(*confirm);
  confirm.reset();
  carry_out_purge(*this, dialog);
}

void switch_tab(App& app) {
  switch (app.tab) {
    case Tab::Search: app.tab = Tab::Memory; break;
    case Tab::Memory: app.tab = Tab::Settings; break;
    case Tab::Settings: app.tab = Tab::Search; break;
  }
  app.editing = false;
  app.viewer.reset();
  app.confirm.reset();
  app.picker.reset();
  app.browser.reset();
}

void carry_out_purge(App& app, const ConfirmDialog& dialog) {
  const bool switching = dialog.kind == 0 || dialog.kind == 1;
  if (switching) {
    app.settings.sharding_mode = dialog.kind;
    if (auto ok = store::meta_set(store::META_SHARDING_MODE, std::to_string(dialog.kind)); !ok)
      show_store_error(app, "Setting Not Saved", "The sharding mode could not be written to the database", ok.error());
  }
  if (auto ok = store::purge_answers(switching); !ok) {
    // Nothing was deleted; the list shows what the store still holds.
    show_store_error(app, "Purge Failed", "The stored answers were not deleted", ok.error());
    reload_memory_list(app);
    return;
  }
  app.memory.clear();
}

}  // namespace kelvo::tui
