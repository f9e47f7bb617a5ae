// App::tick: the one place the terminal UI takes in its background work, never waiting.
#include <algorithm>

#include "pipeline/safety_classifier.h"
#include "pipeline/swarm_ingest.h"
#include "store/profile.h"
#include "tui/app.h"
#include "util/clock.h"
#include "util/text.h"

namespace kelvo::tui {

namespace {

// The provider's second opinion on a flagged answer: at most this many per window.
constexpr std::size_t SAFETY_JOBS_PER_WINDOW = 30;
constexpr std::chrono::seconds SAFETY_WINDOW{3600};

}  // namespace

const util::SteadyClock& App::clock() const { return clock_ ? *clock_ : util::steady_clock(); }

void App::enforce_quota() const { store::enforce_storage_quota(settings_.reserved_gb, settings_.sharding_mode == 0); }

void App::poll_copy_job() {
  auto* browser = modal_ ? std::get_if<FileBrowser>(&*modal_) : nullptr;
  if (!browser) return;
  auto outcome = browser->take_finished();
  if (!outcome) return;
  modal_.reset();
  if (outcome->mode == BrowserMode::Restore && outcome->restore) {
    reload_memory_list();
    refresh_banned_count();  // the snapshot's bans joined the live ones
  }
  viewer_ = Viewer(copy_report(*outcome, memory_.total()));
}

void App::poll_safety_jobs() {
  for (auto it = safety_jobs_.begin(); it != safety_jobs_.end();) {
    pipeline::SafetyVerdict verdict;
    const auto got = it->rx.try_recv(verdict);
    if (got == util::RecvStatus::Empty) {
      ++it;
      continue;
    }
    if (got == util::RecvStatus::Value && verdict && *verdict && p2p_) p2p_->publish_inference(std::move(it->message));
    it = safety_jobs_.erase(it);
  }
}

// A flagged answer goes to the provider's classifier, at most SAFETY_JOBS_PER_WINDOW
// per window; without a key, or past the limit, it stays local.
void App::classify_flagged(p2p::SwarmInferenceMessage msg) {
  const auto now = clock().now();
  if (now - safety_window_start_ > SAFETY_WINDOW) {
    safety_window_start_ = now;
    safety_job_count_ = 0;
  }
  const std::string key(util::trim_white_space(settings_.api_key));
  if (safety_job_count_ >= SAFETY_JOBS_PER_WINDOW || key.empty()) return;
  ++safety_job_count_;
  const auto& entry = store::PROVIDERS[std::min<std::size_t>(settings_.provider_idx, store::PROVIDERS.size() - 1)];
  auto rx = pipeline::spawn_safety_classification(std::string(entry.name), std::string(entry.base_url), settings_.model, key,
                                                  msg.content);
  safety_jobs_.push_back(SafetyJob{std::move(rx), std::move(msg)});
}

// The question road's events; true when the tick ends here (the swarm query waits for,
// or just had, its send).
bool App::poll_road() {
  if (!road_) return false;
  using Kind = pipeline::RoadEvent::Kind;
  // Every chunk scrolls the viewer to its last page; scrolling once after the chunks
  // waiting now gives the same position and renders the text once per tick, not once
  // per chunk.
  bool appended = false;
  bool sent_now = false;
  for (;;) {
    pipeline::RoadEvent ev;
    const auto got = road_->events.try_recv(ev);
    if (got == util::RecvStatus::Empty) break;
    if (got != util::RecvStatus::Value) {
      // The road has ended: nothing more will come.
      if (viewer_) viewer_->set_streaming(false);
      road_.reset();
      break;
    }
    if (ev.kind == Kind::Chunk) {
      if (viewer_) {
        viewer_->append(ev.text);
        appended = true;
      }
      continue;
    }
    if (appended && viewer_) viewer_->scroll_to_end(body_);
    appended = false;
    sent_now = sent_now || ev.kind == Kind::SwarmSent;
    if (ev.kind == Kind::Flagged) {
      classify_flagged(std::move(*ev.message));
      continue;
    }
    apply_road_event(ev);
  }
  if (appended && viewer_) viewer_->scroll_to_end(body_);
  return sent_now || (road_ && road_->awaiting_send);
}

void App::drain_peer_records(std::int64_t now_unix) {
  std::vector<p2p::SwarmInferenceMessage> kept;
  while (auto msg = p2p_->inference_rx.try_recv())
    if (pipeline::screen_peer_inference(*msg, now_unix) == pipeline::IngestGate::Pass) kept.push_back(std::move(*msg));
  for (const auto& msg : kept) {
    // insert_inference's duplicate test (by the expected hash) keeps a held answer from coming twice.
    auto stored = store::insert_inference(msg.question, msg.content, msg.simhash, msg.provider, msg.model, msg.content_hash,
                                          true, false, msg.author);
    if (!stored) continue;
    memory_.push(*stored);
    enforce_quota();
  }
  bool applied = false;
  while (auto t = p2p_->tombstone_rx.try_recv()) applied = pipeline::ingest_peer_tombstone(*t, now_unix) || applied;
  if (applied) reload_memory_list();
}

void App::tick() {
  poll_model_list();
  poll_copy_job();
  poll_safety_jobs();
  if (poll_road()) return;
  const std::int64_t now_unix = util::system_clock().now_unix();
  if (p2p_) drain_peer_records(now_unix);
}

}  // namespace kelvo::tui
