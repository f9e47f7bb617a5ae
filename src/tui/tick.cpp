// App::tick: the one place the terminal UI takes in its background work, never waiting.
#include <algorithm>

#include "p2p/signing.h"
#include "pipeline/content_safety.h"
#include "pipeline/dlp.h"
#include "pipeline/safety_classifier.h"
#include "pipeline/swarm_ingest.h"
#include "store/fingerprint.h"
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

using Clock = std::chrono::steady_clock;

// A swarm query waits this long for an answer before the provider is asked.
constexpr std::chrono::nanoseconds SWARM_WINDOW = std::chrono::milliseconds(2500);
// Answers this UI publishes may travel this many hops.
constexpr std::uint8_t UI_HOP_TTL = 16;
constexpr std::size_t MAX_PUBLISHED_CONTENT = 131'072;
// The provider's second opinion on a flagged answer: at most this many per window.
constexpr std::size_t SAFETY_JOBS_PER_WINDOW = 30;
constexpr std::chrono::seconds SAFETY_WINDOW{3600};

std::size_t trimmed_size(std::string_view s) { return util::trim_white_space(s).size(); }

void enforce_quota(const App& app) { store::enforce_storage_quota(app.settings.reserved_gb, app.settings.sharding_mode == 0); }

// Scrolls the viewer so its last page shows.
void scroll_to_end(App& app) {
  Viewer& v = *app.viewer;
  const std::size_t lines = render_markdown(v, std::max<std::size_t>(app.body_width, 1)).size();
  const std::size_t page = viewer_visible_rows(app);
  v.scroll = lines > page ? lines - page : 0;
}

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

// A peer's answer to our query passes the road's checks, on the texts as they will be stored.
bool acceptable_response(const p2p::SwarmQueryResponse& r, const PendingSwarmQuery& q) {
  if (r.request_id != q.request_id || r.simhash != q.simhash) return false;
  if (trimmed_size(r.content) < store::MIN_CONTENT_BYTES || trimmed_size(r.question) < store::MIN_QUESTION_BYTES) return false;
  if (!p2p::validate_query_response(r)) return false;
  const std::string content = store::sanitize_terminal_text(r.content);
  const std::string question = store::sanitize_terminal_text(r.question);
  if (pipeline::dlp_detect(content).detected || pipeline::dlp_detect(question).detected) return false;
  return !pipeline::check_content_safety(content);
}

// Step 2; true when the tick ends here (the query waits for, or just had, its send).
bool poll_swarm_query(App& app) {
  if (!app.swarm_query) return false;
  PendingSwarmQuery& q = *app.swarm_query;
  const auto now = Clock::now();
  if (q.send_at) {
    if (now < *q.send_at) return true;
    if (app.p2p) {
      p2p::SwarmQueryRequest request;
      request.request_id = q.request_id;
      request.asker_peer_id = p2p::local_peer_id(*app.p2p);
      request.question = q.question;
      request.simhash = q.simhash;
      request.min_similarity = store::HIT_RATE_THRESHOLDS[std::min<std::size_t>(app.settings.threshold_idx, store::HIT_RATE_THRESHOLDS.size() - 1)];
      app.p2p->send_query(std::move(request));
    }
    q.send_at.reset();
    q.waiting_since = now;
    return true;
  }
  if (app.p2p && q.responses) {
    while (auto r = q.responses->try_recv()) {
      if (!acceptable_response(*r, q)) continue;
      auto stored = store::insert_inference(r->question, r->content, q.simhash, r->provider, r->model, r->content_hash, true,
                                            false, "");
      if (!stored) continue;
      push_memory_row(app, *stored);
      enforce_quota(app);
      app.viewer = build_swarm_answer_viewer("# " + r->question + "\n\n" + r->content, r->provider, r->model,
                                             format_date_time(app.settings.date_format, stored->time));
      app.swarm_query.reset();
      return false;
    }
  }
  // Exactly 2.5 s still waits; only what is past it falls back.
  if (now - q.waiting_since > SWARM_WINDOW) {
    const std::string question = q.question;
    const std::uint64_t simhash = q.simhash;
    app.swarm_query.reset();
    ask_cloud_provider(app, question, simhash);
  }
  return false;
}

void end_of_stream(App& app, const ActiveStream& s, const std::string& text, bool cut_short) {
  if (app.viewer) app.viewer->streaming = false;
  const std::string question = store::sanitize_terminal_text(s.question);
  const std::string provider = store::sanitize_terminal_text(s.provider);
  const std::string model = store::sanitize_terminal_text(s.model);
  const std::string redacted = pipeline::dlp_redact(store::sanitize_terminal_text(text));
  auto stored = store::insert_inference(question, redacted, s.simhash, provider, model, std::nullopt, false, cut_short, "");
  if (!stored) return;
  if (app.viewer) app.viewer->record = *stored;
  push_memory_row(app, *stored);
  enforce_quota(app);
  if (cut_short || text.size() > MAX_PUBLISHED_CONTENT || trimmed_size(redacted) < store::MIN_CONTENT_BYTES ||
      trimmed_size(question) < store::MIN_QUESTION_BYTES)
    return;
  p2p::SwarmInferenceMessage msg;
  msg.question = question;
  msg.content = redacted;
  msg.timestamp = util::system_clock().now_unix();
  msg.simhash = s.simhash;
  msg.provider = provider;
  msg.model = model;
  msg.content_hash = store::compute_content_hash(question, redacted, provider, model);
  msg.hop_ttl = UI_HOP_TTL;
  msg.is_truncated = false;
  if (!pipeline::check_content_safety(msg.content)) {
    if (app.p2p) app.p2p->publish_inference(std::move(msg));
    return;
  }
  const auto now = Clock::now();
  if (now - app.safety_window_start > SAFETY_WINDOW) {
    app.safety_window_start = now;
    app.safety_job_count = 0;
  }
  const std::string key(util::trim_white_space(app.settings.api_key));
  if (app.safety_job_count >= SAFETY_JOBS_PER_WINDOW || key.empty()) return;  // stays local
  ++app.safety_job_count;
  const auto& entry = store::PROVIDERS[app.settings.provider_idx % store::PROVIDER_COUNT];
  auto rx = pipeline::spawn_safety_classification(std::string(entry.name), std::string(entry.base_url), app.settings.model, key,
                                                  msg.content);
  app.safety_jobs.push_back(SafetyJob{std::move(rx), std::move(msg)});
}

void poll_stream(App& app) {
  if (!app.stream) return;
  // Every chunk scrolls the viewer to its last page; scrolling once after the chunks
  // waiting now gives the same position and renders the text once per tick, not once
  // per chunk.
  bool appended = false;
  auto settle = [&] {
    if (appended && app.viewer) scroll_to_end(app);
  };
  for (;;) {
    pipeline::StreamEvent ev;
    const auto got = app.stream->rx.try_recv(ev);
    if (got == util::RecvStatus::Empty) {
      settle();
      return;
    }
    if (got != util::RecvStatus::Value) {
      // The thread ended without an end: nothing more will come.
      settle();
      if (app.viewer) app.viewer->streaming = false;
      app.stream.reset();
      return;
    }
    if (ev.kind == pipeline::StreamEvent::Kind::Chunk) {
      if (app.viewer) {
        append_stream_chunk(*app.viewer, ev.text);
        appended = true;
      }
      continue;
    }
    settle();
    const ActiveStream s = std::move(*app.stream);
    app.stream.reset();
    if (ev.kind == pipeline::StreamEvent::Kind::Done) {
      end_of_stream(app, s, ev.text, ev.truncated);
    } else if (app.viewer) {
      append_stream_chunk(*app.viewer, "\n\n\u274C **Stream Error:** " + ev.text + "\n");
      app.viewer->streaming = false;
    }
    return;
  }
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
  if (poll_swarm_query(*this)) return;
  poll_stream(*this);
  const std::int64_t now_unix = util::system_clock().now_unix();
  if (p2p) drain_peer_records(*this, now_unix);
}

}  // namespace kelvo::tui
