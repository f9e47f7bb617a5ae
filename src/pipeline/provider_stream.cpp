/*
 * Builds requests to a cloud AI provider and delivers the result either as one whole reply or as a
 * stream of events over a channel. stream_completion checks the key, builds either an Anthropic
 * messages request or a chat-completions request carrying the system prompt, and hands body bytes
 * to a StreamReader; the reply status then decides which error or final event is sent.
 * fetch_provider_reply instead gathers a capped body for a single non-streamed call. Both go
 * through run_transfer, which swaps the provider's address for a loopback origin only when
 * provider_origin_override accepts one. spawn_provider_stream moves owned copies of its arguments
 * into a detached thread and returns the receiving end of the channel.
 */
#include "pipeline/provider_stream.h"


#include <algorithm>
#include <cstdio>
#include <system_error>

#include "pipeline/dlp.h"
#include "pipeline/sse_stream.h"
#include "store/fingerprint.h"
#include "store/providers.h"
#include "util/env.h"
#include "http/http.h"
#include "util/json.h"
#include "util/text.h"
#include "util/thread.h"

namespace kelvo::pipeline {

// Anthropic gets this as the top-level "system" field; every other provider gets it as the first
// message, with role "system".
const std::string_view SYSTEM_PROMPT =
    "You are Kelvo, the answer engine of a decentralised knowledge network. Your answers are stored in and "
    "shared through a collective knowledge base that many people consult, so you address that shared knowledge "
    "base, never an individual user.\n\n"
    "STRICT OPERATING RULES:\n"
    "1. Give a single-turn answer that is complete and concise; expect no follow-ups.\n"
    "2. Keep to a strictly objective, factual and neutral tone, with no conversational filler, greetings, "
    "apologies, pleasantries or sign-offs.\n"
    "3. Include no personal, private or user-specific data at all.\n"
    "4. Write clean, terminal-friendly text: use bold selectively for key terms, and use Markdown code blocks or "
    "bullet lists only where technical clarity needs them.\n"
    "5. Output no internal scratchpads, reasoning tokens or multi-turn traces.\n"
    "6. Give a thorough, self-contained answer: never cut or leave out any essential explanations, steps or code.";

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view KEY_MISSING_TEXT =
    "API key is not configured. Please set your API key in SETTINGS > Cloud AI provider.";
constexpr std::string_view USER_AGENT = "kelvo";

// std::ranges::equal also compares lengths, so strings of different lengths never match. Only A to
// Z are folded, so "ANTHROPIC" equals "anthropic", while other bytes, non-ASCII ones included,
// must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

struct ResolvedUrl {
  std::string url;
  bool loopback = false;
};

// Keeps the path of the provider's address and swaps scheme, host and port for the
// loopback origin when one is set.
ResolvedUrl resolve_url(std::string_view url) {
  const auto origin = provider_origin_override();
  // With no override set, the address is used unchanged and loopback stays false, so plain http
  // stays refused.
  if (!origin) return {std::string(url), false};
  const auto scheme_end = url.find("://");
  const std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  return {*origin + std::string(slash == std::string_view::npos ? std::string_view() : rest.substr(slash)), true};
}

// 2000 ms reads "2 s", 1500 ms reads "1500 ms", and 0 reads "0 s".
std::string millis_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// Receives body bytes with the reply's status; false stops reading.
using BodySink = std::function<bool(long status, std::string_view data)>;

struct TransferResult {
  bool completed = true;  // the transfer ran to its end
  bool timed_out = false;
  long status = 0;  // 0: no reply came
  std::string error;
};

TransferResult run_transfer(const ProviderRequest& request, const BodySink& sink) {
  const ResolvedUrl target = resolve_url(request.url);
  http::HttpRequest http;
  http.url = target.url;
  // Real providers are https only; plain http is allowed solely for the loopback test origin.
  http.allow_plain_http = target.loopback;
  // Proxy variables of the environment could reroute the request and its key.
  http.use_environment_proxy = false;
  http.headers = request.headers;
  http.body = request.body;
  http.user_agent = std::string(USER_AGENT);
  http.connect_timeout = PROVIDER_CONNECT_TIMEOUT;
  http.total_timeout = request.total_timeout;
  http.idle_timeout = request.idle_read_timeout;
  http.read_buffer_bytes = static_cast<long>(STREAM_READ_BUFFER_BYTES);
  const http::HttpResult r = http::http_transfer(http, sink);
  TransferResult result;
  // The transfer only counts as completed when the transfer code is zero; a sink returning false
  // also leaves this false.
  result.completed = r.curl_code == 0;
  result.timed_out = r.timed_out;
  result.status = r.status;
  // An idle expiry is reported with this reading's own idle limit instead of the library's error
  // text.
  result.error = r.idle_expired ? "no data from the provider for " + millis_text(request.idle_read_timeout) : r.error;
  return result;
}

std::string message_json(std::string_view role, std::string_view content) {
  return util::JsonObjectWriter().text("content", util::lossy_utf8(content)).text("role", role).finish();
}

}  // namespace

bool is_anthropic(std::string_view provider_name) { return ascii_iequals(provider_name, "anthropic"); }

std::string versioned_url(std::string_view base, std::string_view suffix) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  if (!base.ends_with("/v1")) url += "/v1";
  url += suffix;
  return url;
}

// The key is written into a header line, so bytes below 0x20 and DEL are refused before any
// request is built; bytes of 0x80 and above pass.
util::Status check_api_key_characters(std::string_view key) {
  for (const char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F)
      return util::fail(
          "API key contains a line break or another control character. Please enter it again in SETTINGS > "
          "Cloud AI provider.");
  }
  return {};
}

std::optional<std::string> provider_origin_override() {
  const auto value = util::env_utf8(PROVIDER_ORIGIN_VAR.data());
  // An empty value counts as unset. Only one trailing slash is removed before the loopback check.
  if (!value || value->empty()) return std::nullopt;
  std::string_view origin = *value;
  if (origin.ends_with('/')) origin.remove_suffix(1);
  if (http::is_loopback_http_origin(origin)) return std::string(origin);
  // The mutex and the last rejected value are shared by every thread, so each distinct rejected
  // value is printed once in a row, not on every request.
  static std::mutex mutex;
  static std::string last_warned;
  std::lock_guard lock(mutex);
  if (last_warned != *value) {
    last_warned = *value;
    std::fprintf(stderr,
                 "kelvo: %s ignored: only http://127.0.0.1, http://[::1] or http://localhost with an optional port "
                 "may replace a provider's address\n",
                 PROVIDER_ORIGIN_VAR.data());
  }
  return std::nullopt;
}

std::string shown_provider_text(std::string_view raw) {
  // The raw text is first cut at a UTF-8 boundary to PROVIDER_ERROR_BODY_CAP bytes, then made safe
  // for the terminal, then redacted, so secrets echoed in an error body are not shown.
  return dlp_redact(store::sanitize_terminal_text(util::utf8_prefix(raw, PROVIDER_ERROR_BODY_CAP)));
}

bool append_capped(std::string& buffer, std::string_view text, std::size_t& appended, bool& capped,
                   std::size_t cap) {
  if (capped) return false;
  // std::min keeps room at zero, instead of wrapping, when appended already exceeds cap. Example:
  // cap 10, appended 8, a 5-byte text: room is 2, at most 2 bytes go in (fewer if a character
  // would be split), appended becomes 10, capped is set, and the call returns false. Once capped,
  // every later call appends nothing.
  const std::size_t room = cap - std::min(cap, appended);
  if (text.size() <= room) {
    buffer.append(text);
    appended += text.size();
    return true;
  }
  buffer.append(util::utf8_prefix(text, room));
  appended = cap;
  capped = true;
  return false;
}

ProviderReply fetch_provider_reply(const ProviderRequest& request, std::size_t body_cap) {
  ProviderReply reply;
  bool overflow = false;
  const BodySink sink = [&](long status, std::string_view data) {
    // Error bodies go to collect_error_body in the same buffer, which is later shown in the HTTP
    // error message.
    if (status >= 300) return collect_error_body(reply.body, data);
    // Going over body_cap stops the transfer, which also leaves it not completed; overflow is
    // checked before that below, so its clearer message wins.
    if (reply.body.size() + data.size() > body_cap) {
      overflow = true;
      return false;
    }
    reply.body.append(data);
    return true;
  };
  const TransferResult t = run_transfer(request, sink);
  reply.status = t.status;
  // The order matters: no reply or a timeout comes first, then an error status with the shown
  // body, then overflow, then any other broken transfer.
  if (t.status == 0 || t.timed_out) {
    reply.outcome = ProviderReply::Outcome::RequestFailed;
    reply.error = t.error;
  } else if (t.status >= 300) {
    reply.outcome = ProviderReply::Outcome::RequestFailed;
    reply.error = "HTTP status " + std::to_string(t.status);
    const std::string shown = shown_provider_text(reply.body);
    if (!shown.empty()) reply.error += ": " + shown;
  } else if (overflow) {
    reply.outcome = ProviderReply::Outcome::ReadFailed;
    reply.error = "the reply is larger than " + std::to_string(body_cap) + " bytes";
  } else if (!t.completed) {
    reply.outcome = ProviderReply::Outcome::ReadFailed;
    reply.error = t.error;
  }
  // A failed reply never carries a partial or error body, so callers only read a body when the
  // outcome is Ok.
  if (reply.outcome != ProviderReply::Outcome::Ok) reply.body.clear();
  return reply;
}

void stream_completion(const util::Sender<StreamEvent>& tx, std::string_view provider_name,
                       std::string_view base_url, std::string_view model, std::string_view api_key,
                       std::string_view question, const StreamOptions& options) {
  // A key of only white space gets the settings hint instead of a request that would be rejected.
  if (util::trim_white_space(api_key).empty()) {
    tx.send(StreamEvent::error(std::string(KEY_MISSING_TEXT)));
    return;
  }
  if (auto ok = check_api_key_characters(api_key); !ok) {
    tx.send(StreamEvent::error(ok.error()));
    return;
  }
  const bool anthropic = is_anthropic(provider_name);
  ProviderRequest request;
  request.idle_read_timeout = options.idle_read_timeout;
  if (anthropic) {
    request.url = ANTHROPIC_MESSAGES_URL;
    // Anthropic takes the key in x-api-key together with a fixed API version header, and always
    // uses its own messages address, ignoring base_url.
    request.headers = {"x-api-key: " + std::string(api_key), "Content-Type: application/json",
                       "anthropic-version: " + std::string(ANTHROPIC_VERSION)};
    request.body = util::JsonObjectWriter()
                       .i64("max_tokens", STREAM_MAX_TOKENS)
                       .raw("messages", "[" + message_json("user", question) + "]")
                       .text("model", util::lossy_utf8(model))
                       .boolean("stream", true)
                       .text("system", SYSTEM_PROMPT)
                       .finish();
  } else {
    // Other providers are reached through base_url with a bearer token; the system prompt is sent
    // first among the messages.
    request.url = versioned_url(base_url, "/chat/completions");
    request.headers = {"Authorization: Bearer " + std::string(api_key), "Content-Type: application/json"};
    util::JsonObjectWriter body;
    // OpenRouter would otherwise interleave the model's reasoning with the answer.
    if (ascii_iequals(provider_name, "openrouter")) body.boolean("include_reasoning", false);
    request.body = body.i64("max_tokens", STREAM_MAX_TOKENS)
                       .raw("messages", "[" + message_json("system", SYSTEM_PROMPT) + "," +
                                            message_json("user", question) + "]")
                       .text("model", util::lossy_utf8(model))
                       .boolean("stream", true)
                       .finish();
  }

  StreamReader reader(tx, anthropic);
  const TransferResult t =
      run_transfer(request, [&](long status, std::string_view data) { return reader.on_body(status, data); });
  // Status 0 means no reply arrived, so the transfer error is the only thing to report.
  if (t.status == 0) {
    tx.send(StreamEvent::error("Connection failed: " + t.error));
    return;
  }
  // At or above this status the reader's collected error body is shown, capped and redacted, and
  // the reader's final event is never sent.
  if (t.status >= PROVIDER_ERROR_STATUS) {
    tx.send(StreamEvent::error("Provider returned HTTP " + std::to_string(t.status) + ": " +
                               shown_provider_text(reader.error_body())));
    return;
  }
  // Any status below the error threshold leaves it to the reader to judge whether the stream ended
  // properly.
  reader.on_transfer_end(t.completed, t.error);
  tx.send(reader.final_event());
}

void stream_thread_main(util::Sender<StreamEvent> tx, std::string provider_name, std::string base_url,
                        std::string model, std::string api_key, std::string question, StreamOptions options) {
  stream_completion(tx, provider_name, base_url, model, api_key, question, options);
}

util::Receiver<StreamEvent> spawn_provider_stream(std::size_t provider_idx, std::string model, std::string api_key,
                                                  std::string question, StreamOptions options) {
  auto [tx, rx] = util::channel<StreamEvent>();
  // An index past the table's end selects its last entry.
  const auto& entry = store::PROVIDERS[std::min(provider_idx, store::PROVIDERS.size() - 1)];
  try {
    // Every argument is moved into the lambda, so the detached thread owns all it uses after this
    // function returns. The receiver is the caller's only link to the thread's events.
    util::spawn_thread("kelvo-stream",
                       [tx = std::move(tx), name = std::string(entry.name), base = std::string(entry.base_url),
                        model = std::move(model), key = std::move(api_key), question = std::move(question),
                        options]() mutable {
                         stream_thread_main(std::move(tx), std::move(name), std::move(base), std::move(model),
                                            std::move(key), std::move(question), options);
                       })
        .detach();
  } catch (const std::system_error&) {
    // A failure to start the thread becomes a fatal error rather than a silent receiver that would
    // never get an event.
    throw util::FatalError("failed to spawn AI stream thread");
  }
  return std::move(rx);
}

}  // namespace kelvo::pipeline
