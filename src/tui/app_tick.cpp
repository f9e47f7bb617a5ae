// App::tick: the one place the terminal UI takes in its background work, never waiting.
#include <algorithm>

#include "pipeline/safety_classifier.h"
#include "pipeline/swarm_ingest.h"
#include "store/database.h"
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

void App::enforce_quota() {
  if (!store_) return;
  run_on_store([store = store_, reserved_gb = settings_.reserved_gb, locality_order = settings_.sharding_mode == 0] {
    (void)store->enforce_quota(reserved_gb, locality_order);
    return std::function<void(App&)>();
  });
}


void App::run_on_store(StoreWork work) {
  if (!store_worker_) {
    auto [tx, rx] = util::channel<std::function<void(App&)>>();
    store_done_tx_ = std::make_shared<util::Sender<std::function<void(App&)>>>(std::move(tx));
    store_done_rx_ = std::make_shared<util::Receiver<std::function<void(App&)>>>(std::move(rx));
    store_worker_ = std::make_unique<util::SerialWorker>("kelvo-ui-store");
  }
  store_worker_->post([work = std::move(work), done = store_done_tx_] {
    if (auto then = work()) done->send(std::move(then));
  });
}

void App::poll_store_work() {
  if (!store_done_rx_) return;
  while (auto then = store_done_rx_->try_recv()) (*then)(*this);
}

bool App::store_work_pending() const {
  return store_worker_ && store_worker_->pending() > 0;
}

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
  std::vector<p2p::SwarmInferenceMessage> records;
  std::vector<p2p::SwarmTombstoneMessage> tombstones;
  while (auto msg = p2p_->inference_rx.try_recv()) records.push_back(std::move(*msg));
  while (auto t = p2p_->tombstone_rx.try_recv()) tombstones.push_back(std::move(*t));
  if (records.empty() && tombstones.empty()) return;
  // The screens, the inserts (which may wait long for the write lock) and the quota run
  // on the store worker; the list takes in what was stored at a later tick.
  run_on_store([store = store(), records = std::move(records), tombstones = std::move(tombstones), now_unix,
                reserved_gb = settings_.reserved_gb, locality_order = settings_.sharding_mode == 0] {
    std::vector<store::InferenceRecord> stored;
    // The duplicate test (by the expected hash) keeps a held answer from coming twice.
    for (const auto& msg : records)
      if (auto row = pipeline::ingest_peer_inference(*store, msg, now_unix); row && *row) stored.push_back(std::move(**row));
    if (!stored.empty()) (void)store->enforce_quota(reserved_gb, locality_order);
    bool applied = false;
    for (const auto& t : tombstones)
      if (auto done = pipeline::ingest_peer_tombstone(*store, t, now_unix); done && *done) applied = true;
    return std::function<void(App&)>([stored = std::move(stored), applied](App& app) {
      for (const auto& row : stored) app.memory_.push(row);
      if (applied) app.reload_memory_list();
    });
  });
}

void App::tick() {
  poll_store_work();
  poll_model_list();
  poll_copy_job();
  poll_safety_jobs();
  if (poll_road()) return;
  const std::int64_t now_unix = util::system_clock().now_unix();
  if (p2p_) drain_peer_records(now_unix);
}

}  // namespace kelvo::tui
