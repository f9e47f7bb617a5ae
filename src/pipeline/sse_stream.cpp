/*
 * Reads a provider's SSE body. on_body sends error-status bodies to a capped buffer and everything
 * else through the LineSplitter into on_line, which parses each "data:" payload as JSON and hands
 * it to on_anthropic or on_openai. Those append answer text under the cap, send each accepted
 * piece as a chunk, and record the finish reason or a provider error. stop() sets ended_, so a
 * later transport error or a leftover partial line is ignored. final_event then builds the one
 * closing Done or Error from the collected state.
 */
#include "pipeline/sse_stream.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace kelvo::pipeline {

namespace {

using Json = nlohmann::json;

constexpr std::string_view EMPTY_ANSWER_TEXT = "AI provider returned an empty answer.";

// Prefers the message with the type in parentheses: {"message":"overloaded","type":"server_error"}
// gives "overloaded (server_error)". A lone type is used as is, a string error as itself, and
// anything else as its JSON dump.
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
  // The replace handler lets a string holding invalid UTF-8 be dumped instead of throwing.
  if (text.empty()) text = error.dump(-1, ' ', false, Json::error_handler_t::replace);
  return "Provider reported an error: " + shown_provider_text(text);
}

// Returns null for a non-object or a missing name, so lookups can chain on arbitrary JSON without
// throwing.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, const char* name) {
  const Json* v = member(object, name);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

bool collect_error_body(std::string& body, std::string_view data) {
  const std::size_t limit = PROVIDER_ERROR_BODY_CAP + 3;
  // The min keeps the subtraction from wrapping once body already exceeds the limit. With cap C
  // and body at C + 1, a 10-byte piece adds only 2 bytes and the call returns false.
  body.append(data.substr(0, limit - std::min(limit, body.size())));
  return body.size() < limit;
}

bool StreamReader::on_body(long status, std::string_view data) {
  if (status >= PROVIDER_ERROR_STATUS) return collect_error_body(error_body_, data);
  switch (splitter_.feed(data, [this](std::string_view line) { return on_line(line); })) {
    case LineSplitter::Fed::More: return true;
    case LineSplitter::Fed::Stopped: return false;
    // The message is kept in read_error_, which final_event reports as the cause.
    case LineSplitter::Fed::TooLong:
      read_error_ = "SSE line exceeded the " + std::to_string(splitter_.max_line_bytes()) + "-byte safety ceiling";
      return false;
  }
  return false;
}

void StreamReader::on_transfer_end(bool completed, const std::string& error) {
  // Once the stream ended itself, or a line was already too long, the transfer's outcome cannot
  // replace that result.
  if (ended_ || read_error_) return;
  // Flushes a last line that had no trailing line feed.
  if (completed) splitter_.finish([this](std::string_view line) { return on_line(line); });
  else read_error_ = error;
}

StreamEvent StreamReader::final_event() const {
  std::string text;
  // Reasoning stands in only when the answer is all white space, so a reasoning-only reply still
  // yields text.
  if (!util::trim_white_space(answer_).empty()) text = answer_;
  else if (!util::trim_white_space(reasoning_).empty()) text = reasoning_;
  if (text.empty()) {
    if (provider_error_) return StreamEvent::error(*provider_error_);
    if (read_error_) return StreamEvent::error("Connection interrupted: " + *read_error_);
    return StreamEvent::error(std::string(EMPTY_ANSWER_TEXT));
  }
  // An error after some text ends the answer as a lost connection does: what came is
  // kept, marked incomplete (never shared), and shown as it is stored.
  std::string reason;
  // Priority: provider error, then read error, then the cap, then a token-limit finish reason
  // ("length" or "max_tokens"). For example, a capped "Hello" becomes "Hello" +
  // INCOMPLETE_MARKER_OPEN + "Output limit reached]".
  if (provider_error_) reason = *provider_error_;
  else if (read_error_) reason = "Connection lost (" + *read_error_ + ")";
  else if (capped_) reason = "Output limit reached";
  else if (finish_reason_ == "length" || finish_reason_ == "max_tokens") reason = "Model token limit reached";
  if (reason.empty()) return StreamEvent::done(std::move(text), false);
  text += INCOMPLETE_MARKER_OPEN;
  text += reason;
  text += "]";
  return StreamEvent::done(std::move(text), true);
}

bool StreamReader::on_line(std::string_view raw) {
  const std::string decoded = util::lossy_utf8(raw);
  const std::string_view line = util::trim_white_space(decoded);
  // Comment lines starting with ':' and non-data fields such as event: or id: carry nothing and
  // are passed over.
  if (line.empty() || line.front() == ':' || !line.starts_with("data:")) return true;
  const std::string_view payload = util::trim_white_space(line.substr(5));
  if (payload == "[DONE]") return stop();
  // A payload that is not JSON (a keep-alive of some proxy) carries no answer: skipped.
  const Json event = Json::parse(payload, nullptr, false);
  // Parsing with exceptions off yields a discarded value instead of throwing. A handler returning
  // false, at an end mark or an error event, ends reading.
  if (!event.is_discarded() && (anthropic_ ? !on_anthropic(event) : !on_openai(event))) return stop();
  // Once the cap is reached nothing further is read.
  return capped_ ? stop() : true;
}

// Returns false so callers can hand stop() straight back to the splitter as its stop signal.
bool StreamReader::stop() {
  ended_ = true;
  return false;
}

bool StreamReader::on_anthropic(const Json& event) {
  const std::string* type = text_member(event, "type");
  if (!type) return true;
  if (*type == "message_stop") return false;
  if (*type == "error") {
    // A cut answer must never pass for a complete one.
    const Json* e = member(event, "error");
    provider_error_ = provider_error_text(e ? *e : event);
    return false;
  }
  // Events without a delta, such as message_start, change nothing.
  const Json* delta = member(event, "delta");
  if (!delta) return true;
  if (*type == "message_delta") {
    if (const std::string* r = text_member(*delta, "stop_reason")) finish_reason_ = *r;
  } else if (*type == "content_block_delta") {
    if (const std::string* t = text_member(*delta, "text")) add_answer(*t);
  }
  return true;
}

bool StreamReader::on_openai(const Json& event) {
  // An explicit null error is not treated as an error.
  if (const Json* e = member(event, "error"); e && !e->is_null()) {
    provider_error_ = provider_error_text(*e);
    return false;
  }
  const Json* choices = member(event, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return true;
  const Json& first = choices->front();
  // The finish reason is recorded even when the event carries no delta.
  if (const std::string* r = text_member(first, "finish_reason")) finish_reason_ = *r;
  const Json* delta = member(first, "delta");
  if (!delta) return true;
  // A string content, even an empty one, ends the event, so reasoning in the same delta is then
  // never read.
  if (const std::string* content = text_member(*delta, "content")) {
    add_answer(*content);
    return true;
  }
  // reasoning_content is tried before reasoning. Reasoning shares appended_ and capped_ with the
  // answer, so both count against one cap, but reasoning is never sent as chunks.
  const Json* reasoning = member(*delta, "reasoning_content");
  if (!reasoning) reasoning = member(*delta, "reasoning");
  if (reasoning && reasoning->is_string() && !reasoning->get_ref<const std::string&>().empty())
    append_capped(reasoning_, reasoning->get_ref<const std::string&>(), appended_, capped_, answer_cap_);
  return true;
}

void StreamReader::add_answer(const std::string& text) {
  if (text.empty()) return;
  // Only text that append_capped accepts goes out as a chunk.
  if (append_capped(answer_, text, appended_, capped_, answer_cap_)) tx_.send(StreamEvent::chunk(text));
}

}  // namespace kelvo::pipeline
