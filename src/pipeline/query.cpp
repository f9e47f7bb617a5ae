#include "pipeline/query.h"

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "p2p/handle.h"
#include "p2p/records.h"
#include "p2p/signing.h"
#include "pipeline/content_safety.h"
#include "pipeline/dlp.h"
#include "pipeline/provider_stream.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/lookup.h"
#include "store/profile.h"
#include "store/providers.h"
#include "store/records.h"
#include "store/tombstones.h"
#include "util/clock.h"
#include "util/siphash.h"
#include "util/text.h"

namespace kelvo::pipeline {

namespace {

constexpr std::chrono::milliseconds L2_BASE_DELAY{50};
constexpr std::int64_t L2_DELAY_SPREAD_MS = 251;
constexpr std::chrono::milliseconds L2_WINDOW{2500};
constexpr std::chrono::milliseconds L2_POLL_PAUSE{15};
constexpr std::chrono::seconds L3_EVENT_WAIT{300};
constexpr std::uint8_t PUBLISHED_HOP_TTL = 8;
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
bool acceptable_response(const p2p::SwarmQueryResponse& r, std::uint64_t simhash) {
  if (trimmed_size(r.content) < MIN_CONTENT_BYTES || trimmed_size(r.question) < MIN_QUESTION_BYTES) return false;
  if (r.simhash != simhash) return false;
  if (!p2p::validate_query_response(r)) return false;
  const std::string content = store::sanitize_terminal_text(r.content);
  const std::string question = store::sanitize_terminal_text(r.question);
  if (check_content_safety(content)) return false;
  if (dlp_detect(content).detected || dlp_detect(question).detected) return false;
  return !store::is_tombstoned(r.content_hash);
}

std::optional<QueryAnswer> ask_swarm(p2p::P2pHandle& handle, std::string_view question, std::uint64_t simhash,
                                     float threshold) {
  const auto status = handle.status ? handle.status->read() : std::nullopt;
  if (!status || status->peers == 0) return std::nullopt;
  const std::int64_t now_ns = util::system_clock().now_unix_nanos();
  const std::string request_id = make_request_id(simhash, now_ns / 1'000'000);
  // Registered before the query leaves, so no answer can slip past.
  auto responses = handle.expect_responses(request_id);
  if (!responses) return std::nullopt;
  const std::int64_t sub_second_ns = now_ns >= 0 ? now_ns % 1'000'000'000 : 0;
  std::this_thread::sleep_for(L2_BASE_DELAY + std::chrono::milliseconds(now_ns >= 0 ? (sub_second_ns % L2_DELAY_SPREAD_MS) : 0));

  p2p::SwarmQueryRequest request;
  request.request_id = request_id;
  request.asker_peer_id = p2p::local_peer_id(handle);
  request.question = std::string(question);
  request.simhash = simhash;
  request.min_similarity = threshold;
  const auto asked = std::chrono::steady_clock::now();
  handle.send_query(std::move(request));

  // The window counts from when the query leaves the node, which paces what it sends.
  while (responses->window_open(asked, L2_WINDOW)) {
    auto r = responses->try_recv();
    if (!r) {
      std::this_thread::sleep_for(L2_POLL_PAUSE);
      continue;
    }
    if (r->request_id != request_id || !acceptable_response(*r, simhash)) continue;
    // Stored as a swarm record; a refusal (already held, banned, tombstoned) keeps the answer.
    store::insert_inference(r->question, r->content, simhash, r->provider, r->model, r->content_hash, true, false, "");
    return QueryAnswer{store::sanitize_terminal_text(r->question), store::sanitize_terminal_text(r->content),
                       "L2 (swarm P2P)", static_cast<double>(threshold), true};
  }
  return std::nullopt;
}

std::string incomplete_marker(std::string_view reason) {
  return "\n\n[" + std::string(WARNING_SIGN) + " RESPONSE INCOMPLETE: " + std::string(reason) + "]";
}

}  // namespace

util::Result<QueryAnswer> run_query(std::string_view raw_question, p2p::P2pHandle* handle) {
  const std::string question(util::trim_white_space(raw_question));
  if (question.empty()) return util::fail("Query cannot be empty.");
  if (question.size() > MAX_QUESTION_BYTES)
    return util::fail("Query too long: " + std::to_string(question.size()) + " bytes (atomic queries are capped at " +
                      std::to_string(MAX_QUESTION_BYTES) + ").");
  // Screen what would be stored: the sanitiser could otherwise rejoin a split secret.
  if (const auto verdict = dlp_detect(store::sanitize_terminal_text(question)); verdict.detected)
    return util::fail("DLP Blocked: Sensitive data detected (" + verdict.detector.value_or("") + "). Query not sent.");

  const store::StoreSession session;  // one connection for every store step of the question
  const std::uint64_t simhash = store::simhash64(question);
  const store::ModelSettings settings = store::load_model_settings();
  const std::size_t threshold_idx = std::min<std::size_t>(settings.threshold_idx, store::HIT_RATE_THRESHOLDS.size() - 1);
  const float threshold = store::HIT_RATE_THRESHOLDS[threshold_idx];
  store::record_query_profile(simhash);

  // L1
  std::optional<std::int64_t> cutoff;
  const std::size_t fresh_idx = std::min<std::size_t>(settings.freshness_idx, store::FRESHNESS_WINDOWS.size() - 1);
  if (const auto window = store::FRESHNESS_WINDOWS[fresh_idx].seconds)
    cutoff = util::system_clock().now_unix() - *window;
  if (auto row = store::find_cached_answer(question, cutoff, threshold)) return from_cached(*row);

  // L2
  if (handle) {
    if (auto answer = ask_swarm(*handle, question, simhash, threshold)) return *answer;
  }

  // L3
  const std::size_t provider_idx = std::min<std::size_t>(settings.provider_idx, store::PROVIDERS.size() - 1);
  const auto& provider = store::PROVIDERS[provider_idx];
  const std::string model = settings.model.empty() ? std::string(store::FALLBACK_MODEL) : settings.model;
  const std::string key(util::trim_white_space(settings.api_key));
  if (key.empty())
    return util::fail("API Key Required: No cached answer reached threshold (" +
                      std::string(store::HIT_RATE_LABELS[threshold_idx]) + ") in P2P swarm, and no API key is configured for " +
                      std::string(provider.name) + ".\nConfigure via `kelvo` settings or export " +
                      store::api_key_var_name(provider.name) + "=\"...\"");

  auto events = spawn_provider_stream(provider_idx, model, key, question);
  std::string buffer;
  bool incomplete = false;
  for (;;) {
    StreamEvent ev;
    const auto got = events.recv_timeout(ev, L3_EVENT_WAIT);
    if (got != util::RecvStatus::Value) {
      if (buffer.empty())
        return util::fail("AI Provider Error: Request timed out after " + std::to_string(L3_EVENT_WAIT.count()) +
                          " seconds.");
      buffer += incomplete_marker("Timeout");
      incomplete = true;
      break;
    }
    if (ev.kind == StreamEvent::Kind::Chunk) {
      buffer += ev.text;
      continue;
    }
    if (ev.kind == StreamEvent::Kind::Done) {
      buffer = std::move(ev.text);
      incomplete = ev.truncated;
      break;
    }
    if (buffer.empty()) return util::fail("AI Provider Error: " + ev.text);
    buffer += incomplete_marker(ev.text);
    incomplete = true;
    break;
  }

  // Sanitised first: stripping an escape could otherwise rejoin a secret after redaction.
  const std::string content = dlp_redact(store::sanitize_terminal_text(buffer));
  if (trimmed_size(content) < MIN_CONTENT_BYTES)
    return util::fail("AI Provider Error: Model returned an empty or insufficient response.");
  const std::int64_t timestamp = util::system_clock().now_unix();
  const auto stored =
      store::store_inference(question, content, simhash, provider.name, model, std::nullopt, false, incomplete, "");
  if (!stored && stored.error().refused)
    return util::fail("Security Gate Error: Response rejected by database security gate.");
  // A write that failed (its diagnostic is on standard error) does not cost the user
  // the answer the provider was paid for.
  if (stored) store::enforce_storage_quota(settings.reserved_gb, settings.sharding_mode == 0);

  if (handle && !incomplete && trimmed_size(content) >= MIN_CONTENT_BYTES && question.size() >= MIN_QUESTION_BYTES &&
      content.size() <= p2p::MAX_CONTENT_BYTES && !check_content_safety(content)) {
    const std::string clean_question = store::sanitize_terminal_text(question);
    p2p::SwarmInferenceMessage msg;
    msg.question = clean_question;
    msg.content = content;
    msg.timestamp = timestamp;
    msg.simhash = simhash;
    msg.provider = std::string(provider.name);
    msg.model = model;
    msg.content_hash = store::compute_content_hash(clean_question, content, provider.name, model);
    msg.hop_ttl = PUBLISHED_HOP_TTL;
    msg.is_truncated = false;
    handle->publish_inference(std::move(msg));
  }
  return QueryAnswer{question, content, "L3 (" + std::string(provider.name) + "/" + model + ")", 100.0, false};
}

}  // namespace kelvo::pipeline
