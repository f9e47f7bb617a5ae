#pragma once
// The cloud provider client: one question per "kelvo-stream" thread, its answer
// streamed back as StreamEvent values on a channel. Two request shapes are spoken:
// Anthropic's messages API and the OpenAI-compatible chat completions API used by
// every other provider of the catalogue.
//
// Every provider request (streams, model lists, classifications) goes through the
// same guarded HTTPS path: certificate verification on, no redirects, no proxies,
// and the only way to point it elsewhere is KELVO_PROVIDER_ORIGIN for a loopback
// test server.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/channel.h"
#include "util/result.h"

namespace kelvo::pipeline {

struct StreamEvent {
  enum class Kind { Chunk, Done, Error };
  Kind kind = Kind::Error;
  // Chunk: the piece of answer text; Done: the whole answer (with its incomplete
  // marker when cut short); Error: the message.
  std::string text;
  bool truncated = false;  // Done only: an incomplete marker was appended

  static StreamEvent chunk(std::string text) { return {Kind::Chunk, std::move(text), false}; }
  static StreamEvent done(std::string text, bool truncated) { return {Kind::Done, std::move(text), truncated}; }
  static StreamEvent error(std::string text) { return {Kind::Error, std::move(text), false}; }
  bool operator==(const StreamEvent&) const = default;
};

inline constexpr std::chrono::seconds PROVIDER_CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds STREAM_IDLE_READ_TIMEOUT{300};
inline constexpr int STREAM_MAX_TOKENS = 8192;
inline constexpr std::size_t SSE_MAX_LINE_BYTES = 1'048'576;  // line feed included
inline constexpr std::size_t STREAM_ANSWER_CAP = 1'048'576;   // answer and reasoning text together
inline constexpr std::size_t STREAM_READ_BUFFER_BYTES = 8192;
inline constexpr std::size_t PROVIDER_ERROR_BODY_CAP = 4096;  // of a provider's error text shown to the user
// A reply status from this one up is the provider's refusal; below it the body is the stream.
inline constexpr long PROVIDER_ERROR_STATUS = 400;
inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
// Anthropic's messages endpoint is fixed; the catalogue's base address is not used for it.
inline constexpr std::string_view ANTHROPIC_MESSAGES_URL = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view PROVIDER_ORIGIN_VAR = "KELVO_PROVIDER_ORIGIN";

inline constexpr std::string_view INCOMPLETE_MARKER_OPEN = "\n\n[\u26A0\uFE0F RESPONSE INCOMPLETE: ";

extern const std::string_view SYSTEM_PROMPT;

struct StreamOptions {
  // Longest silence on the connection before the read is given up; tests shorten it.
  std::chrono::milliseconds idle_read_timeout = STREAM_IDLE_READ_TIMEOUT;
};

// Starts a detached "kelvo-stream" thread for one question to the catalogue provider
// at provider_idx (the caller keeps it below the catalogue size) and returns the
// receiver at once. A thread that cannot be started stops the caller with
// util::FatalError "failed to spawn AI stream thread".
util::Receiver<StreamEvent> spawn_provider_stream(std::size_t provider_idx, std::string model, std::string api_key,
                                                  std::string question, StreamOptions options = {});

// The thread body: one stream_completion, then the sender goes, closing the channel.
void stream_thread_main(util::Sender<StreamEvent> tx, std::string provider_name, std::string base_url,
                        std::string model, std::string api_key, std::string question, StreamOptions options);

// One request and its stream. Every outcome is an event: Chunks, then exactly one
// Done or Error. The stream is read to its end even when the receiver is gone.
void stream_completion(const util::Sender<StreamEvent>& tx, std::string_view provider_name,
                       std::string_view base_url, std::string_view model, std::string_view api_key,
                       std::string_view question, const StreamOptions& options = {});

// Appends text under the shared answer cap. False when the text did not go in whole
// (nothing when already capped, else the part that fits up to a character boundary,
// which sets the capped flag).
bool append_capped(std::string& buffer, std::string_view text, std::size_t& appended, bool& capped,
                   std::size_t cap = STREAM_ANSWER_CAP);

// ---- Shared by the model list and the classifier ----

// The provider's name equals "anthropic", ASCII case ignored.
bool is_anthropic(std::string_view provider_name);

// base with every trailing "/" removed, then suffix after "/v1", else "/v1" + suffix.
std::string versioned_url(std::string_view base, std::string_view suffix);

// Refuses a key that holds a control character before it can reach a header.
util::Status check_api_key_characters(std::string_view key);

// The origin a provider request is sent to instead of its own, when
// KELVO_PROVIDER_ORIGIN holds a loopback http origin; any other value is ignored
// with one line on standard error.
std::optional<std::string> provider_origin_override();

// A provider's error text made fit to show: capped at a character boundary,
// terminal escapes removed, secrets redacted.
std::string shown_provider_text(std::string_view raw);

struct ProviderRequest {
  std::string url;  // the provider's own https address
  std::vector<std::string> headers;
  std::optional<std::string> body;  // POST when present, else GET
  std::chrono::milliseconds total_timeout{0};  // zero: no limit on the whole request
  std::chrono::milliseconds idle_read_timeout{0};  // zero: none
};

// A whole-body request's outcome. `request_failed` covers no connection, time-outs
// and statuses of 300 and above (redirects are never followed); `read_failed` a
// reply whose body broke off or outgrew the cap.
struct ProviderReply {
  enum class Outcome { Ok, RequestFailed, ReadFailed };
  Outcome outcome = Outcome::Ok;
  long status = 0;
  std::string body;
  std::string error;
};

ProviderReply fetch_provider_reply(const ProviderRequest& request, std::size_t body_cap);

}  // namespace kelvo::pipeline
