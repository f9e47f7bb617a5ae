// App::tick: the one place the terminal UI takes in its background work, never waiting.
#include <algorithm>

#include "pipeline/safety_classifier.h"
#include "pipeline/swarm_ingest.h"
#include "store/profile.h"
#include "tui/app.h"
#include "tui/settings.h"
#include "tui/ask.h"
#include "tui/draw.h"
#include "tui/markdown.h"
#include "tui/memory.h"
#include "util/clock.h"
#include "util/text.h"

namespace kelvo::tui {

namespace {

// The provider's second opinion on a flagged answer: at most this many per window.
constexpr std::size_t SAFETY_JOBS_PER_WINDOW = 30;
constexpr std::chrono::seconds SAFETY_WINDOW{3600};

const util::SteadyClock& app_clock(const App& app) { return app.clock ? *app.clock : util::steady_clock(); }

void enforce_quota(const App& app) { store::enforce_storage_quota(app.settings.reserved_gb, app.settings.sharding_mode == 0); }

void scroll_to_end(App& app) { app.viewer->scroll_to_end(app.body_size()); }

void poll_safety_jobs(App& app) {
  for (auto it = app.safety_jobs.begin(); it != app.safety_jobs.end();) {
    pipeline::SafetyVerdict verdict;
    const auto got = it->rx.try_recv(verdict);
    if (got == util::RecvStatus::Empty) {
      ++it;
      continue;
    }
    if (got == util::RecvStatus::Value && verdict && *verdict && app.p2p) app.p2p->publish_inference(std::move(it->message));
    it = app.safety_jobs.erase(it);
  }
}

// A flagged answer goes to the provider's classifier, at most SAFETY_JOBS_PER_WINDOW
// per window; without a key, or past the limit, it stays local.
void classify_flagged(App& app, p2p::SwarmInferenceMessage msg) {
  const auto now = app_clock(app).now();
  if (now - app.safety_window_start > SAFETY_WINDOW) {
    app.safety_window_start = now;
    app.safety_job_count = 0;
  }
  const std::string key(util::trim_white_space(app.settings.api_key));
  if (app.safety_job_count >= SAFETY_JOBS_PER_WINDOW || key.empty()) return;
  ++app.safety_job_count;
  const auto& entry = store::PROVIDERS[std::min<std::size_t>(app.settings.provider_idx, store::PROVIDERS.size() - 1)];
  auto rx = pipeline::spawn_safety_classification(std::string(entry.name), std::string(entry.base_url), app.settings.model, key,
                                                  msg.content);
  app.safety_jobs.push_back(SafetyJob{std::move(rx), std::move(msg)});
}

// The question road's events; true when the tick ends here (the swarm query waits for,
// or just had, its send).
bool poll_road(App& app) {
  if (!app.road) return false;
  using Kind = pipeline::RoadEvent::Kind;
  // Every chunk scrolls the viewer to its last page; scrolling once after the chunks
  // waiting now gives the same position and renders the text once per tick, not once
  // per chunk.
  bool appended = false;
  bool sent_now = false;
  for (;;) {
    pipeline::RoadEvent ev;
    const auto got = app.road->events.try_recv(ev);
    if (got == util::RecvStatus::Empty) break;
    if (got != util::RecvStatus::Value) {
      // The road has ended: nothing more will come.
      if (app.viewer) app.viewer->set_streaming(false);
      app.road.reset();
      break;
    }
    if (ev.kind == Kind::Chunk) {
      if (app.viewer) {
        app.viewer->append(ev.text);
        appended = true;
      }
      continue;
    }
    if (appended && app.viewer) scroll_to_end(app);
    appended = false;
    sent_now = sent_now || ev.kind == Kind::SwarmSent;
    if (ev.kind == Kind::Flagged) {
      classify_flagged(app, std::move(*ev.message));
      continue;
    }
    apply_road_event(app, ev);
  }
  if (appended && app.viewer) scroll_to_end(app);
  return sent_now || (app.road && app.road->awaiting_send);
}

void drain_peer_records(App& app, std::int64_t now_unix) {
  std::vector<p2p::SwarmInferenceMessage> kept;
  while (auto msg = app.p2p->inference_rx.try_recv())
    if (pipeline::screen_peer_inference(*msg, now_unix) == pipeline::IngestGate::Pass) kept.push_back(std::move(*msg));
  for (const auto& msg : kept) {
    // insert_inference's duplicate test (by the expected hash) keeps a held answer from coming twice.
    auto stored = store::insert_inference(msg.question, msg.content, msg.simhash, msg.provider, msg.model, msg.content_hash,
                                          true, false, msg.author);
    if (!stored) continue;
    push_memory_row(app, *stored);
    enforce_quota(app);
  }
  bool applied = false;
  while (auto t = app.p2p->tombstone_rx.try_recv()) applied = pipeline::ingest_peer_tombstone(*t, now_unix) || applied;
  if (applied) reload_memory_list(app);
}

}  // namespace

void App::tick() {
  poll_model_list(*this);
  poll_copy_job(*this);
  poll_safety_jobs(*this);
  if (poll_road(*this)) return;
  const std::int64_t now_unix = util::system_clock().now_unix();
  if (p2p) drain_peer_records(*this, now_unix);
}

}  // namespace kelvo::tui
