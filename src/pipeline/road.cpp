#include "pipeline/road.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "p2p/records.h"
#include "p2p/signing.h"
#include "pipeline/content_safety.h"
#include "pipeline/dlp.h"
#include "pipeline/provider_stream.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/lookup.h"
#include "store/profile.h"
#include "store/records.h"
#include "store/tombstones.h"
#include "util/siphash.h"
#include "util/text.h"

namespace kelvo::pipeline {

namespace {

using Kind = RoadEvent::Kind;

constexpr std::chrono::milliseconds L2_BASE_DELAY{50};
constexpr std::int64_t L2_DELAY_SPREAD_MS = 251;
constexpr std::chrono::milliseconds L2_WINDOW{2500};
constexpr std::chrono::milliseconds L2_POLL_PAUSE{15};
constexpr std::chrono::seconds L3_EVENT_WAIT{300};
// The provider's stream is read in slices this long, so a cancelled road stops soon.
constexpr std::chrono::milliseconds L3_RECV_SLICE{50};
using store::MIN_CONTENT_BYTES;
using store::MIN_QUESTION_BYTES;
constexpr std::string_view WARNING_SIGN = "\u26A0\uFE0F";

std::size_t trimmed_size(std::string_view s) { return util::trim_white_space(s).size(); }

// 16 hex digits over the fingerprint and the time, keyed with random keys drawn once
// per thread; the first key grows by one for every id made on the thread.
std::string make_request_id(std::uint64_t simhash, std::int64_t unix_ms) {
  thread_local std::uint64_t k0 = 0, k1 = 0;
  thread_local bool keyed = false;
  if (!keyed) {
    std::random_device rd;
    k0 = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    k1 = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    keyed = true;
  }
  util::SipHash13 h(k0++, k1);
  h.write_u64(simhash);
  h.write_u64(static_cast<std::uint64_t>(unix_ms));
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h.finish()));
  return buf;
}

QueryAnswer from_cached(const store::InferenceRecord& row) {
  return QueryAnswer{store::sanitize_terminal_text(row.question), row.content,
                     row.is_swarm ? "L2 (swarm cached)" : "L1 (local SQLite)", static_cast<double>(row.similarity),
                     row.is_swarm};
}

// A peer's answer passes every check of the road, on the texts as they will be stored.
bool acceptable_response(const store::Store& store, const p2p::SwarmQueryResponse& r, std::uint64_t simhash) {
  if (trimmed_size(r.content) < MIN_CONTENT_BYTES || trimmed_size(r.question) < MIN_QUESTION_BYTES) return false;
  if (r.simhash != simhash) return false;
  if (!p2p::validate_query_response(r)) return false;
  const std::string content = store::sanitize_terminal_text(r.content);
  const std::string question = store::sanitize_terminal_text(r.question);
  if (check_content_safety(content)) return false;
  if (dlp_detect(content).detected || dlp_detect(question).detected) return false;
  return !store::is_tombstoned(store, r.content_hash);
}

std::string incomplete_marker(std::string_view reason) {
  return "\n\n[" + std::string(WARNING_SIGN) + " RESPONSE INCOMPLETE: " + std::string(reason) + "]";
}

std::unexpected<std::string> failed(RoadSink& sink, RoadFailure failure, std::string text, std::string detail = {},
                        std::string provider = {}, std::string question = {}) {
  RoadEvent ev;
  ev.kind = Kind::Error;
  ev.question = std::move(question);
  ev.failure = failure;
  ev.text = text;
  ev.detail = std::move(detail);
  ev.provider = std::move(provider);
  sink.on_event(std::move(ev));
  return util::fail(std::move(text));
}

// What the road needs of a handle: its senders, its response router and its status.
p2p::P2pHandle sending_side(const p2p::P2pHandle& h) {
  p2p::P2pHandle s;
  s.inference_tx = h.inference_tx;
  s.tombstone_tx = h.tombstone_tx;
  s.query_tx = h.query_tx;
  s.response_tx = h.response_tx;
  s.responses = h.responses;
  s.status = h.status;
  return s;
}

}  // namespace

QuestionRoad::QuestionRoad(RoadOptions options, const p2p::P2pHandle* handle) : options_(std::move(options)) {
  if (handle) handle_ = sending_side(*handle);
  if (!options_.clock) options_.clock = std::shared_ptr<const util::SteadyClock>(&util::steady_clock(), [](auto*) {});
}

void QuestionRoad::pause(std::chrono::nanoseconds d) const {
  const auto& clock = *options_.clock;
  const auto until = clock.now() + d;
  for (auto now = clock.now(); now < until && !cancelled(); now = clock.now()) clock.sleep_for(until - now);
}

std::optional<util::Result<QueryAnswer>> QuestionRoad::screen(std::string_view raw_question, RoadSink& sink) {
  question_ = std::string(util::trim_white_space(raw_question));
  if (question_.empty()) return failed(sink, RoadFailure::Empty, "Query cannot be empty.");
  if (question_.size() > MAX_QUESTION_BYTES)
    return failed(sink, RoadFailure::TooLong,
                  "Query too long: " + std::to_string(question_.size()) + " bytes (atomic queries are capped at " +
                      std::to_string(MAX_QUESTION_BYTES) + ").");
  // Screen what would be stored: the sanitiser could otherwise rejoin a split secret.
  if (const auto verdict = dlp_detect(store::sanitize_terminal_text(question_)); verdict.detected)
    return failed(sink, RoadFailure::Sensitive,
                  "DLP Blocked: Sensitive data detected (" + verdict.detector.value_or("") + "). Query not sent.",
                  verdict.detector.value_or(""));
  return std::nullopt;
}

std::optional<util::Result<QueryAnswer>> QuestionRoad::start(std::string_view raw_question, RoadSink& sink) {
  if (auto refused = screen(raw_question, sink)) return refused;
  if (!options_.store) return failed(sink, RoadFailure::Fault, "no store to answer from");
  // One connection for every store step up to L1.
  std::optional<store::Store::Session> own_session;
  if (!options_.session) own_session.emplace(options_.store->session());
  const store::Store::Session& session = options_.session ? *options_.session : *own_session;
  if (!options_.settings) options_.settings = store::load_model_settings(session);
  const auto& settings = *options_.settings;
  // A front end that gave up while the store was busy gets nothing written for it.
  if (cancelled()) return util::fail("cancelled");
  simhash_ = store::simhash64(question_);
  threshold_idx_ = std::min<std::size_t>(settings.threshold_idx, store::HIT_RATE_THRESHOLDS.size() - 1);
  threshold_ = store::HIT_RATE_THRESHOLDS[threshold_idx_];
  store::record_query_profile(session, simhash_);
  sink.on_event(RoadEvent{.kind = Kind::Screened, .question = question_});
  if (cancelled()) return util::fail("cancelled");

  // L1
  std::optional<std::int64_t> cutoff;
  const std::size_t fresh_idx = std::min<std::size_t>(settings.freshness_idx, store::FRESHNESS_WINDOWS.size() - 1);
  if (const auto window = store::FRESHNESS_WINDOWS[fresh_idx].seconds)
    cutoff = util::system_clock().now_unix() - *window;
  if (auto row = store::find_cached_answer(session, question_, cutoff, threshold_)) {
    auto answer = from_cached(*row);
    sink.on_event(RoadEvent{.kind = Kind::CacheHit, .record = std::move(*row)});
    return answer;
  }

  // The peer count decides whether L2 runs; a poisoned status counts as none.
  if (handle_ && handle_->status)
    if (const auto status = handle_->status->read()) peers_ = status->peers;
  if (peers_ > 0) {
    plan_swarm_query();
    sink.on_event(RoadEvent{.kind = Kind::SwarmWaitStarted, .question = question_, .peers = peers_});
  }
  return std::nullopt;
}

void QuestionRoad::plan_swarm_query() {
  const std::int64_t now_ns = util::system_clock().now_unix_nanos();
  request_id_ = make_request_id(simhash_, now_ns / 1'000'000);
  // Registered before the query leaves, so no answer can slip past.
  responses_ = handle_->expect_responses(request_id_);
  // Nodes that heard the same question at once do not all ask at the same instant; the
  // delay counts from the question, however late the road's worker starts.
  const std::int64_t sub_second_ns = now_ns >= 0 ? now_ns % 1'000'000'000 : 0;
  send_at_ = options_.clock->now() + L2_BASE_DELAY +
             std::chrono::milliseconds(now_ns >= 0 ? (sub_second_ns % L2_DELAY_SPREAD_MS) : 0);
}

std::optional<QueryAnswer> QuestionRoad::ask_swarm(RoadSink& sink) {
  p2p::P2pHandle& handle = *handle_;
  const auto& clock = *options_.clock;
  if (!responses_) return std::nullopt;
  auto& responses = responses_;
  const std::string& request_id = request_id_;
  pause(send_at_ - clock.now());
  if (cancelled()) return std::nullopt;

  p2p::SwarmQueryRequest request;
  request.request_id = request_id;
  request.asker_peer_id = p2p::local_peer_id(handle);
  request.question = question_;
  request.simhash = simhash_;
  request.min_similarity = threshold_;
  const auto asked = clock.now();
  handle.send_query(std::move(request));
  sink.on_event(RoadEvent{.kind = Kind::SwarmSent});

  // The window counts from when the query leaves the node, which paces what it sends.
  while (!cancelled() && responses->window_open(asked, L2_WINDOW, clock.now())) {
    auto r = responses->try_recv();
    if (!r) {
      // An arrival ends the pause at once; the pause bounds how late a cancel is seen,
      // and never runs past the window's end, so a closing window is seen at once.
      const auto left = asked + L2_WINDOW - clock.now();
      clock.sleep_until_rung(left > std::chrono::nanoseconds::zero()
                                 ? std::min<std::chrono::nanoseconds>(L2_POLL_PAUSE, left)
                                 : std::chrono::nanoseconds(L2_POLL_PAUSE),
                             responses->arrivals());
      continue;
    }
    if (r->request_id != request_id || !acceptable_response(*options_.store, *r, simhash_)) continue;
    // Stored as a swarm record; a refusal (already held, banned, tombstoned) keeps the answer.
    auto stored = store::insert_inference(*options_.store, r->question, r->content, simhash_, r->provider, r->model, r->content_hash,
                                          true, false, "");
    QueryAnswer answer{store::sanitize_terminal_text(r->question), store::sanitize_terminal_text(r->content),
                       "L2 (swarm P2P)", static_cast<double>(threshold_), true};
    RoadEvent ev{.kind = Kind::SwarmAnswer, .text = answer.content, .question = answer.question,
                 .provider = r->provider, .model = r->model};
    if (stored) ev.record = std::move(*stored);
    sink.on_event(std::move(ev));
    return answer;
  }
  return std::nullopt;
}

util::Result<QueryAnswer> QuestionRoad::ask_provider(RoadSink& sink) {
  const auto& settings = *options_.settings;
  const std::size_t provider_idx = std::min<std::size_t>(settings.provider_idx, store::PROVIDERS.size() - 1);
  const auto& provider = store::PROVIDERS[provider_idx];
  const std::string model = settings.model.empty() ? std::string(store::FALLBACK_MODEL) : settings.model;
  const std::string key(util::trim_white_space(settings.api_key));
  if (key.empty())
    return failed(sink, RoadFailure::NoKey,
                  "API Key Required: No cached answer reached threshold (" +
                      std::string(store::HIT_RATE_LABELS[threshold_idx_]) +
                      ") in P2P swarm, and no API key is configured for " + std::string(provider.name) +
                      ".\nConfigure via `kelvo` settings or export " + store::api_key_var_name(provider.name) +
                      "=\"...\"",
                  std::string(store::HIT_RATE_LABELS[threshold_idx_]), std::string(provider.name), question_);

  auto events = spawn_provider_stream(provider_idx, model, key, question_);
  sink.on_event(RoadEvent{.kind = Kind::ProviderStarted, .question = question_, .provider = std::string(provider.name),
                          .model = model});
  const auto& clock = *options_.clock;
  std::string buffer;
  bool incomplete = false;
  auto deadline = clock.now() + L3_EVENT_WAIT;
  for (;;) {
    if (cancelled()) return util::fail("cancelled");
    StreamEvent ev;
    const auto got = events.recv_timeout(ev, L3_RECV_SLICE);
    if (got == util::RecvStatus::Timeout && clock.now() < deadline) continue;
    if (got != util::RecvStatus::Value) {
      if (buffer.empty())
        return failed(sink, RoadFailure::Timeout,
                      "AI Provider Error: Request timed out after " + std::to_string(L3_EVENT_WAIT.count()) + " seconds.",
                      "Request timed out after " + std::to_string(L3_EVENT_WAIT.count()) + " seconds.");
      buffer += incomplete_marker("Timeout");
      sink.on_event(RoadEvent{.kind = Kind::Chunk, .text = incomplete_marker("Timeout")});
      incomplete = true;
      break;
    }
    deadline = clock.now() + L3_EVENT_WAIT;
    if (ev.kind == StreamEvent::Kind::Chunk) {
      buffer += ev.text;
      sink.on_event(RoadEvent{.kind = Kind::Chunk, .text = std::move(ev.text)});
      continue;
    }
    if (ev.kind == StreamEvent::Kind::Done) {
      // What the chunks did not show (a marker, an answer of reasoning text only) follows them.
      if (ev.text.starts_with(buffer) && ev.text.size() > buffer.size())
        sink.on_event(RoadEvent{.kind = Kind::Chunk, .text = ev.text.substr(buffer.size())});
      buffer = std::move(ev.text);
      incomplete = ev.truncated;
      break;
    }
    if (buffer.empty()) return failed(sink, RoadFailure::Provider, "AI Provider Error: " + ev.text, ev.text);
    buffer += incomplete_marker(ev.text);
    sink.on_event(RoadEvent{.kind = Kind::Chunk, .text = incomplete_marker(ev.text)});
    incomplete = true;
    break;
  }
  if (cancelled()) return util::fail("cancelled");

  // Sanitised first: stripping an escape could otherwise rejoin a secret after redaction.
  const std::string content = dlp_redact(store::sanitize_terminal_text(buffer));
  if (trimmed_size(content) < MIN_CONTENT_BYTES)
    return failed(sink, RoadFailure::Insufficient, "AI Provider Error: Model returned an empty or insufficient response.");
  const std::int64_t timestamp = util::system_clock().now_unix();
  auto stored = options_.store->store_inference(question_, content, simhash_, provider.name, model, std::nullopt, false,
                                                incomplete, "");
  if (!stored && stored.error().kind == store::StoreErrorKind::Refused)
    return failed(sink, RoadFailure::Refused, "Security Gate Error: Response rejected by database security gate.");
  // A write that failed does not cost the user the answer the provider was paid for;
  // the answer carries the store's diagnostic to whichever front end shows it.
  std::string store_error;
  if (stored) {
    (void)options_.store->enforce_quota(settings.reserved_gb, settings.sharding_mode == 0);
    sink.on_event(RoadEvent{.kind = Kind::Stored, .record = std::move(*stored)});
  } else {
    store_error = stored.error().message;
  }

  // An answer this node could not keep is not offered to others: it could not serve
  // or retract it.
  if (handle_ && stored && !incomplete && trimmed_size(content) >= MIN_CONTENT_BYTES && question_.size() >= MIN_QUESTION_BYTES &&
      content.size() <= p2p::MAX_CONTENT_BYTES) {
    const std::string clean_question = store::sanitize_terminal_text(question_);
    p2p::SwarmInferenceMessage msg;
    msg.question = clean_question;
    msg.content = content;
    msg.timestamp = timestamp;
    msg.simhash = simhash_;
    msg.provider = std::string(provider.name);
    msg.model = model;
    msg.content_hash = store::compute_content_hash(clean_question, content, provider.name, model);
    msg.hop_ttl = options_.hop_ttl;
    msg.is_truncated = false;
    // A flagged answer stays local; a front end with a classifier may still send it.
    if (check_content_safety(content)) {
      sink.on_event(RoadEvent{.kind = Kind::Flagged, .message = std::move(msg)});
    } else {
      handle_->publish_inference(msg);
      sink.on_event(RoadEvent{.kind = Kind::Published, .message = std::move(msg)});
    }
  }
  return QueryAnswer{question_, content, "L3 (" + std::string(provider.name) + "/" + model + ")", 100.0, false,
                     std::move(store_error)};
}

util::Result<QueryAnswer> QuestionRoad::finish(RoadSink& sink) {
  if (handle_ && peers_ > 0) {
    if (auto answer = ask_swarm(sink)) return *answer;
  }
  if (cancelled()) return util::fail("cancelled");
  return ask_provider(sink);
}

util::Result<QueryAnswer> run_road(std::string_view question, RoadOptions options, const p2p::P2pHandle* handle,
                                   RoadSink& sink) {
  // A store that fails under the road (it cannot be opened midway) ends this question
  // with the store's message, not the front end's thread.
  try {
    QuestionRoad road(std::move(options), handle);
    if (auto ended = road.start(question, sink)) return std::move(*ended);
    return road.finish(sink);
  } catch (const util::FatalError& e) {
    return util::fail(e.what());
  }
}

}  // namespace kelvo::pipeline
