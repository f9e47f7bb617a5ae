#pragma once
// The terminal UI's whole state and the routing of every terminal event to the
// overlay or tab that owns it. One App lives on the terminal loop's thread; the
// background work reaches it only through the channels its tick drains.
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "p2p/handle.h"
#include "pipeline/provider_stream.h"
#include "pipeline/road.h"
#include "pipeline/safety_classifier.h"
#include "store/providers.h"
#include "store/records.h"
#include "tui/ask_editor.h"
#include "tui/delete_dialog.h"
#include "tui/file_browser.h"
#include "tui/memory_list.h"
#include "term/event.h"
#include "term/text_area.h"
#include "tui/viewer.h"
#include "util/clock.h"

namespace kelvo::tui {

enum class Tab : std::uint8_t { Search, Memory, Settings };

// The variant's name as --snapshot prints it, and the label the tab bar shows.
std::string_view tab_name(Tab t);
std::string_view tab_label(Tab t);


// The question road running on its worker for this UI: the events the tick drains,
// and the flag that stops the road when the run is dropped (closing the viewer), so
// nothing more is stored or published for it.
struct RoadRun {
  util::Receiver<pipeline::RoadEvent> events;
  std::shared_ptr<std::atomic<bool>> cancelled;
  bool awaiting_send = false;  // the swarm query has not left yet

  RoadRun(util::Receiver<pipeline::RoadEvent> rx, std::shared_ptr<std::atomic<bool>> flag)
      : events(std::move(rx)), cancelled(std::move(flag)) {}
  RoadRun(RoadRun&&) noexcept = default;
  RoadRun& operator=(RoadRun&& o) noexcept {
    stop();
    events = std::move(o.events);
    cancelled = std::move(o.cancelled);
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

// Kinds 0 and 1: switch the sharding mode to that value and purge; 2: purge only.
struct ConfirmDialog {
  std::string title;
  std::string message;
  std::uint8_t kind = 0;
};

struct Picker {
  std::string title;
  std::vector<std::string> options;
  std::size_t selected = 0;
  std::size_t scroll = 0;
  std::uint8_t kind = 0;  // the settings row it edits
};

// The active provider's model list on its way from a "kelvo-models" thread; replacing
// it drops the receiver, so a list asked for an earlier provider or key is discarded.
struct ModelListFetch {
  util::Receiver<std::vector<std::string>> rx;
};

// What App::create reaches outside the store: the swarm node. Tests hand in a node
// side of their own.
struct AppServices {
  // Starts this UI's swarm node; none when no node can run.
  std::function<std::optional<p2p::P2pHandle>()> start_swarm;
};

// The services of the real program.
AppServices default_app_services();

struct App {
  term::TextArea text_area;
  std::optional<p2p::P2pHandle> p2p;
  std::optional<RoadRun> road;  // the question on its way: swarm wait or provider stream
  AskEditor ask;
  MemoryList memory;
  store::ModelSettings settings;
  std::vector<std::string> models;
  std::vector<SafetyJob> safety_jobs;
  std::optional<Viewer> viewer;
  std::optional<ConfirmDialog> confirm;
  std::optional<Picker> picker;
  std::optional<FileBrowser> browser;
  std::optional<ModelListFetch> model_fetch;
  std::optional<DeleteDialog> delete_dialog;
  std::chrono::steady_clock::time_point safety_window_start;
  // The monotonic clock of the tick and the question road; none is the machine's.
  std::shared_ptr<const util::SteadyClock> clock;
  std::size_t safety_job_count = 0;
  std::size_t body_width = 0;
  std::size_t body_height = 0;
  bool should_quit = false;
  bool editing = false;
  bool terms_visible = false;
  bool terms_required = false;
  Tab tab = Tab::Search;
  std::uint8_t settings_row = 0;
  AppServices services;

  // Start-up: counts, settings, quota trim, localities, the first MEMORY rows, the
  // terms check (the swarm node starts only when the current terms were accepted) and
  // the provider's model list.
  static App create(AppServices services = default_app_services());
  // The App --snapshot draws for a tab: no gate, no viewer, the swarm node started.
  static App snapshot_for_tab(Tab tab, AppServices services = default_app_services());

  // Routes one event: keys (press or repeat) and pastes; everything else is ignored.
  void handle_event(const term::Event& event);
  // Takes in what the background work produced; never blocks.
  void tick();
  // Starts the swarm node when none runs.
  void start_swarm();
  // The body's size of the last frame drawn, which the components page by.
  BodySize body_size() const { return {body_width, body_height}; }

 private:
  void handle_key(const term::KeyEvent& key);
  void handle_paste(const std::string& text);
  void carry_out_confirm();
};

// Next tab (Search, Memory, Settings, Search); closes the viewer and the settings
// overlays, keeps the delete target, the question on its road.
void switch_tab(App& app);

// The purge of the cache that a confirmed dialog runs (after the sharding switch for
// kinds 0 and 1); the MEMORY list is emptied.
void carry_out_purge(App& app, const ConfirmDialog& dialog);

}  // namespace kelvo::tui
