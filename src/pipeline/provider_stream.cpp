#include "pipeline/provider_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "pipeline/dlp.h"
#include "store/fingerprint.h"
#include "store/providers.h"
#include "util/env.h"
#include "util/http.h"
#include "util/json.h"
#include "util/text.h"
#include "util/thread.h"

namespace kelvo::pipeline {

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

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view KEY_MISSING_TEXT =
    "API key is not configured. Please set your API key in SETTINGS > Cloud AI provider.";
constexpr std::string_view EMPTY_ANSWER_TEXT = "AI provider returned an empty answer.";
constexpr std::string_view USER_AGENT = "kelvo";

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
  if (!origin) return {std::string(url), false};
  const auto scheme_end = url.find("://");
  const std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  return {*origin + std::string(slash == std::string_view::npos ? std::string_view() : rest.substr(slash)), true};
}

std::string millis_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// Receives body bytes with the reply's status; false stops reading.
using BodySink = std::function<bool(long status, std::string_view data)>;

struct TransferResult {
  CURLcode code = CURLE_OK;
  long status = 0;  // 0: no reply came
  std::string error;
};

TransferResult run_transfer(const ProviderRequest& request, const BodySink& sink) {
  const ResolvedUrl target = resolve_url(request.url);
  util::HttpRequest http;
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
  const util::HttpResult r = util::http_transfer(http, sink);
  TransferResult result;
  result.code = static_cast<CURLcode>(r.curl_code);
  result.status = r.status;
  result.error = r.idle_expired ? "no data from the provider for " + millis_text(request.idle_read_timeout) : r.error;
  return result;
}

// Collects at most cap bytes of an error body, plus room to end on a character boundary.
bool collect_error_body(std::string& body, std::string_view data) {
  const std::size_t limit = PROVIDER_ERROR_BODY_CAP + 3;
  body.append(data.substr(0, limit - std::min(limit, body.size())));
  return body.size() < limit;
}

// Splits a body into lines, each up to and including its line feed.
class LineSplitter {
 public:
  enum class Fed { More, Stopped, TooLong };

  // on_line returns false to stop.
  template <class F>
  Fed feed(std::string_view data, F&& on_line) {
    while (!data.empty()) {
      const auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (pending_.size() + data.size() > SSE_MAX_LINE_BYTES) return Fed::TooLong;
        pending_.append(data);
        return Fed::More;
      }
      if (pending_.size() + nl + 1 > SSE_MAX_LINE_BYTES) return Fed::TooLong;
      bool go_on;
      if (pending_.empty()) {
        go_on = on_line(data.substr(0, nl + 1));
      } else {
        pending_.append(data.substr(0, nl + 1));
        go_on = on_line(std::string_view(pending_));
        pending_.clear();
      }
      data.remove_prefix(nl + 1);
      if (!go_on) return Fed::Stopped;
    }
    return Fed::More;
  }

  // The last bytes before the end of the body form a line too.
  template <class F>
  void finish(F&& on_line) {
    if (pending_.empty()) return;
    std::string last = std::move(pending_);
    pending_.clear();
    on_line(std::string_view(last));
  }

 private:
  std::string pending_;
};

std::string provider_error_text(const Json& error) {
  std::string text;
  if (error.is_object()) {
    const auto m = error.find("message");
    const auto t = error.find("type");
    if (m != error.end() && m->is_string()) text = m->get<std::string>();
    if (t != error.end() && t->is_string()) text += text.empty() ? t->get<std::string>() : " (" + t->get<std::string>() + ")";
  } else if (error.is_string()) {
    text = error.get<std::string>();
  }
  if (text.empty()) text = error.dump(-1, ' ', false, Json::error_handler_t::replace);
  return "Provider reported an error: " + shown_provider_text(text);
}

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, const char* name) {
  const Json* v = member(object, name);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The answer state of one stream and the reading of its lines.
class StreamReader {
 public:
  StreamReader(const util::Sender<StreamEvent>& tx, bool anthropic) : tx_(tx), anthropic_(anthropic) {}

  bool on_body(long status, std::string_view data) {
    if (status >= 300) return collect_error_body(error_body_, data);
    switch (splitter_.feed(data, [this](std::string_view line) { return on_line(line); })) {
      case LineSplitter::Fed::More: return true;
      case LineSplitter::Fed::Stopped: return false;
      case LineSplitter::Fed::TooLong:
        read_error_ = "SSE line exceeded the " + std::to_string(SSE_MAX_LINE_BYTES) + "-byte safety ceiling";
        return false;
    }
    return false;
  }

  // After the transfer: whether reading ended by our own choice or an error.
  void on_transfer_end(const TransferResult& t) {
    if (ended_ || read_error_) return;
    if (t.code == CURLE_OK) splitter_.finish([this](std::string_view line) { return on_line(line); });
    else read_error_ = t.error;
  }

  const std::string& error_body() const { return error_body_; }

  StreamEvent final_event() const {
    if (provider_error_) return StreamEvent::error(*provider_error_);
    std::string text;
    if (!util::trim_white_space(answer_).empty()) text = answer_;
    else if (!util::trim_white_space(reasoning_).empty()) text = reasoning_;
    if (text.empty()) {
      if (read_error_) return StreamEvent::error("Connection interrupted: " + *read_error_);
      return StreamEvent::error(std::string(EMPTY_ANSWER_TEXT));
    }
    std::string reason;
    if (read_error_) reason = "Connection lost (" + *read_error_ + ")";
    else if (capped_) reason = "Output limit reached";
    else if (finish_reason_ == "length" || finish_reason_ == "max_tokens") reason = "Model token limit reached";
    if (reason.empty()) return StreamEvent::done(std::move(text), false);
    text += INCOMPLETE_MARKER_OPEN;
    text += reason;
    text += "]";
    return StreamEvent::done(std::move(text), true);
  }

 private:
  // False ends reading.
  bool on_line(std::string_view raw) {
    const std::string decoded = util::lossy_utf8(raw);
    const std::string_view line = util::trim_white_space(decoded);
    if (line.empty() || line.front() == ':' || !line.starts_with("data:")) return true;
    const std::string_view payload = util::trim_white_space(line.substr(5));
    if (payload == "[DONE]") return stop();
    const Json event = Json::parse(payload, nullptr, false);
    if (!event.is_discarded()) {
      if (anthropic_ ? !on_anthropic(event) : !on_openai(event)) return stop();
    }
    // Once the cap is reached nothing further is read.
    return capped_ ? stop() : true;
  }

  bool stop() {
    ended_ = true;
    return false;
  }

  bool on_anthropic(const Json& event) {
    const std::string* type = text_member(event, "type");
    if (!type) return true;
    if (*type == "message_stop") return false;
    if (*type == "error") {
      // A cut answer must never pass for a complete one.
      const Json* e = member(event, "error");
      provider_error_ = provider_error_text(e ? *e : event);
      return false;
    }
    const Json* delta = member(event, "delta");
    if (!delta) return true;
    if (*type == "message_delta") {
      if (const std::string* r = text_member(*delta, "stop_reason")) finish_reason_ = *r;
    } else if (*type == "content_block_delta") {
      if (const std::string* t = text_member(*delta, "text")) add_answer(*t);
    }
    return true;
  }

  bool on_openai(const Json& event) {
    if (const Json* e = member(event, "error"); e && !e->is_null()) {
      provider_error_ = provider_error_text(*e);
      return false;
    }
    const Json* choices = member(event, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return true;
    const Json& first = choices->front();
    if (const std::string* r = text_member(first, "finish_reason")) finish_reason_ = *r;
    const Json* delta = member(first, "delta");
    if (!delta) return true;
    if (const std::string* content = text_member(*delta, "content")) {
      add_answer(*content);
      return true;
    }
    const Json* reasoning = member(*delta, "reasoning_content");
    if (!reasoning) reasoning = member(*delta, "reasoning");
    if (reasoning && reasoning->is_string() && !reasoning->get_ref<const std::string&>().empty())
      append_capped(reasoning_, reasoning->get_ref<const std::string&>(), appended_, capped_);
    return true;
  }

  void add_answer(const std::string& text) {
    if (text.empty()) return;
    if (append_capped(answer_, text, appended_, capped_)) tx_.send(StreamEvent::chunk(text));
  }

  const util::Sender<StreamEvent>& tx_;
  bool anthropic_;
  LineSplitter splitter_;
  std::string answer_;
  std::string reasoning_;
  std::size_t appended_ = 0;
  bool capped_ = false;
  std::optional<std::string> finish_reason_;
  bool ended_ = false;  // reading ended by the stream's own end mark, the cap or an error event
  std::optional<std::string> read_error_;
  std::optional<std::string> provider_error_;
  std::string error_body_;
};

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
  if (!value || value->empty()) return std::nullopt;
  std::string_view origin = *value;
  if (origin.ends_with('/')) origin.remove_suffix(1);
  if (util::is_loopback_http_origin(origin)) return std::string(origin);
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
  return dlp_redact(store::sanitize_terminal_text(util::utf8_prefix(raw, PROVIDER_ERROR_BODY_CAP)));
}

bool append_capped(std::string& buffer, std::string_view text, std::size_t& appended, bool& capped) {
  if (capped) return false;
  const std::size_t room = STREAM_ANSWER_CAP - std::min(STREAM_ANSWER_CAP, appended);
  if (text.size() <= room) {
    buffer.append(text);
    appended += text.size();
    return true;
  }
  buffer.append(util::utf8_prefix(text, room));
  appended = STREAM_ANSWER_CAP;
  capped = true;
  return false;
}

ProviderReply fetch_provider_reply(const ProviderRequest& request, std::size_t body_cap) {
  ProviderReply reply;
  bool overflow = false;
  const BodySink sink = [&](long status, std::string_view data) {
    if (status >= 300) return collect_error_body(reply.body, data);
    if (reply.body.size() + data.size() > body_cap) {
      overflow = true;
      return false;
    }
    reply.body.append(data);
    return true;
  };
  const TransferResult t = run_transfer(request, sink);
  reply.status = t.status;
  if (t.status == 0 || t.code == CURLE_OPERATION_TIMEDOUT) {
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
  } else if (t.code != CURLE_OK) {
    reply.outcome = ProviderReply::Outcome::ReadFailed;
    reply.error = t.error;
  }
  if (reply.outcome != ProviderReply::Outcome::Ok) reply.body.clear();
  return reply;
}

void stream_completion(const util::Sender<StreamEvent>& tx, std::string_view provider_name,
                       std::string_view base_url, std::string_view model, std::string_view api_key,
                       std::string_view question, const StreamOptions& options) {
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
  if (t.status == 0) {
    tx.send(StreamEvent::error("Connection failed: " + t.error));
    return;
  }
  if (t.status >= 300) {
    tx.send(StreamEvent::error("Provider returned HTTP " + std::to_string(t.status) + ": " +
                               shown_provider_text(reader.error_body())));
    return;
  }
  reader.on_transfer_end(t);
  tx.send(reader.final_event());
}

void stream_thread_main(util::Sender<StreamEvent> tx, std::string provider_name, std::string base_url,
                        std::string model, std::string api_key, std::string question, StreamOptions options) {
  stream_completion(tx, provider_name, base_url, model, api_key, question, options);
}

util::Receiver<StreamEvent> spawn_provider_stream(std::size_t provider_idx, std::string model, std::string api_key,
                                                  std::string question, StreamOptions options) {
  auto [tx, rx] = util::channel<StreamEvent>();
  const auto& entry = store::PROVIDERS[std::min(provider_idx, store::PROVIDERS.size() - 1)];
  try {
    util::spawn_thread("kelvo-stream",
                       [tx = std::move(tx), name = std::string(entry.name), base = std::string(entry.base_url),
                        model = std::move(model), key = std::move(api_key), question = std::move(question),
                        options]() mutable {
                         stream_thread_main(std::move(tx), std::move(name), std::move(base), std::move(model),
                                            std::move(key), std::move(question), options);
                       })
        .detach();
  } catch (const std::system_error&) {
    throw util::FatalError("failed to spawn AI stream thread");
  }
  return std::move(rx);
}

}  // namespace kelvo::pipeline
