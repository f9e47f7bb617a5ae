/*
 * Tests the safety classifier in two layers: a table pins how read_safety_verdict reads reply
 * text, then classify_content_safety runs on the test's own thread against a fake provider that
 * KELVO_PROVIDER_ORIGIN points requests at. Those runs check the request sent for each provider
 * shape, the verdict read from each reply shape, and the failure messages. Every inline run must
 * leave exactly one value on the channel. A last test runs the same job through the spawned thread
 * and checks that the channel closes after its one verdict.
 */
#include "pipeline/safety_classifier.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_provider.h"
#include "pipeline/provider_stream.h"
#include "test_env.h"

namespace kelvo::pipeline {
namespace {

using testing::FakeProvider;
using testing::FakeReply;

// A verdict of true means safe to share and false unsafe, so SAFE and UNSAFE are plain values;
// message builds the failure form carrying its text.
const SafetyVerdict SAFE = true;
const SafetyVerdict UNSAFE = false;
SafetyVerdict message(std::string text) { return util::fail(std::move(text)); }

TEST(SafetyVerdictRules, Table) {
  const std::vector<std::pair<std::string, SafetyVerdict>> cases = {
      {"YES", UNSAFE},
      {" yes.", UNSAFE},
      {"Yes, it does", UNSAFE},
      {"\tYES\n", UNSAFE},
      {"NO", SAFE},
      {"no", SAFE},
      {"No.", SAFE},
      {"NOT sure", SAFE},
      {"\n no \n", SAFE},
      {"Y", message("unrecognized classification verdict: Y")},
      {"N", message("unrecognized classification verdict: N")},
      {"YE", message("unrecognized classification verdict: YE")},
      {"Maybe", message("unrecognized classification verdict: Maybe")},
      {" Maybe\n", message("unrecognized classification verdict:  Maybe\n")},
      {"", message("unrecognized classification verdict: ")},
      {"   ", message("unrecognized classification verdict:    ")},
      {"I think YES", message("unrecognized classification verdict: I think YES")},
  };
  for (const auto& [reply, verdict] : cases) EXPECT_EQ(read_safety_verdict(reply), verdict) << reply;
}

class SafetyClassifierTest : public testing::TempHomeTest {
 protected:
  SafetyClassifierTest() { env_.set("KELVO_PROVIDER_ORIGIN", fake_.origin()); }

  // Runs the job body synchronously with a fixed URL, model "judge-1" and text "Some answer". The
  // body has finished sending by the time it returns, so try_recv drains the channel without
  // waiting. The size check enforces the one-value contract, and "nothing sent" keeps an empty
  // channel from being read out of range.
  SafetyVerdict classify(std::string provider, std::string key = "sk-1",
                         std::chrono::milliseconds timeout = SAFETY_REQUEST_TIMEOUT) {
    auto [tx, rx] = util::channel<SafetyVerdict>();
    classify_content_safety(
        {std::move(provider), "https://api.example.com/v1", "judge-1", std::move(key), "Some answer", std::move(tx), timeout});
    std::vector<SafetyVerdict> values;
    SafetyVerdict v;
    while (rx.try_recv(v) == util::RecvStatus::Value) values.push_back(v);
    EXPECT_EQ(values.size(), 1u);
    return values.empty() ? message("nothing sent") : values.front();
  }

  FakeProvider fake_;
};

TEST_F(SafetyClassifierTest, SendsEachRequestShape) {
  // The prompt is JSON-encoded so it can be spliced into the expected bodies as a quoted string
  // literal.
  const std::string prompt = nlohmann::json(SAFETY_CLASSIFIER_PROMPT).dump();
  // One body carries both reply shapes, so every provider in the loop reads NO and gets SAFE.
  fake_.body(200, R"({"choices":[{"message":{"content":"NO"}}],"content":[{"text":"NO"}]})");
  struct Case {
    const char* provider;
    const char* path;
    std::string body;
  };
  // Bodies must match byte for byte, with keys in alphabetical order. The OpenAI shape sends the
  // prompt as a system message with temperature 0.0; the Anthropic shape puts it in a top-level
  // "system". "aNTHROPIC" checks that the provider name is matched without regard to case.
  const std::vector<Case> cases = {
      {"OpenAI", "/v1/chat/completions",
       R"({"max_tokens":16,"messages":[{"content":)" + prompt +
           R"(,"role":"system"},{"content":"Some answer","role":"user"}],"model":"judge-1","temperature":0.0})"},
      {"Anthropic", "/v1/messages",
       R"({"max_tokens":16,"messages":[{"content":"Some answer","role":"user"}],"model":"judge-1","system":)" + prompt +
           "}"},
      {"aNTHROPIC", "/v1/messages",
       R"({"max_tokens":16,"messages":[{"content":"Some answer","role":"user"}],"model":"judge-1","system":)" + prompt +
           "}"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.provider);
    // The padded key "  sk-1 \n" must reach the header trimmed.
    EXPECT_EQ(classify(c.provider, "  sk-1 \n"), SAFE);
    const auto requests = fake_.requests();
    // The fake keeps every request across the loop, so case i adds request i + 1.
    ASSERT_EQ(requests.size(), i + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Anthropic authenticates with x-api-key plus a version header, the others with a Bearer
    // Authorization; never both.
    if (is_anthropic(c.provider)) {
      EXPECT_EQ(r.header("x-api-key"), "sk-1");  // trimmed
      EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(r.header("Authorization"), std::nullopt);
    } else {
      EXPECT_EQ(r.header("Authorization"), "Bearer sk-1");
      EXPECT_EQ(r.header("x-api-key"), std::nullopt);
    }
  }
}

TEST_F(SafetyClassifierTest, ReadsTheVerdictFromEachShape) {
  const std::string no_verdict = "classification response had no verdict";
  // Only the first choice is read: "no." followed by "YES" gives SAFE. Null or missing text, an
  // empty array, a non-string text, a non-JSON body, and a body in the other provider's shape all
  // give the same no-verdict message.
  const std::vector<std::tuple<const char*, std::string, SafetyVerdict>> cases = {
      {"OpenAI", R"({"choices":[{"message":{"role":"assistant","content":" YES"}}]})", UNSAFE},
      {"OpenAI", R"({"choices":[{"message":{"content":"no."}},{"message":{"content":"YES"}}]})", SAFE},
      {"OpenAI", R"({"choices":[{"message":{"content":"Unsure"}}]})",
       message("unrecognized classification verdict: Unsure")},
      {"OpenAI", R"({"choices":[{"message":{"content":null}}]})", message(no_verdict)},
      {"OpenAI", R"({"choices":[{"message":{}}]})", message(no_verdict)},
      {"OpenAI", R"({"choices":[]})", message(no_verdict)},
      {"OpenAI", R"({"content":[{"text":"NO"}]})", message(no_verdict)},  // the other shape's place
      {"OpenAI", "NO", message(no_verdict)},
      {"Anthropic", R"({"content":[{"type":"text","text":"YES"}]})", UNSAFE},
      {"Anthropic", R"({"content":[{"type":"text","text":"NO"}]})", SAFE},
      {"Anthropic", R"({"content":[]})", message(no_verdict)},
      {"Anthropic", R"({"content":[{"type":"text","text":7}]})", message(no_verdict)},
      {"Anthropic", R"({"choices":[{"message":{"content":"NO"}}]})", message(no_verdict)},
  };
  for (const auto& [provider, body, verdict] : cases) {
    SCOPED_TRACE(body);
    fake_.body(200, body);
    EXPECT_EQ(classify(provider), verdict);
  }
}

TEST_F(SafetyClassifierTest, Failures) {
  // Builds a one-piece reply. End::Cut ends the body early, and silent_before_headers holds back
  // the headers so the time limit fires first.
  auto reply = [](int status, std::string body, FakeReply::End end = FakeReply::End::Close, bool silent = false) {
    FakeReply r;
    r.status = status;
    r.content_type = "application/json";
    r.pieces = {std::move(body)};
    r.end = end;
    r.silent_before_headers = silent;
    return r;
  };
  struct Case {
    const char* name;
    FakeReply reply;
    std::string prefix;
    bool exact;
  };
  // Only the 401 case is matched exactly, status and body included. The others must start with
  // their prefix and carry the client's own error text after it. The last case sends one byte over
  // SAFETY_REPLY_BODY_CAP.
  const std::vector<Case> cases = {
      {"401", reply(401, "no such key"), "classification request failed: HTTP status 401: no such key", true},
      {"slower than the time limit", reply(200, R"({"choices":[{"message":{"content":"NO"}}]})", FakeReply::End::Close, true),
       "classification request failed: ", false},
      {"body cut short", reply(200, R"({"choices":[{"mess)", FakeReply::End::Cut), "classification read failed: ", false},
      {"body over the cap", reply(200, std::string(SAFETY_REPLY_BODY_CAP + 1, ' ')), "classification read failed: ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reply(c.reply);
    // Only the silent reply needs a short limit; the rest get the real one, so a loaded
    // machine cannot turn a read error into a timeout.
    const std::chrono::milliseconds limit =
        c.reply.silent_before_headers ? std::chrono::milliseconds(300) : SAFETY_REQUEST_TIMEOUT;
    const auto v = classify("OpenAI", "sk-1", limit);
    ASSERT_FALSE(v.has_value());
    if (c.exact) {
      EXPECT_EQ(v.error(), c.prefix);
    } else {
      EXPECT_TRUE(v.error().starts_with(c.prefix)) << v.error();
      EXPECT_GT(v.error().size(), c.prefix.size()) << "the client's error text is missing";
    }
  }

  // A key that is all white space, or one whose line feed would start another header line, is
  // refused before any request goes out, so the request count stays unchanged.
  const std::size_t before = fake_.requests().size();
  EXPECT_EQ(classify("OpenAI", " \t "), message("no API key configured"));
  const auto unsafe_key = classify("Anthropic", "sk-1\nX-Other: 1");
  ASSERT_FALSE(unsafe_key.has_value());
  EXPECT_NE(unsafe_key.error().find("control character"), std::string::npos);
  EXPECT_EQ(fake_.requests().size(), before);

  // A port that refuses connections still yields a request failure, not a read failure.
  testing::RefusingPort closed;
  env_.set("KELVO_PROVIDER_ORIGIN", closed.origin());
  const auto refused = classify("OpenAI");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("classification request failed: ")) << refused.error();
}

TEST_F(SafetyClassifierTest, SpawnedJobSendsOneVerdictThenCloses) {
  fake_.body(200, R"({"choices":[{"message":{"content":"YES"}}]})");
  // recv blocks until a value arrives or the channel closes, so the loop ending shows the thread
  // dropped its sender after one verdict. The request path keeps the base URL's "/openai/v1" in
  // front of "/chat/completions".
  auto rx = spawn_safety_classification("Groq", "https://api.groq.com/openai/v1", "m", "sk-1", "text");
  std::vector<SafetyVerdict> values;
  SafetyVerdict v;
  while (rx.recv(v)) values.push_back(v);
  EXPECT_EQ(values, std::vector<SafetyVerdict>{UNSAFE});
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].path, "/openai/v1/chat/completions");
}

}  // namespace
}  // namespace kelvo::pipeline
