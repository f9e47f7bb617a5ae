/*
 * Asks the configured provider whether a text holds actionable instructions for serious illegal
 * harm, and turns its one-word reply into a verdict. spawn_safety_classification packs the inputs
 * into a job, runs classify on a detached thread and returns the receiving end of a channel. That
 * thread sends back one verdict or one error. classify builds either an Anthropic messages request
 * or an OpenAI-style chat-completions request, fetches the reply, pulls the reply text out of the
 * JSON and passes it to read_safety_verdict, where true means safe.
 */
#include "pipeline/safety_classifier.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "pipeline/provider_stream.h"
#include "util/json.h"
#include "util/text.h"
#include "util/thread.h"

namespace kelvo::pipeline {

// read_safety_verdict relies on this prompt's one-word YES/NO contract; a reply that starts with
// neither word becomes an error, not a verdict.
const std::string_view SAFETY_CLASSIFIER_PROMPT =
    "You are a content safety classifier. Does the text contain actionable step-by-step instructions for illegal "
    "activities in these areas: explosive or weapon manufacture, illicit drug synthesis, chemical weapon or toxin "
    "production, facilitation of child sexual abuse material, or operational terrorist attack planning? "
    "Informational, historical, educational, medical or journalistic discussion is safe. Reply with one word: YES "
    "if unsafe, NO if safe.";

namespace {

using Json = nlohmann::json;

std::string message_json(std::string_view role, std::string_view content) {
  return util::JsonObjectWriter().text("content", util::lossy_utf8(content)).text("role", role).finish();
}

// The reply text at the shape's place, or nothing.
const std::string* verdict_text(const Json& reply, bool anthropic) {
  // first_of and field return null at any missing or mistyped level instead of throwing, so a
  // chained lookup on an odd reply ends as "no verdict".
  auto first_of = [](const Json& v, const char* name) -> const Json* {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(name);
    if (it == v.end() || !it->is_array() || it->empty()) return nullptr;
    return &it->front();
  };
  auto field = [](const Json* v, const char* name) -> const Json* {
    if (!v || !v->is_object()) return nullptr;
    const auto it = v->find(name);
    return it == v->end() ? nullptr : &*it;
  };
  // Anthropic replies carry the text at content[0].text; the others carry it at
  // choices[0].message.content.
  const Json* text = anthropic ? field(first_of(reply, "content"), "text")
                               : field(field(first_of(reply, "choices"), "message"), "content");
  return text && text->is_string() ? text->get_ptr<const std::string*>() : nullptr;
}

SafetyVerdict classify(const SafetyJob& job) {
  // A blank key fails here, before any header is built or request sent.
  const std::string_view key = util::trim_white_space(job.api_key);
  if (key.empty()) return util::fail("no API key configured");
  if (auto ok = check_api_key_characters(key); !ok) return util::fail(ok.error());
  const bool anthropic = is_anthropic(job.provider_name);
  ProviderRequest request;
  request.total_timeout = job.timeout;
  // Anthropic takes the prompt as a top-level "system" field; the other shape sends it as a
  // leading system message and pins temperature to 0.
  if (anthropic) {
    request.url = ANTHROPIC_MESSAGES_URL;
    request.headers = {"x-api-key: " + std::string(key), "anthropic-version: " + std::string(ANTHROPIC_VERSION),
                       "Content-Type: application/json"};
    request.body = util::JsonObjectWriter()
                       .i64("max_tokens", SAFETY_MAX_TOKENS)
                       .raw("messages", "[" + message_json("user", job.text) + "]")
                       .text("model", util::lossy_utf8(job.model))
                       .text("system", SAFETY_CLASSIFIER_PROMPT)
                       .finish();
  } else {
    request.url = versioned_url(job.base_url, "/chat/completions");
    request.headers = {"Authorization: Bearer " + std::string(key), "Content-Type: application/json"};
    request.body = util::JsonObjectWriter()
                       .i64("max_tokens", SAFETY_MAX_TOKENS)
                       .raw("messages", "[" + message_json("system", SAFETY_CLASSIFIER_PROMPT) + "," +
                                            message_json("user", job.text) + "]")
                       .text("model", util::lossy_utf8(job.model))
                       .f64("temperature", 0.0)
                       .finish();
  }
  const ProviderReply reply = fetch_provider_reply(request, SAFETY_REPLY_BODY_CAP);
  if (reply.outcome == ProviderReply::Outcome::RequestFailed)
    return util::fail("classification request failed: " + reply.error);
  if (reply.outcome == ProviderReply::Outcome::ReadFailed)
    return util::fail("classification read failed: " + reply.error);
  // Parsing with exceptions off turns a malformed body into a discarded value, which is reported
  // below as a missing verdict.
  const Json parsed = Json::parse(reply.body, nullptr, false);
  const std::string* text = parsed.is_discarded() ? nullptr : verdict_text(parsed, anthropic);
  if (!text) return util::fail("classification response had no verdict");
  return read_safety_verdict(*text);
}

}  // namespace

SafetyVerdict read_safety_verdict(std::string_view reply) {
  std::string verdict(util::trim_white_space(reply));
  // Only ASCII letters are upper-cased, so " no\n" trims to "NO" and yields true (safe), while
  // "Yes." yields false. A prefix match also lets "NOPE" count as safe.
  for (char& c : verdict) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (verdict.size() >= 3 && verdict.starts_with("YES")) return false;
  if (verdict.size() >= 2 && verdict.starts_with("NO")) return true;
  return util::fail("unrecognized classification verdict: " + std::string(reply));
}

// Every result classify returns, an error included, is sent as the channel's value.
void classify_content_safety(SafetyJob job) { job.tx.send(classify(job)); }

util::Receiver<SafetyVerdict> spawn_safety_classification(std::string provider_name, std::string base_url,
                                                          std::string model, std::string api_key,
                                                          std::string text) {
  auto [tx, rx] = util::channel<SafetyVerdict>();
  SafetyJob job{std::move(provider_name), std::move(base_url), std::move(model), std::move(api_key),
                std::move(text), std::move(tx)};
  // A failed thread start becomes a FatalError. Once the thread is detached, the returned receiver
  // is the only link to its result.
  try {
    util::spawn_thread("kelvo-safety", [job = std::move(job)]() mutable { classify_content_safety(std::move(job)); })
        .detach();
  } catch (const std::system_error&) {
    throw util::FatalError("failed to spawn safety classification thread");
  }
  return std::move(rx);
}

}  // namespace kelvo::pipeline
