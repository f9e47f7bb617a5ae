#include "pipeline/model_list.h"

#include <gtest/gtest.h>

#include "fake_provider.h"
#include "test_env.h"

namespace kelvo::pipeline {
namespace {

using testing::FakeProvider;
using testing::FakeReply;
using Ids = std::vector<std::string>;

TEST(TextModelFilter, KeepsTextModelsOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"gpt-4o", "gpt-4o"},
      {"o3-mini", "o3-mini"},
      {"claude-3-5-sonnet-latest", "claude-3-5-sonnet-latest"},
      {"models/gemini-2.0-flash", "models/gemini-2.0-flash"},
      {"text-embedding-3-small", std::nullopt},
      {"whisper-1", std::nullopt},
      {"dall-e-3", std::nullopt},
      {"GPT-4o-Realtime-Preview", std::nullopt},
      {"Omni-Moderation-Latest", std::nullopt},
      {"BAAI/BGE-large", std::nullopt},
      {"multilingual-E5-large", std::nullopt},
      {"\u00c9CHO-AUDIO-2", std::nullopt},
      {"Mistral-\u00dcNI", "Mistral-\u00dcNI"},  // kept as sent, not lower-cased
      {"\x1b[31mgpt-4o\x1b[0m", "gpt-4o"},
      {"whi\x1b[0msper-1", std::nullopt},  // an escape cannot hide a fragment
      {"gpt\x07-4o", "gpt-4o"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(text_model_filter(id), expected) << ::testing::PrintToString(id);
  for (const auto fragment : NON_TEXT_MODEL_FRAGMENTS) {
    EXPECT_EQ(text_model_filter("x-" + std::string(fragment) + "-1"), std::nullopt) << fragment;
  }
}

TEST(ParseModelList, ReadsOnlyWellFormedLists) {
  const std::vector<std::pair<std::string, std::optional<Ids>>> cases = {
      {R"({"data":[{"id":"a"},{"id":"b"}]})", Ids{"a", "b"}},
      {R"( {"object":"list","data":[{"id":"a","owned_by":"x","x":1,"x":2}],"more":{"k":[1]}} )", Ids{"a"}},
      {R"([[{"id":"a"},["b"]]])", Ids{"a", "b"}},
      {R"({"data":[]})", Ids{}},
      {R"({"data":[],"data":[]})", std::nullopt},
      {R"({"data":[{"id":"a","id":"b"}]})", std::nullopt},
      {R"({"models":[]})", std::nullopt},
      {R"({"data":[{"name":"a"}]})", std::nullopt},
      {R"({"data":[{"id":7}]})", std::nullopt},
      {R"({"data":{"id":"a"}})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      {R"({"data":[null]})", std::nullopt},
      {R"([[],1])", std::nullopt},
      {R"({"data":[["a","b"]]})", std::nullopt},
      {R"({"data":[]} x)", std::nullopt},
      {R"({"data":[]}{})", std::nullopt},
      {"<html>Bad gateway</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    const auto parsed = parse_model_list_response(body);
    ASSERT_EQ(parsed.has_value(), expected.has_value());
    if (!parsed) continue;
    Ids ids;
    for (const auto& item : parsed->data) ids.push_back(item.id);
    EXPECT_EQ(ids, *expected);
  }
}

class ModelListTest : public testing::TempHomeTest {
 protected:
  ModelListTest() { env_.set("KELVO_PROVIDER_ORIGIN", fake_.origin()); }
  FakeProvider fake_;
};

TEST_F(ModelListTest, AsksTheRightAddressWithTheRightCredential) {
  struct Case {
    const char* base;
    const char* key;
    const char* path;
    std::vector<std::pair<const char*, std::optional<std::string>>> headers;
  };
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      {"https://api.example.com/v1/", "sk-1", "/v1/models",
       {{"Authorization", "Bearer sk-1"}, {"x-api-key", none}, {"anthropic-version", none}}},
      {"https://api.example.com/v2", "sk-1", "/v2/v1/models", {{"Authorization", "Bearer sk-1"}}},
      {"https://api.example.com", "sk-1", "/v1/models", {{"Authorization", "Bearer sk-1"}}},
      {"https://api.anthropic.com/v1", "sk-ant-1", "/v1/models",
       {{"x-api-key", "sk-ant-1"}, {"anthropic-version", "2023-06-01"}, {"Authorization", none}}},
      {"https://api.example.com/v1", "", "/v1/models",
       {{"Authorization", none}, {"x-api-key", none}, {"anthropic-version", none}}},
  };
  fake_.body(200, R"({"data":[{"id":"gpt-4o"}]})");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.base);
    EXPECT_EQ(fetch_model_list(c.base, c.key), Ids{"gpt-4o"});
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().path, c.path);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(requests.back().header(name), value) << name;
  }
}

TEST_F(ModelListTest, KeepsTextModelsInReplyOrder) {
  fake_.body(200,
             R"({"data":[{"id":"gpt-4o"},{"id":"text-embedding-3-small"},{"id":"whisper-1"},{"id":"dall-e-3"},)"
             R"({"id":"GPT-4o-Realtime-Preview"},{"id":"o3-mini"},{"id":"\u001b]0;title\u0007gpt-4.1"}]})");
  EXPECT_EQ(fetch_model_list("https://api.example.com/v1", "sk-1"), (Ids{"gpt-4o", "o3-mini", "gpt-4.1"}));
}

TEST_F(ModelListTest, Failures) {
  const std::string none(NO_TEXT_MODELS_TEXT);
  struct Case {
    const char* name;
    FakeReply reply;
    std::string prefix;
    bool exact;
  };
  auto reply = [](int status, std::string body, FakeReply::End end = FakeReply::End::Close, bool silent = false) {
    FakeReply r;
    r.status = status;
    r.content_type = "application/json";
    r.pieces = {std::move(body)};
    r.end = end;
    r.silent_before_headers = silent;
    return r;
  };
  const std::vector<Case> cases = {
      {"401", reply(401, R"({"error":"bad key"})"), R"(HTTP request failed: HTTP status 401: {"error":"bad key"})", true},
      {"500 with escapes", reply(500, "down\x1b[2J"), "HTTP request failed: HTTP status 500: down", true},
      {"not JSON", reply(200, "<html>"), none, true},
      {"empty data", reply(200, R"({"data":[]})"), none, true},
      {"nothing survives the filter", reply(200, R"({"data":[{"id":"whisper-1"},{"id":"tts-1"}]})"), none, true},
      {"duplicate data", reply(200, R"({"data":[{"id":"a"}],"data":[{"id":"b"}]})"), none, true},
      {"body over the cap", reply(200, R"({"data":[{"id":")" + std::string(MODEL_LIST_BODY_CAP, 'a') + R"("}]})"),
       "Failed to read response body: ", false},
      {"body cut short", reply(200, R"({"data":[{"id":"gpt)", FakeReply::End::Cut), "Failed to read response body: ",
       false},
      {"no reply within the time limit", reply(200, "", FakeReply::End::Close, true), "HTTP request failed: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reply(c.reply);
    // Only the silent reply needs a short limit; the rest get the real one, so a loaded
    // machine cannot turn a read error into a timeout.
    const std::chrono::milliseconds limit =
        c.reply.silent_before_headers ? std::chrono::milliseconds(300) : MODEL_LIST_TIMEOUT;
    const auto result = fetch_model_list("https://api.example.com/v1", "sk-1", {limit});
    ASSERT_FALSE(result.has_value());
    if (c.exact) {
      EXPECT_EQ(result.error(), c.prefix);
    } else {
      EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
      EXPECT_GT(result.error().size(), c.prefix.size()) << "the client's error text is missing";
    }
  }
}

TEST_F(ModelListTest, RefusedConnectionAndUnsafeKey) {
  testing::RefusingPort closed;
  env_.set("KELVO_PROVIDER_ORIGIN", closed.origin());
  const auto refused = fetch_model_list("https://api.example.com/v1", "sk-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("HTTP request failed: ")) << refused.error();

  env_.set("KELVO_PROVIDER_ORIGIN", fake_.origin());
  const auto unsafe = fetch_model_list("https://api.example.com/v1", "sk-1\r\nHost: elsewhere");
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_NE(unsafe.error().find("control character"), std::string::npos) << unsafe.error();
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace kelvo::pipeline
