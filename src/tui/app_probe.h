#pragma once
// Tests only: a test's way to set up an App's state directly, where pressing the keys
// that lead there would only lengthen the test.
#include <chrono>
#include <thread>

#include "tui/app.h"

namespace kelvo::tui {

struct AppProbe {
  static store::ModelSettings& settings(App& a) { return a.settings_; }
  static const store::ModelSettings& settings(const App& a) { return a.settings_; }
  static std::vector<std::string>& models(App& a) { return a.models_; }
  static const std::vector<std::string>& models(const App& a) { return a.models_; }
  static std::optional<Viewer>& viewer(App& a) { return a.viewer_; }
  static const std::optional<Viewer>& viewer(const App& a) { return a.viewer_; }
  static std::optional<Modal>& modal(App& a) { return a.modal_; }
  static const std::optional<Modal>& modal(const App& a) { return a.modal_; }
  template <class T>
  static T* modal_as(App& a) {
    return a.modal_ ? std::get_if<T>(&*a.modal_) : nullptr;
  }
  template <class T>
  static const T* modal_as(const App& a) {
    return a.modal_as<T>();
  }
  static Tab& tab(App& a) { return a.tab_; }
  static const Tab& tab(const App& a) { return a.tab_; }
  static bool& terms_gate(App& a) { return a.terms_gate_; }
  static const bool& terms_gate(const App& a) { return a.terms_gate_; }
  static AskEditor& ask(App& a) { return a.ask_; }
  static const AskEditor& ask(const App& a) { return a.ask_; }
  static MemoryList& memory(App& a) { return a.memory_; }
  // The store of an App made without start-up (which has none).
  static store::StoreHandle& store(App& a) { return a.store_; }
  static const MemoryList& memory(const App& a) { return a.memory_; }
  static SettingsList& settings_list(App& a) { return a.settings_list_; }
  static const SettingsList& settings_list(const App& a) { return a.settings_list_; }
  static BodySize& body(App& a) { return a.body_; }
  static const BodySize& body(const App& a) { return a.body_; }
  static std::shared_ptr<const util::SteadyClock>& clock(App& a) { return a.clock_; }
  static const std::shared_ptr<const util::SteadyClock>& clock(const App& a) { return a.clock_; }
  static std::optional<RoadRun>& road(App& a) { return a.road_; }
  static const std::optional<RoadRun>& road(const App& a) { return a.road_; }
  static std::optional<p2p::P2pHandle>& p2p(App& a) { return a.p2p_; }
  static const std::optional<p2p::P2pHandle>& p2p(const App& a) { return a.p2p_; }
  static std::vector<SafetyJob>& safety_jobs(App& a) { return a.safety_jobs_; }
  static const std::vector<SafetyJob>& safety_jobs(const App& a) { return a.safety_jobs_; }
  static std::size_t& safety_job_count(App& a) { return a.safety_job_count_; }
  static const std::size_t& safety_job_count(const App& a) { return a.safety_job_count_; }

  static void set_active_provider(App& a, std::size_t index) { a.set_active_provider(index); }
  // Reloads the MEMORY list and waits for the read to be taken in.
  static void reload_memory_list(App& a) {
    a.reload_memory_list();
    settle_store_work(a);
  }
  // Starts the reload only.
  static void start_memory_reload(App& a) { a.reload_memory_list(); }
  static void ensure_memory_window(App& a) { a.ensure_memory_window(); }
  static void open_answer_viewer(App& a, const store::InferenceRecord& r) { a.open_answer_viewer(r); }
  static void delete_record(App& a, const store::InferenceRecord& r, bool ban) { a.delete_record(r, ban); }
  static void lift_ban(App& a, const std::string& option) { a.lift_ban(option); }
  static void confirm_purge(App& a, const ConfirmDialog& d) { a.confirm_purge(d); }
  // Waits (30 s at most) until the store worker has nothing left, then takes in its
  // results as a tick would.
  static bool settle_store_work(App& a) { return a.wait_for_store_work(std::chrono::seconds(30)); }
  // App::create with its start-up store work taken in, as the first ticks would.
  static App started(AppServices services) {
    App a = App::create(std::move(services));
    settle_store_work(a);
    return a;
  }
};

}  // namespace kelvo::tui
