/*
 * Exercises the cloud provider client against a loopback FakeProvider, which the fixture reaches
 * by pointing KELVO_PROVIDER_ORIGIN at it. Most tests script the fake's reply, run one
 * stream_completion to its end on the test thread, and then check both the Chunk texts and the
 * single final event. Cases are kept in tables, and each table entry reprograms the fake before
 * its run. The remaining tests call the shared helpers (append_capped, versioned_url,
 * provider_origin_override) directly, and the last one runs the detached thread started by
 * spawn_provider_stream.
 */
#include "pipeline/provider_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_provider.h"
#include "test_env.h"
#include "util/text.h"

namespace kelvo::pipeline {

// Lets gtest print a StreamEvent in failure messages. KINDS is indexed by the enum's order, Chunk,
// Done, Error, so it must follow any change to that order.
void PrintTo(const StreamEvent& e, std::ostream* os) {
  static const char* const KINDS[] = {"Chunk", "Done", "Error"};
  // An answer can reach a megabyte, so only "..." and the last 200 bytes are shown. That tail is
  // where the incomplete marker sits.
  const std::string shown = e.text.size() > 200 ? "..." + e.text.substr(e.text.size() - 200) : e.text;
  *os << KINDS[static_cast<int>(e.kind)] << "(" << ::testing::PrintToString(shown) << (e.truncated ? ", truncated)" : ")");
}

namespace {

using testing::FakeProvider;
using testing::FakeReply;
using testing::sse_data;
using Kind = StreamEvent::Kind;

// Spelled out instead of taken from INCOMPLETE_MARKER_OPEN, so the expected bytes do not silently
// follow a change to the constant.
const std::string MARK = "\n\n[\u26A0\uFE0F RESPONSE INCOMPLETE: ";
// The error every table expects when no answer text arrived: nothing at all, empty content, only
// white space, a shadowed reasoning field or Anthropic thinking only.
const std::string EMPTY_ANSWER = "AI provider returned an empty answer.";

// One OpenAI-shaped data line with a single choice whose delta carries only content.
std::string openai_content(std::string_view text) {
  return sse_data(nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump());
}
// The finish reason defaults to JSON null, so the key is always present. Cases without a finish
// reason still carry it, as real streams do.
std::string openai_delta(const nlohmann::json& delta, const nlohmann::json& finish = nullptr) {
  return sse_data(nlohmann::json{{"choices", {{{"delta", delta}, {"finish_reason", finish}}}}}.dump());
}
// An Anthropic event: an "event:" line naming the type, then the whole object as data. The event
// must hold a string "type", or get<std::string>() throws.
std::string anthropic_event(const nlohmann::json& event) {
  return "event: " + event["type"].get<std::string>() + "\n" + sse_data(event.dump());
}
// A text_delta inside content_block_delta, the only Anthropic delta the tables expect to turn into
// answer text.
std::string anthropic_text(std::string_view text) {
  return anthropic_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}
// JSON-encodes a string, quotes and escapes included, so SYSTEM_PROMPT can be spliced into the
// expected request bodies.
std::string json_string(std::string_view s) { return nlohmann::json(s).dump(); }

// try_recv does not block. Draining is complete only because run has already finished the stream
// and dropped its sender. The loop stops at the first status that is not a value.
std::vector<StreamEvent> drain(util::Receiver<StreamEvent>& rx) {
  std::vector<StreamEvent> out;
  StreamEvent e;
  while (rx.try_recv(e) == util::RecvStatus::Value) out.push_back(e);
  return out;
}

// Keeps the Chunk texts in order and drops the final event.
std::vector<std::string> chunk_texts(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.kind == Kind::Chunk) out.push_back(e.text);
  return out;
}

// The constructor redirects every provider request to the fake, whatever the base address. Tests
// that need a different origin change or unset the variable afterwards.
class ProviderStreamTest : public testing::TempHomeTest {
 protected:
  ProviderStreamTest() { env_.set("KELVO_PROVIDER_ORIGIN", fake_.origin()); }

  // Runs one stream to its end on this thread and returns every event it sent.
  std::vector<StreamEvent> run(std::string_view provider = "OpenAI",
                               std::string_view base = "https://api.example.com/v1",
                               std::string_view key = "sk-test", StreamOptions options = {}) {
    // stream_completion returns only after its Done or Error has been sent, so every event is
    // queued before the drain starts.
    auto [tx, rx] = util::channel<StreamEvent>();
    stream_completion(tx, provider, base, "model-1", key, "What is TCP?", options);
    { auto gone = std::move(tx); }
    return drain(rx);
  }

  // The last event, after checking that it is the only final one and comes last.
  static StreamEvent final_of(const std::vector<StreamEvent>& events) {
    EXPECT_FALSE(events.empty());
    if (events.empty()) return {};
    // Enforces the contract: Chunks first, then exactly one Done or Error as the last event.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].kind, Kind::Chunk) << i;
    EXPECT_NE(events.back().kind, Kind::Chunk);
    return events.back();
  }

  FakeProvider fake_;
};

// pieces are the raw body bytes the fake sends; chunks and final_event are the events expected
// back.
struct ParseCase {
  const char* name;
  const char* provider;
  std::vector<std::string> pieces;
  std::vector<std::string> chunks;
  StreamEvent final_event;
};

TEST_F(ProviderStreamTest, ParsesBothStreamShapes) {
  // A usage-only chunk with an empty choices array must pass without adding text or ending the
  // stream.
  const nlohmann::json usage = {{"choices", nlohmann::json::array()}, {"usage", {{"total_tokens", 12}}}};
  // What the table pins down. Lines after [DONE], message_stop or an error are not used. A
  // "length" or "max_tokens" stop gives a truncated Done, and a later null finish reason does not
  // clear it. Only lower-case "data:", with or without a space, is taken. Reasoning text becomes
  // the answer only when no content arrives, and it never produces a Chunk. A white-space answer
  // still sends its Chunk before the Error. An error after some text gives a truncated Done; an
  // error before any text gives an Error.
  const std::vector<ParseCase> cases = {
      {"openai: role chunk, text, stop, usage chunk, [DONE], lines after the end",
       "OpenAI",
       {openai_delta({{"role", "assistant"}, {"content", ""}}), openai_content("Hello"), openai_content(" world"),
        openai_delta(nlohmann::json::object(), "stop"), sse_data(usage.dump()), sse_data("[DONE]"),
        openai_content("LATE")},
       {"Hello", " world"},
       StreamEvent::done("Hello world", false)},
      {"openai: length, a later null finish reason keeps it",
       "OpenAI",
       {openai_content("Partial"), openai_delta(nlohmann::json::object(), "length"),
        openai_delta(nlohmann::json::object(), nullptr)},
       {"Partial"},
       StreamEvent::done("Partial" + MARK + "Model token limit reached]", true)},
      {"openai: comments, event lines, CRLF, upper-case DATA, non-JSON data, no blank after data:",
       "OpenAI",
       {": keep-alive\r\n", "event: message\r\n", "\r\n", "data: not json\r\n", "DATA: {\"choices\":[{\"delta\":{\"content\":\"X\"}}]}\r\n",
        "data:{\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\r\n\r\n", "data: {\"choices\":{}}\r\n",
        "data: [DONE]\r\n"},
       {"A"},
       // A payload that is not JSON is skipped: the answer is whole and may be shared.
       StreamEvent::done("A", false)},
      {"openai: invalid UTF-8 becomes U+FFFD",
       "OpenAI",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"caf\xff!\"}}]}\n"},
       {"caf\uFFFD!"},
       StreamEvent::done("caf\uFFFD!", false)},
      {"openai: the last bytes without a line feed form a line",
       "OpenAI",
       {openai_content("Y"), "data: {\"choices\":[{\"delta\":{\"content\":\"Z\"}}]}"},
       {"Y", "Z"},
       StreamEvent::done("YZ", false)},
      {"openai: reasoning_content only gives the reasoning, no chunk",
       "DeepSeek",
       {openai_delta({{"content", nullptr}, {"reasoning_content", "Think"}}), openai_delta({{"reasoning_content", "ing"}})},
       {},
       StreamEvent::done("Thinking", false)},
      {"openai: reasoning field",
       "OpenRouter",
       {openai_delta({{"reasoning", "R only"}})},
       {},
       StreamEvent::done("R only", false)},
      {"openai: a null reasoning_content shadows reasoning",
       "OpenAI",
       {openai_delta({{"content", nullptr}, {"reasoning_content", nullptr}, {"reasoning", "hidden"}})},
       {},
       StreamEvent::error(EMPTY_ANSWER)},
      {"openai: answer text wins over reasoning text",
       "OpenAI",
       {openai_delta({{"reasoning_content", "Because"}}), openai_content("Answer")},
       {"Answer"},
       StreamEvent::done("Answer", false)},
      {"openai: empty content only",
       "OpenAI",
       {openai_content(""), openai_delta(nlohmann::json::object(), "stop"), sse_data("[DONE]")},
       {},
       StreamEvent::error(EMPTY_ANSWER)},
      {"openai: white space only is no answer",
       "OpenAI",
       {openai_content(" \n ")},
       {" \n "},
       StreamEvent::error(EMPTY_ANSWER)},
      {"openai: an error object after some text ends the answer as incomplete",
       "OpenAI",
       {openai_content("Part"), sse_data(R"({"error":{"message":"upstream overloaded","type":"server_error"}})"),
        openai_content("more")},
       {"Part"},
       StreamEvent::done("Part" + MARK + "Provider reported an error: upstream overloaded (server_error)]", true)},
      {"openai: an error object before any text is the error",
       "OpenAI",
       {sse_data(R"({"error":{"message":"upstream overloaded","type":"server_error"}})"), openai_content("more")},
       {},
       StreamEvent::error("Provider reported an error: upstream overloaded (server_error)")},
      {"anthropic: events, ping, thinking delta, end_turn, message_stop, lines after the end",
       "Anthropic",
       {anthropic_event({{"type", "message_start"}, {"message", {{"id", "m1"}}}}),
        anthropic_event({{"type", "content_block_start"}, {"index", 0}}), anthropic_event({{"type", "ping"}}),
        anthropic_text("Hello"),
        anthropic_event({{"type", "content_block_delta"}, {"delta", {{"type", "thinking_delta"}, {"thinking", "hmm"}}}}),
        anthropic_text(" there"), anthropic_event({{"type", "content_block_stop"}, {"index", 0}}),
        anthropic_event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}),
        anthropic_event({{"type", "message_stop"}}), anthropic_text("LATE")},
       {"Hello", " there"},
       StreamEvent::done("Hello there", false)},
      {"anthropic: max_tokens stop reason",
       "ANTHROPIC",
       {anthropic_text("Cut"), anthropic_event({{"type", "message_delta"}, {"delta", {{"stop_reason", "max_tokens"}}}}),
        anthropic_event({{"type", "message_stop"}})},
       {"Cut"},
       StreamEvent::done("Cut" + MARK + "Model token limit reached]", true)},
      {"anthropic: an error event after some text ends the answer as incomplete",
       "anthropic",
       {anthropic_text("Part"),
        anthropic_event({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}),
        anthropic_text("more")},
       {"Part"},
       StreamEvent::done("Part" + MARK + "Provider reported an error: Overloaded (overloaded_error)]", true)},
      {"anthropic: an error event before any text is the error",
       "anthropic",
       {anthropic_event({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})},
       {},
       StreamEvent::error("Provider reported an error: Overloaded (overloaded_error)")},
      {"anthropic: thinking only is no answer",
       "Anthropic",
       {anthropic_event({{"type", "content_block_delta"}, {"delta", {{"type", "thinking_delta"}, {"thinking", "hmm"}}}}),
        anthropic_event({{"type", "message_stop"}})},
       {},
       StreamEvent::error(EMPTY_ANSWER)},
      {"anthropic: a clean end without message_stop",
       "Anthropic",
       {anthropic_text("Fine")},
       {"Fine"},
       StreamEvent::done("Fine", false)},
  };
  // Each case reprograms the fake and makes a fresh request. SCOPED_TRACE names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted body stays in force for later requests; SendsEachRequestShape relies on this
    // with a single call.
    fake_.stream(c.pieces);
    const auto events = run(c.provider);
    EXPECT_EQ(chunk_texts(events), c.chunks);
    EXPECT_EQ(final_of(events), c.final_event);
  }
}

// path is what the fake sees once the origin is overridden; body is compared byte for byte.
struct ShapeCase {
  const char* provider;
  const char* base;
  const char* path;
  std::string body;
};

TEST_F(ProviderStreamTest, SendsEachRequestShape) {
  // nlohmann::json dumps object keys in sorted order, so each expected body lists its keys
  // alphabetically: "content" before "role", "max_tokens" before "messages".
  const std::string sys = json_string(SYSTEM_PROMPT);
  const std::string openai_messages =
      R"("messages":[{"content":)" + sys + R"(,"role":"system"},{"content":"What is TCP?","role":"user"}],)";
  // 8192 is STREAM_MAX_TOKENS, written out as the literal.
  const std::string openai_body = R"({"max_tokens":8192,)" + openai_messages + R"("model":"model-1","stream":true})";
  // Only the provider named OpenRouter, ASCII case ignored, gets "include_reasoning":false. "Open
  // Router", with a space, gets the plain body.
  const std::string openrouter_body =
      R"({"include_reasoning":false,"max_tokens":8192,)" + openai_messages + R"("model":"model-1","stream":true})";
  // Anthropic carries the system prompt as a top-level "system" field, and its messages hold only
  // the user turn.
  const std::string anthropic_body =
      R"({"max_tokens":8192,"messages":[{"content":"What is TCP?","role":"user"}],"model":"model-1","stream":true,"system":)" +
      sys + "}";
  // Paths follow versioned_url: "/v2//" loses its slashes and gains "/v1", giving
  // "/v2/v1/chat/completions", and an empty base gives "/v1/chat/completions". Anthropic ignores
  // the base entirely and always uses the path of its fixed messages URL.
  const std::vector<ShapeCase> cases = {
      {"OpenAI", "https://api.example.com/v1/", "/v1/chat/completions", openai_body},
      {"Groq", "https://api.example.com/openai/v1", "/openai/v1/chat/completions", openai_body},
      {"Google Gemini", "https://api.example.com/v1beta/openai", "/v1beta/openai/v1/chat/completions", openai_body},
      {"Perplexity", "https://api.example.com", "/v1/chat/completions", openai_body},
      {"Cohere", "https://api.example.com/v2//", "/v2/v1/chat/completions", openai_body},
      {"Nameless", "", "/v1/chat/completions", openai_body},
      {"OpenRouter", "https://api.example.com/api/v1", "/api/v1/chat/completions", openrouter_body},
      {"openROUTER", "https://api.example.com/api/v1", "/api/v1/chat/completions", openrouter_body},
      {"Open Router", "https://api.example.com/api/v1", "/api/v1/chat/completions", openai_body},
      {"Anthropic", "https://elsewhere.example/v9", "/v1/messages", anthropic_body},
      {"ANTHROPIC", "", "/v1/messages", anthropic_body},
  };
  // One body serves every case: each request shape finds its own "ok" and passes over the other
  // shape's lines, so every run ends with Done.
  fake_.stream({openai_content("ok"), anthropic_text("ok")});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(final_of(run(c.provider, c.base)).kind, Kind::Done);
    const auto requests = fake_.requests();
    // Requests accumulate across runs, so a count of i + 1 proves each run sent exactly one
    // request.
    ASSERT_EQ(requests.size(), i + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The two auth schemes must not leak into each other: Anthropic gets x-api-key plus a version
    // header, and all others get a Bearer token.
    if (is_anthropic(c.provider)) {
      EXPECT_EQ(r.header("x-api-key"), "sk-test");
      EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(r.header("Authorization"), std::nullopt);
    } else {
      EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
      EXPECT_EQ(r.header("x-api-key"), std::nullopt);
      EXPECT_EQ(r.header("anthropic-version"), std::nullopt);
    }
    // No Expect header, so the body goes out without waiting for an interim reply.
    EXPECT_EQ(r.header("Expect"), std::nullopt);
  }
}

// A blank or white-space-only key counts as missing, even " \t\n", so that check comes before the
// control-character check. Any other control character, tab, DEL and a trailing line feed
// included, is refused. A CR LF in a key would otherwise start a second header line.
TEST_F(ProviderStreamTest, RefusesMissingOrUnsafeKeysBeforeAnyRequest) {
  const std::string missing = "API key is not configured. Please set your API key in SETTINGS > Cloud AI provider.";
  const std::string control =
      "API key contains a line break or another control character. Please enter it again in SETTINGS > Cloud AI "
      "provider.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", missing},          {" \t\n", missing},     {"sk-a\nb", control}, {"sk-a\r\nX-Evil: 1", control},
      {"sk-a\tb", control},   {"sk-a\x7f", control},  {"sk-ab\n", control},
  };
  for (const auto& [key, text] : cases) {
    SCOPED_TRACE(key);
    // Both request shapes refuse a key with the same single Error event.
    for (const char* provider : {"OpenAI", "Anthropic"}) {
      const auto events = run(provider, "https://api.example.com/v1", key);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], StreamEvent::error(text));
    }
  }
  // No refused key reaches the network.
  EXPECT_TRUE(fake_.requests().empty());
}

// The message is "Provider returned HTTP <status>: " followed by the shown body. Terminal escapes
// and BEL are removed. A 5000-byte body keeps exactly 4096 bytes. 4095 'y' plus a two-byte é would
// make 4097, so the cut falls before é, and the 'z' after it is dropped too.
TEST_F(ProviderStreamTest, ReportsHttpErrorsWithAShownBody) {
  const std::string big(5000, 'x');
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {401, R"({"error":{"message":"Invalid API key"}})", R"(Provider returned HTTP 401: {"error":{"message":"Invalid API key"}})"},
      {429, "slow down", "Provider returned HTTP 429: slow down"},
      {500, "", "Provider returned HTTP 500: "},
      {500, "boom \x1b[31mred\x1b[0m\x07 end", "Provider returned HTTP 500: boom red end"},
      {503, big, "Provider returned HTTP 503: " + std::string(4096, 'x')},
      {400, std::string(4095, 'y') + "\u00e9z", "Provider returned HTTP 400: " + std::string(4095, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.body(c.status, c.body);
    EXPECT_EQ(final_of(run()), StreamEvent::error(c.expected));
  }
  // A key echoed back by the provider is not shown.
  fake_.body(401, "bad key sk-abcdefghijklmnopqrstuvwxyz0123");
  const auto shown = final_of(run()).text;
  EXPECT_EQ(shown.find("sk-abcdefghijklmnopqrstuvwxyz0123"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[REDACTED_"), std::string::npos) << shown;
}

// A redirect is not followed, and only a status from 400 up is the provider's refusal:
// below it the body is read as the stream it claims to be.
TEST_F(ProviderStreamTest, FollowsNoRedirectAndTakesOnlyFourHundredUpForAnError) {
  // Statuses below 400 are read as a stream: 302 and 399 bodies hold no data line, so they give
  // the empty answer, while 307 carrying a data line is answered.
  struct Case {
    int status;
    std::vector<std::string> pieces;
    StreamEvent final_event;
  };
  const std::vector<Case> cases = {
      {302, {"moved"}, StreamEvent::error(EMPTY_ANSWER)},
      {307, {openai_content("Answered anyway.")}, StreamEvent::done("Answered anyway.", false)},
      {399, {"odd"}, StreamEvent::error(EMPTY_ANSWER)},
      {400, {"bad request"}, StreamEvent::error("Provider returned HTTP 400: bad request")},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeReply r;
    r.status = c.status;
    r.pieces = c.pieces;
    // The Location header points at the fake itself. A followed redirect would show up as a second
    // request in the count below.
    r.headers = {{"Location", fake_.origin() + "/elsewhere/v1/chat/completions"}};
    fake_.reply(r);
    EXPECT_EQ(final_of(run()), c.final_event);
    EXPECT_EQ(fake_.requests().size(), ++requests);
  }
}

// Without the loopback override, a plain http base is refused before any request is sent, and the
// refusal surfaces as "Connection failed: ".
TEST_F(ProviderStreamTest, PlainHttpIsRefusedWithoutTheLoopbackOrigin) {
  env_.unset("KELVO_PROVIDER_ORIGIN");
  const auto e = final_of(run("OpenAI", fake_.origin() + "/v1"));
  EXPECT_EQ(e.kind, Kind::Error);
  EXPECT_TRUE(e.text.starts_with("Connection failed: ")) << e.text;
  EXPECT_TRUE(fake_.requests().empty());
}

// Every proxy variable points at a port that refuses connections, so any use of a proxy would turn
// the expected Done into a connection error.
TEST_F(ProviderStreamTest, ProxyVariablesCannotRerouteARequest) {
  testing::RefusingPort proxy;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
    env_.set(name, proxy.origin());
  // no_proxy is removed so that a loopback exemption cannot hide use of a proxy.
  env_.unset("no_proxy");
  env_.unset("NO_PROXY");
  fake_.stream({openai_content("direct")});
  EXPECT_EQ(final_of(run()), StreamEvent::done("direct", false));
}

// The detail after the prefix must be present: the client's own error text is passed on, not just
// the prefix.
TEST_F(ProviderStreamTest, ConnectionRefused) {
  testing::RefusingPort closed;
  env_.set("KELVO_PROVIDER_ORIGIN", closed.origin());
  const auto e = final_of(run());
  EXPECT_EQ(e.kind, Kind::Error);
  EXPECT_TRUE(e.text.starts_with("Connection failed: ")) << e.text;
  EXPECT_GT(e.text.size(), std::string("Connection failed: ").size());
}

// Where a failure happens chooses the wording. Before the headers it is "Connection failed: ".
// After the headers with no text it is "Connection interrupted: ". After some text it becomes a
// truncated Done whose marker reads "Connection lost (...)]".
TEST_F(ProviderStreamTest, DropsAndSilence) {
  // 200 ms instead of the 300 s default keeps the hanging cases short, and it appears in the
  // message as "no data from the provider for 200 ms".
  const StreamOptions short_idle{std::chrono::milliseconds(200)};
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    FakeReply::End end;
    bool silent_before_headers;
    std::string prefix;  // of the final text
    std::vector<std::string> chunks;
    std::optional<std::string> error_text;  // the expected text inside the message or marker
  };
  const std::vector<Case> cases = {
      {"close before any text", {"data: {\"choi"}, FakeReply::End::Cut, false, "Connection interrupted: ", {}, std::nullopt},
      {"close in the middle of a chunk", {openai_content("Hello"), "data: {\"choices\":[{\"del"}, FakeReply::End::Cut, false,
       "Hello" + MARK + "Connection lost (", {"Hello"}, std::nullopt},
      {"silence after the headers", {}, FakeReply::End::Hang, false, "Connection interrupted: ", {},
       "no data from the provider for 200 ms"},
      {"silence after some text", {openai_content("Hi")}, FakeReply::End::Hang, false, "Hi" + MARK + "Connection lost (",
       {"Hi"}, "no data from the provider for 200 ms"},
      {"silence before the headers", {}, FakeReply::End::Close, true, "Connection failed: ", {},
       "no data from the provider for 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply r;
    r.pieces = c.pieces;
    r.end = c.end;
    r.silent_before_headers = c.silent_before_headers;
    fake_.reply(r);
    const auto events = run("OpenAI", "https://api.example.com/v1", "sk-test", short_idle);
    const auto e = final_of(events);
    EXPECT_EQ(chunk_texts(events), c.chunks);
    EXPECT_TRUE(e.text.starts_with(c.prefix)) << e.text;
    EXPECT_GT(e.text.size(), c.prefix.size()) << "the client's error text is missing";
    // Text already received is kept as a partial answer; without any text the failure is an Error.
    if (c.chunks.empty()) {
      EXPECT_EQ(e.kind, Kind::Error);
    } else {
      EXPECT_EQ(e.kind, Kind::Done);
      EXPECT_TRUE(e.truncated);
      EXPECT_TRUE(e.text.ends_with(")]")) << e.text;
    }
    if (c.error_text) {
      EXPECT_NE(e.text.find(*c.error_text), std::string::npos) << e.text;
    }
  }
}

// A data line whose bytes, line feed included, number exactly `total`.
std::string content_line_of_size(std::size_t total) {
  // Measures the line with empty content, then pads the content with 'q', which needs no JSON
  // escaping, so each one adds exactly one byte. total must be at least the empty line's length.
  const std::string empty = "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", ""}}}}}}}.dump() + "\n";
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", std::string(total - empty.size(), 'q')}}}}}}}.dump() +
         "\n";
}

// The ceiling counts the line feed: exactly SSE_MAX_LINE_BYTES passes, and one byte more fails.
// Before any text the overflow is an Error. After "Start" it becomes a truncated Done.
TEST_F(ProviderStreamTest, LineCeiling) {
  const std::string ceiling = "SSE line exceeded the 1048576-byte safety ceiling";
  const std::string longest = content_line_of_size(SSE_MAX_LINE_BYTES);
  ASSERT_EQ(longest.size(), SSE_MAX_LINE_BYTES);
  const std::string too_long = content_line_of_size(SSE_MAX_LINE_BYTES + 1);
  // A comment line with no line feed also trips the ceiling, so the limit applies while a line is
  // still being gathered and to lines that would be skipped.
  const std::string long_comment = ":" + std::string(SSE_MAX_LINE_BYTES, ' ');  // no line feed at all

  fake_.stream({longest, sse_data("[DONE]")});
  auto e = final_of(run());
  EXPECT_EQ(e.kind, Kind::Done);
  EXPECT_FALSE(e.truncated);

  fake_.stream({too_long, openai_content("after")});
  EXPECT_EQ(final_of(run()), StreamEvent::error("Connection interrupted: " + ceiling));

  fake_.stream({openai_content("Start"), long_comment, openai_content("after")});
  const auto events = run();
  EXPECT_EQ(chunk_texts(events), std::vector<std::string>{"Start"});
  EXPECT_EQ(final_of(events), StreamEvent::done("Start" + MARK + "Connection lost (" + ceiling + ")]", true));
}

TEST_F(ProviderStreamTest, AnswerCapCutsAtACharacterBoundaryAndReadsNoFurther) {
  // 600000 + 448575 = 1048575, one byte under the cap. The two-byte é would reach 1048577, so the
  // cut falls before it and the answer ends at cap - 1.
  const std::string first(600'000, 'a');
  const std::string second = std::string(448'575, 'b') + "\u00e9tail";  // the é straddles the cap
  fake_.stream({openai_content(first), openai_content(second),
                // Read, either would change the outcome: a lost connection outranks the cap.
                content_line_of_size(SSE_MAX_LINE_BYTES + 1),
                sse_data(R"({"error":{"message":"late"}})")});
  const auto events = run();
  // The second piece did not go in whole, so it produces no Chunk; only the first piece was
  // streamed.
  EXPECT_EQ(chunk_texts(events), std::vector<std::string>{first});
  const auto e = final_of(events);
  EXPECT_EQ(e.kind, Kind::Done);
  EXPECT_TRUE(e.truncated);
  const std::string expected_answer = first + std::string(448'575, 'b');
  ASSERT_EQ(expected_answer.size(), STREAM_ANSWER_CAP - 1);
  EXPECT_EQ(e, StreamEvent::done(expected_answer + MARK + "Output limit reached]", true));
  EXPECT_TRUE(util::is_valid_utf8(e.text));

  // Reasoning and answer text share the count.
  const std::string half(STREAM_ANSWER_CAP / 2 - 3, 'r');
  fake_.stream({openai_delta({{"reasoning_content", half}}), openai_delta({{"reasoning_content", half}}),
                openai_content("0123456789"), openai_content("more")});
  EXPECT_EQ(final_of(run()), StreamEvent::done("012345" + MARK + "Output limit reached]", true));
}

// The buffer starts with "pre", whose length is not counted: only `appended` is measured against
// the cap. An exact fit stays uncapped. A € with one byte of room adds nothing but still caps.
// Empty text at the cap is whole. A count above the cap is brought down to it. An already capped
// call leaves the count unchanged.
TEST(AppendCapped, Table) {
  struct Case {
    std::size_t appended_before;
    bool capped_before;
    std::string text;
    bool whole;
    std::string added;
    std::size_t appended_after;
    bool capped_after;
  };
  const std::size_t cap = STREAM_ANSWER_CAP;
  const std::vector<Case> cases = {
      {0, false, "abc", true, "abc", 3, false},
      {cap - 3, false, "abc", true, "abc", cap, false},
      {cap - 2, false, "abc", false, "ab", cap, true},
      {cap - 2, false, "a\u00e9", false, "a", cap, true},  // é would cross the cap
      {cap - 1, false, "\u20ac", false, "", cap, true},
      {cap, false, "", true, "", cap, false},
      {cap, false, "x", false, "", cap, true},
      {cap + 5, false, "x", false, "", cap, true},
      {10, true, "x", false, "", 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " after " + std::to_string(c.appended_before));
    std::string buffer = "pre";
    std::size_t appended = c.appended_before;
    bool capped = c.capped_before;
    EXPECT_EQ(append_capped(buffer, c.text, appended, capped), c.whole);
    EXPECT_EQ(buffer, "pre" + c.added);
    EXPECT_EQ(appended, c.appended_after);
    EXPECT_EQ(capped, c.capped_after);
  }
}

// "/v1" must end the path after trailing slashes are removed. "/xv1" and "/v1beta/openai" do not
// end that way, so they gain "/v1".
TEST(VersionedUrl, Table) {
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"https://h/v1", "/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1/", "/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1///", "/models", "https://h/v1/models"},
      {"https://h/openai/v1", "/models", "https://h/openai/v1/models"},
      {"https://h/v1beta/openai", "/chat/completions", "https://h/v1beta/openai/v1/chat/completions"},
      {"https://h/v2", "/models", "https://h/v2/v1/models"},
      {"https://h/xv1", "/models", "https://h/xv1/v1/models"},
      {"https://h", "/models", "https://h/v1/models"},
      {"", "/models", "/v1/models"},
  };
  for (const auto& [base, suffix, url] : cases) EXPECT_EQ(versioned_url(base, suffix), url) << base;
}

TEST_F(ProviderStreamTest, OriginOverrideIsLoopbackHttpOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:1", "http://[::1]:1"},
      {"http://localhost:65535", "http://localhost:65535"},
      {"http://localhost:9/", "http://localhost:9"},
      {"https://127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.2:8080", std::nullopt},
      {"http://localhost.example.com", std::nullopt},
      {"http://127.0.0.1.example.com:80", std::nullopt},
      {"http://user@127.0.0.1:80", std::nullopt},
      {"http://localhost:0", std::nullopt},
      {"http://localhost:65536", std::nullopt},
      {"http://localhost:", std::nullopt},
      {"http://localhost:80/v1", std::nullopt},
      {"http://localhost:8a", std::nullopt},
      {"HTTP://localhost", std::nullopt},
      {"http://api.openai.com", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    env_.set("KELVO_PROVIDER_ORIGIN", value);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(provider_origin_override(), expected);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (expected) {
      EXPECT_EQ(err, "");
    } else {
      // Each refused value writes exactly one line to standard error; an accepted one writes
      // nothing.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_TRUE(err.ends_with("\n"));
    }
  }
  // An empty value gives no override.
  env_.set("KELVO_PROVIDER_ORIGIN", "");
  EXPECT_EQ(provider_origin_override(), std::nullopt);
}

TEST_F(ProviderStreamTest, SpawnedStreamUsesTheCatalogueAndClosesAfterItsFinalEvent) {
  fake_.stream({anthropic_text("From a thread"), anthropic_event({{"type", "message_stop"}})});
  // The request path and key header show that catalogue index 1 resolved to an Anthropic entry.
  auto rx = spawn_provider_stream(1, "claude-x", "sk-ant", "Why?");  // Anthropic
  std::vector<StreamEvent> events;
  StreamEvent e;
  while (rx.recv(e)) events.push_back(e);
  EXPECT_EQ(events, (std::vector<StreamEvent>{StreamEvent::chunk("From a thread"), StreamEvent::done("From a thread", false)}));
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant");
}

}  // namespace
}  // namespace kelvo::pipeline
