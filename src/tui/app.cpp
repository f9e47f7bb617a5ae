#include "tui/app.h"

#include <stdexcept>
#include <thread>

#include "pipeline/swarm_node.h"
#include "store/database.h"
#include "store/memory_page.h"
#include "store/meta.h"
#include "store/profile.h"
#include "store/ui_ops.h"
#include "tui/terms.h"

namespace kelvo::tui {

using term::KeyCode;
using term::KeyEvent;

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
  return AppServices{[](const store::StoreHandle& store) -> std::optional<p2p::P2pHandle> {
    return pipeline::start_swarm_node(store);
  }};
}

namespace {

// What start-up reads from the store on the worker: the settings, the counts and the
// first MEMORY rows, after the quota trim and the locality refresh.
struct StartupRead {
  store::ModelSettings settings;
  std::uint64_t stored = 0;
  std::vector<store::InferenceRecord> rows;
  bool terms = false;
  std::string failure;  // the store failed under start-up: the UI ends with this
};

}  // namespace

App App::create(AppServices services) {
  App app;
  app.services_ = std::move(services);
  app.safety_window_start_ = std::chrono::steady_clock::now();
  // The first frame draws at once; opening the store (which fills the hashes an older
  // program left out, seconds on a large store), the trim and the first reads run on
  // the store worker, and the UI starts for real when they are taken in.
  const std::string path = store::resolve_database_path();
  app.store_ = store::Store::at(path);
  app.starting_since_ = app.clock().now();
  app.run_on_store([path] {
    // Opening it clears what killed restores left beside it.
    auto opened = store::Store::open(path);
    const store::StoreHandle store = opened ? *opened : store::Store::at(path);
    StartupRead read;
    auto ran = store->run([&](store::Store::Session& s) {
      read.stored = store::count_memory_rows(s).value_or(0);
      read.settings = store::load_model_settings(s);
      store::enforce_storage_quota(s, read.settings.reserved_gb, read.settings.sharding_mode == 0);
      store::recompute_locality(s);
      if (auto page = store::memory_page(s, 0, MEMORY_WINDOW_ROWS, read.settings.sharding_mode)) read.rows = std::move(*page);
      read.terms = terms_accepted(s);
    });
    if (!ran) read.failure = ran.error().message;
    return std::function<void(App&)>([store, read = std::move(read)](App& app) mutable {
      app.store_ = store;
      if (!read.failure.empty()) {
        app.start_failure_ = std::move(read.failure);
        app.should_quit_ = true;
        return;
      }
      app.finish_start(std::move(read.settings), MemoryList(std::move(read.rows), read.stored), read.terms);
    });
  });
  return app;
}

void App::finish_start(store::ModelSettings settings, MemoryList memory, bool terms) {
  starting_since_.reset();
  settings_ = std::move(settings);
  memory_ = std::move(memory);
  if (terms) start_swarm();
  else open_terms_gate();
  refresh_model_list();
}

bool App::wait_for_store_work(std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // A result taken in may post more work (a lifted ban recounts the bans).
  do {
    while (store_work_pending() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    poll_store_work();
  } while (store_work_pending() && std::chrono::steady_clock::now() < until);
  return !store_work_pending();
}

App App::snapshot_for_tab(Tab tab, AppServices services) {
  App app = create(std::move(services));
  // One frame of what the store holds: start-up is waited for.
  app.wait_for_store_work(std::chrono::hours(1));
  if (app.start_failure()) throw std::runtime_error(*app.start_failure());
  app.tab_ = tab;
  if (tab == Tab::Settings) app.refresh_banned_count();
  app.terms_gate_ = false;
  app.viewer_.reset();
  app.start_swarm();
  app.ensure_memory_window();
  app.wait_for_store_work(std::chrono::hours(1));
  app.wait_for_model_list();
  return app;
}

void App::start_swarm() {
  if (p2p_ || !services_.start_swarm) return;
  p2p_ = services_.start_swarm(store_);
}

void App::open_terms_gate() {
  viewer_ = build_terms_viewer();
  terms_gate_ = true;
}

// Both writes run on the store worker; the swarm starts at once.
void App::accept_terms() {
  const std::string what = "The acceptance of the terms could not be written to the database";
  write_meta("terms_accepted_version", std::string(TERMS_VERSION), what,
             {[store = store()]() -> util::Status {
                if (auto ok = store->meta_set("terms_accepted", "true"); !ok) return util::fail(ok.error().message);
                return {};
              },
              what});
  terms_gate_ = false;
  viewer_.reset();
  start_swarm();
}

void App::handle_event(const term::Event& event) {
  if (const auto* key = std::get_if<KeyEvent>(&event)) {
    if (key->kind != term::KeyKind::Release) handle_key(*key);
  } else if (const auto* paste = std::get_if<term::PasteEvent>(&event)) {
    handle_paste(paste->text);
  }
}

// The one on top takes the key: the terms gate, the modal, the viewer, the field being
// edited; else Tab switches and the tab's component has it.
void App::handle_key(const KeyEvent& key) {
  if (key.is_char(U'c') && (key.modifiers & term::KeyModifiers::CONTROL)) {
    should_quit_ = true;
    return;
  }
  // Until start-up has read the settings, a key could only act on defaults.
  if (starting()) return;
  if (terms_gate_) return handle_gate_key(key);
  if (modal_) return handle_modal_key(key);
  if (viewer_) return handle_viewer_key(key);
  const bool editing = tab_ == Tab::Settings && settings_list_.editing();
  if (key.code == KeyCode::Tab && !editing) return switch_tab();
  switch (tab_) {
    case Tab::Search:
      if (ask_.handle_key(key) == AskAction::Submit) submit_question();
      break;
    case Tab::Memory: handle_memory_key(key); break;
    case Tab::Settings: handle_settings_action(settings_list_.handle_key(key, settings_view())); break;
  }
}

void App::handle_gate_key(const KeyEvent& key) {
  if (key.code == KeyCode::Enter || key.is_char(U'y') || key.is_char(U'Y')) {
    accept_terms();
  } else if (key.code == KeyCode::Esc || key.is_char(U'q') || key.is_char(U'Q') || key.is_char(U'n') || key.is_char(U'N')) {
    should_quit_ = true;
  } else if (viewer_) {
    viewer_->handle_gate_key(key, body_);
  }
}

void App::handle_modal_key(const KeyEvent& key) {
  // Each branch takes the modal out before carrying out its choice, which may open
  // another modal or the viewer.
  if (auto* confirm = std::get_if<ConfirmDialog>(&*modal_)) {
    const ConfirmChoice choice = confirm->handle_key(key);
    if (choice == ConfirmChoice::None) return;
    const ConfirmDialog dialog = std::move(*confirm);
    modal_.reset();
    if (choice == ConfirmChoice::Yes) confirm_purge(dialog);
  } else if (auto* picker = std::get_if<Picker>(&*modal_)) {
    const PickerChoice choice = picker->handle_key(key);
    if (choice.kind == PickerChoice::Kind::None) return;
    const Picker chosen = std::move(*picker);
    modal_.reset();
    if (choice.kind == PickerChoice::Kind::Choose) apply_picker(chosen, choice.index);
  } else if (auto* browser = std::get_if<FileBrowser>(&*modal_)) {
    if (browser->handle_key(key) == BrowserAction::Close) modal_.reset();
  } else if (auto* dialog = std::get_if<DeleteDialog>(&*modal_)) {
    const DeleteChoice choice = dialog->handle_key(key);
    if (choice == DeleteChoice::None) return;
    const DeleteDialog chosen = std::move(*dialog);
    modal_.reset();
    handle_delete_choice(choice, chosen);
  }
}

void App::handle_paste(const std::string& text) {
  if (starting() || terms_gate_ || modal_ || viewer_) return;
  if (tab_ == Tab::Settings && settings_list_.editing()) settings_list_.paste(text);
  else if (tab_ == Tab::Search) ask_.insert(text);
}

void App::switch_tab() {
  switch (tab_) {
    case Tab::Search: tab_ = Tab::Memory; break;
    case Tab::Memory:
      tab_ = Tab::Settings;
      refresh_banned_count();
      break;
    case Tab::Settings: tab_ = Tab::Search; break;
  }
  settings_list_.stop_editing();
  viewer_.reset();
  // A record waiting for the delete dialog's answer keeps it.
  if (modal_ && !std::holds_alternative<DeleteDialog>(*modal_)) modal_.reset();
}

namespace {

// Shown while the purge runs on the store worker (on a large store, seconds).
constexpr std::string_view PURGE_NOTE =
    "# Clearing Local Storage\n\nDeleting the stored answers. The rest of Kelvo stays usable meanwhile.";

}  // namespace

void App::confirm_purge(const ConfirmDialog& dialog) {
  const bool switching = dialog.kind() == 0 || dialog.kind() == 1;
  if (switching) settings_.sharding_mode = dialog.kind();
  viewer_ = Viewer(std::string(PURGE_NOTE));
  run_on_store([store = store(), switching, mode = dialog.kind()] {
    std::string setting_error, purge_error;
    if (switching)
      if (auto ok = store->meta_set(store::META_SHARDING_MODE, std::to_string(mode)); !ok) setting_error = ok.error().message;
    util::Status purged;
    if (auto ran = store->run([&](store::Store::Session& s) { purged = store::purge_answers(s, switching); }); !ran) purged = util::fail(ran.error().message);
    if (!purged) purge_error = purged.error();
    return std::function<void(App&)>([setting_error, purge_error](App& app) {
      if (app.viewer_ && app.viewer_->content() == PURGE_NOTE) app.viewer_.reset();
      if (!setting_error.empty())
        app.show_store_error("Setting Not Saved", "The sharding mode could not be written to the database", setting_error);
      if (!purge_error.empty()) {
        // Nothing was deleted; the list shows what the store still holds.
        app.show_store_error("Purge Failed", "The stored answers were not deleted", purge_error);
        app.reload_memory_list();
        return;
      }
      app.memory_.clear();
    });
  });
}

}  // namespace kelvo::tui
