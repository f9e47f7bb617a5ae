#pragma once
// The terminal UI: its components, which of them is on top, and the routing of every
// terminal event to that one. One App lives on the terminal loop's thread; the
// background work reaches it only through the channels its tick drains.
//
// The components own their state, keys and drawing (AskEditor, MemoryList,
// SettingsList, Viewer and the modals); a key goes to the one on top and returns what
// the App must do, and the App carries it out on the store, the swarm node and the
// question road. The App's own files: app.cpp (start-up, routing, tabs, modals),
// app_ask.cpp (the question road), app_memory.cpp (viewer, list, deletion),
// app_settings.cpp (the settings' effects and the model list), app_tick.cpp (the
// background work) and app_draw.cpp (the frame).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "p2p/handle.h"
#include "pipeline/road.h"
#include "pipeline/safety_classifier.h"
#include "store/providers.h"
#include "store/records.h"
#include "store/store.h"
#include "term/buffer.h"
#include "term/event.h"
#include "tui/ask_editor.h"
#include "tui/confirm_dialog.h"
#include "tui/delete_dialog.h"
#include "tui/file_browser.h"
#include "tui/memory_list.h"
#include "tui/picker.h"
#include "tui/settings_list.h"
#include "tui/viewer.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/serial_worker.h"

namespace kelvo::store {
struct AnswerDeletion;
}  // namespace kelvo::store

namespace kelvo::tui {

enum class Tab : std::uint8_t { Search, Memory, Settings };

// The variant's name as --snapshot prints it, and the label the tab bar shows.
std::string_view tab_name(Tab t);
std::string_view tab_label(Tab t);

// The modal on top of the body, which takes every key while it is open.
using Modal = std::variant<ConfirmDialog, Picker, FileBrowser, DeleteDialog>;

// The question road running on its own thread for this UI: the events the tick drains,
// and the flag that stops the road when the run is dropped (closing the viewer), so
// nothing more is stored or published for it.
struct RoadRun {
  util::Receiver<pipeline::RoadEvent> events;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::string question;
  // The viewer shows the search note: the road has not shown its first step yet.
  bool searching = true;
  bool awaiting_send = false;  // the swarm query has not left yet

  RoadRun(util::Receiver<pipeline::RoadEvent> rx, std::shared_ptr<std::atomic<bool>> flag, std::string q = {})
      : events(std::move(rx)), cancelled(std::move(flag)), question(std::move(q)) {}
  RoadRun(RoadRun&&) noexcept = default;
  RoadRun& operator=(RoadRun&& o) noexcept {
    stop();
    events = std::move(o.events);
    cancelled = std::move(o.cancelled);
    question = std::move(o.question);
    searching = o.searching;
    awaiting_send = o.awaiting_send;
    return *this;
  }
  ~RoadRun() { stop(); }

 private:
  void stop() {
    if (cancelled) cancelled->store(true);
  }
};

struct SafetyJob {
  util::Receiver<pipeline::SafetyVerdict> rx;
  p2p::SwarmInferenceMessage message;
};

// The active provider's model list on its way from a "kelvo-models" thread; replacing
// it drops the receiver, so a list asked for an earlier provider or key is discarded.
struct ModelListFetch {
  util::Receiver<std::vector<std::string>> rx;
};

// What App::create reaches outside the store: the swarm node. Tests hand in a node
// side of their own.
struct AppServices {
  // Starts this UI's swarm node on the UI's store; none when no node can run.
  std::function<std::optional<p2p::P2pHandle>(const store::StoreHandle& store)> start_swarm;
};

// The services of the real program.
AppServices default_app_services();

class App {
 public:
  // An App without start-up: no store read, no node, no gate.
  App() = default;
  App(App&&) = default;
  App& operator=(App&&) = default;

  // Start-up: the App comes back at once, drawing a note, while the store worker opens
  // the store and reads the counts, settings, quota trim, localities, the first MEMORY
  // rows and the terms check; a later tick takes them in, then the swarm node starts
  // (only when the current terms were accepted) and the provider's model list is asked.
  static App create(AppServices services = default_app_services());
  // The App --snapshot draws for a tab: no gate, no viewer, the swarm node started,
  // the model list waited for.
  static App snapshot_for_tab(Tab tab, AppServices services = default_app_services());

  // The store this UI opened at start; none for an App made without start-up.
  const store::StoreHandle& store() const { return store_; }

  // Routes one event: keys (press or repeat) and pastes; everything else is ignored.
  void handle_event(const term::Event& event);
  // Takes in what the background work produced; never blocks.
  void tick();
  // Starts the swarm node when none runs.
  void start_swarm();
  // The terms in the viewer as a gate: accept (and join the swarm) or leave.
  void open_terms_gate();
  // Waits for the model list asked for (at most the request's own time limit and a
  // second), then takes it in; for --snapshot, which draws one frame at once.
  void wait_for_model_list();

  // One whole frame: header, body (the viewer or the tab), the modal and the footer.
  // Drawing keeps the body's size, which the keys page by.
  void draw(term::Buffer& buf, term::Rect area);

  // What is on screen.
  Tab tab() const { return tab_; }
  bool should_quit() const { return should_quit_; }
  // The store failed while start-up read it (the UI quits and reports this).
  const std::optional<std::string>& start_failure() const { return start_failure_; }
  bool terms_gate() const { return terms_gate_; }
  const store::ModelSettings& settings() const { return settings_; }
  const std::vector<std::string>& models() const { return models_; }
  SettingsView settings_view() const { return {settings_, models_, banned_count_}; }
  const AskEditor& ask() const { return ask_; }
  const MemoryList& memory() const { return memory_; }
  const SettingsList& settings_list() const { return settings_list_; }
  const std::optional<Viewer>& viewer() const { return viewer_; }
  const std::optional<Modal>& modal() const { return modal_; }
  // The modal on top when it is a T, else none.
  template <class T>
  const T* modal_as() const {
    return modal_ ? std::get_if<T>(&*modal_) : nullptr;
  }
  // A question is on its way (the swarm wait or the provider's stream).
  bool road_running() const { return road_.has_value(); }
  // A model list was asked for and has not arrived.
  bool model_list_pending() const { return model_fetch_.has_value(); }
  // Store work posted to the worker whose result the tick has not taken in yet.
  bool store_work_pending() const;
  // Start-up's store work has not been taken in yet (keys wait for it).
  bool starting() const { return starting_since_.has_value(); }
  // Waits (at most `limit`) until the store worker has nothing left, then takes in its
  // results as a tick would; for --snapshot, which draws one frame of what is stored,
  // and tests. False when work is still running.
  bool wait_for_store_work(std::chrono::steady_clock::duration limit);
  // Waits (at most `limit`) until the question submitted has shown its first step (a
  // cached answer, a refusal, the swarm wait or the provider's stream), taking in its
  // events up to that one and nothing later; for --snapshot, which draws what a submit
  // shows, and tests. False when the road had not got that far.
  bool wait_for_question(std::chrono::steady_clock::duration limit);
  const std::optional<p2p::P2pHandle>& p2p() const { return p2p_; }
  BodySize body_size() const { return body_; }

 private:
  friend struct AppProbe;  // tests set up a state directly

  // app.cpp
  void handle_key(const term::KeyEvent& key);
  void handle_paste(const std::string& text);
  void handle_gate_key(const term::KeyEvent& key);
  void handle_modal_key(const term::KeyEvent& key);
  void accept_terms();
  // Next tab (Search, Memory, Settings, Search); closes the viewer, the field being
  // edited and any modal but the delete dialog, keeps the question on its road.
  void switch_tab();
  void confirm_purge(const ConfirmDialog& dialog);
  void finish_start(store::ModelSettings settings, MemoryList memory, bool terms);

  // app_ask.cpp
  // The editor's text, trimmed, as a question on the one question road, all of which
  // (screening, the profile and L1, the swarm wait, the provider) runs on the question's
  // own thread; the viewer says the search is on until the tick takes in its first step.
  void submit_question();
  // Shows one of the road's events (the tick takes in chunks and flagged answers
  // itself); false for an event it leaves to the caller.
  bool apply_road_event(pipeline::RoadEvent& event);
  bool show_road_event(pipeline::RoadEvent& event);
  void show_stream_error(const std::string& text);
  void show_road_failure(const pipeline::RoadEvent& event);
  // The viewer still shows the search note of the question on its road.
  bool showing_search() const { return road_ && road_->searching && viewer_; }

  // app_memory.cpp
  void handle_viewer_key(const term::KeyEvent& key);
  void handle_memory_key(const term::KeyEvent& key);
  void handle_delete_choice(DeleteChoice choice, const DeleteDialog& dialog);
  void close_viewer();
  // Deletes for good: a tombstone, every row with that hash or that question and
  // fingerprint, with ban the publisher's rows and a ban; an own record is retracted
  // in the swarm. Closes the viewer and reloads the list.
  void delete_record(const store::InferenceRecord& record, bool ban);
  // The delete's outcome taken in: an error shown, or the retraction sent and the list read again.
  void answer_deleted(const store::AnswerDeletion& what, bool own, bool ban, const std::string& why);
  void open_answer_viewer(const store::InferenceRecord& record);
  void open_delete_dialog(const store::InferenceRecord& record);
  // A store error in the viewer ("# title", what failed and SQLite's text); the UI
  // goes on with what it holds.
  void show_store_error(std::string_view title, std::string_view what, const std::string& why);
  void show_memory_failure();
  void reload_memory_list();
  // Asks the store worker for the window the scroll needs, when none is on its way.
  void ensure_memory_window();
  void open_memory_row(MemoryKeyResult::Action action, const store::InferenceRecord& row);
  void read_memory_row(const MemoryKeyResult& key);

  // app_settings.cpp
  void handle_settings_action(const SettingsAction& action);
  void open_setting(std::uint8_t row);
  void cycle_setting(std::uint8_t row, int delta);
  void apply_picker(const Picker& picker, std::size_t index);
  void commit_setting(std::uint8_t row, const std::string& text);
  // The API key's save taken in: in force for `name`, or its failure shown.
  void api_key_saved(const std::string& name, const std::string& key, const std::string& why);
  void open_banned_picker();
  void lift_ban(const std::string& option);
  // Recounts the bans for the SETTINGS tab when it is shown and after this UI's own
  // bans, lifts and restores, so its frames never read the store.
  void refresh_banned_count();
  void choose_model(const std::string& model);
  void set_active_provider(std::size_t index);
  // A setting kept in the store; a failed write is shown and the value in use stays
  // what the user chose for this session.
  void save_setting(std::string_view key, std::uint64_t value);
  // A write outside the store that goes with a setting (the env file's line), and
  // what its failure is shown as.
  struct AlsoWrite {
    std::function<util::Status()> write;
    std::string what;
  };
  // Writes `value` at `key` on the store worker, then `also`; a failure is shown (as
  // `what` for the store's) when the tick takes it in.
  void write_meta(std::string key, std::string value, std::string what, AlsoWrite also = {});
  // Asks the active provider for its model list on a thread of its own; row 6 is
  // hidden until the answer arrives and stays hidden when there is none.
  void refresh_model_list();
  void poll_model_list();
  void take_model_list(std::vector<std::string> list);

  // app_tick.cpp
  void poll_copy_job();
  void poll_safety_jobs();
  void classify_flagged(p2p::SwarmInferenceMessage message);
  bool poll_road();
  void drain_peer_records(std::int64_t now_unix);
  // The quota trim, on the store worker.
  void enforce_quota();
  // Runs `work` on the UI's store worker, never on the loop's thread; what it returns
  // runs on the loop's thread at a later tick.
  using StoreWork = std::function<std::function<void(App&)>()>;
  void run_on_store(StoreWork work);
  void poll_store_work();
  const util::SteadyClock& clock() const;

  std::optional<p2p::P2pHandle> p2p_;
  store::StoreHandle store_;
  // Declared before the worker, so the worker (which sends on it) goes first.
  std::shared_ptr<util::Sender<std::function<void(App&)>>> store_done_tx_;
  std::shared_ptr<util::Receiver<std::function<void(App&)>>> store_done_rx_;
  std::unique_ptr<util::SerialWorker> store_worker_;
  std::optional<RoadRun> road_;
  AskEditor ask_;
  MemoryList memory_;
  SettingsList settings_list_;
  std::optional<Viewer> viewer_;
  std::optional<Modal> modal_;
  store::ModelSettings settings_;
  std::vector<std::string> models_;
  std::uint64_t banned_count_ = 0;
  std::optional<ModelListFetch> model_fetch_;
  std::vector<SafetyJob> safety_jobs_;
  std::chrono::steady_clock::time_point safety_window_start_;
  std::size_t safety_job_count_ = 0;
  // The monotonic clock of the tick and the question road; none is the machine's.
  std::shared_ptr<const util::SteadyClock> clock_;
  BodySize body_;
  // When start-up's store work was posted, until it is taken in.
  std::optional<std::chrono::steady_clock::time_point> starting_since_;
  std::optional<std::string> start_failure_;
  bool should_quit_ = false;
  bool terms_gate_ = false;
  Tab tab_ = Tab::Search;
  AppServices services_;
};

}  // namespace kelvo::tui
