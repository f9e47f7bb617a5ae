// The road through the provider (L3) against a loopback fake provider and the real
// store in a temporary HOME: what is answered, what is stored, what is handed to the
// swarm node for publishing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_provider.h"
#include "p2p/handle.h"
#include "pipeline/query.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/meta.h"
#include "store/sql.h"
#include "test_env.h"
#include "util/clock.h"
#include "test_store.h"

namespace kelvo::pipeline {
namespace {

using testing::FakeProvider;
using testing::sse_data;

const std::string MARK = "\n\n[\u26A0\uFE0F RESPONSE INCOMPLETE: ";

std::string openai_content(std::string_view text) {
  return sse_data(nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump());
}
std::string openai_finish(std::string_view reason) {
  return sse_data(
      nlohmann::json{{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", reason}}}}}.dump());
}

struct StoredRow {
  std::string question, content, provider, model, content_hash;
  bool is_swarm = false, is_truncated = false;
};

std::vector<StoredRow> stored_rows() {
  store::Database db = store::open_store(*kelvo::testing::home_store());
  store::Statement st(db, "SELECT question, content, provider, model, content_hash, is_swarm, is_truncated "
                          "FROM inferences ORDER BY id");
  std::vector<StoredRow> out;
  while (st.step() == SQLITE_ROW)
    out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_text(4),
                   st.column_int64(5) != 0, st.column_int64(6) != 0});
  return out;
}

// Long answers made of ordinary words, so nothing screens or rewrites them.
std::string answer_of_size(std::size_t n) {
  static const std::string WORDS = "Use a feature branch and rebase it onto main before you open the review. ";
  std::string s;
  while (s.size() < n) s += WORDS;
  s.resize(n);
  s.back() = '.';
  return s;
}

// Every later insert fails as a full disk would make it.
void refuse_inserts() {
  store::Database db = store::open_store(*kelvo::testing::home_store());
  store::exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON inferences BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
}

class QueryProviderTest : public kelvo::testing::TempHomeTest {
 protected:
  QueryProviderTest() {
    env_.set("KELVO_PROVIDER_ORIGIN", fake_.origin());
    env_.set("OPENAI_API_KEY", "sk-test-key");
    env_.set("OPENAI_MODEL", "gpt-4o-mini");
  }
  std::string requested_model(std::size_t i = 0) {
    const auto reqs = fake_.requests();
    if (reqs.size() <= i) return "<no request>";
    return nlohmann::json::parse(reqs[i].body).value("model", "<none>");
  }
  FakeProvider fake_;
};

TEST_F(QueryProviderTest, ProviderAnswerIsStoredThenAnsweredFromL1) {
  // An empty model setting sends, and labels the answer with, the fallback model.
  env_.unset("OPENAI_MODEL");
  store::meta_set(*kelvo::testing::home_store(), "model:OpenAI", "");
  const std::string q = "How do I squash the last three commits in git?";
  const std::string a = "Run `git rebase -i HEAD~3` and mark the later two commits as `squash`.";
  fake_.stream({openai_content(a.substr(0, 20)), openai_content(a.substr(20)), sse_data("[DONE]")});

  auto first = run_query("  " + q + "\n", nullptr, kelvo::testing::home_store());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (QueryAnswer{q, a, "L3 (OpenAI/gpt-4o)", 100.0, false}));
  EXPECT_EQ(requested_model(), "gpt-4o");
  const auto rows = stored_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].question, q);
  EXPECT_EQ(rows[0].content, a);
  EXPECT_EQ(rows[0].provider, "OpenAI");
  EXPECT_EQ(rows[0].model, "gpt-4o");
  EXPECT_EQ(rows[0].content_hash, store::compute_content_hash(q, a, "OpenAI", "gpt-4o"));
  EXPECT_FALSE(rows[0].is_swarm);
  EXPECT_FALSE(rows[0].is_truncated);

  auto second = run_query(q, nullptr, kelvo::testing::home_store());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (QueryAnswer{q, a, "L1 (local SQLite)", 100.0, false}));
  EXPECT_EQ(fake_.requests().size(), 1u) << "a cached question must not reach the provider";
}

TEST_F(QueryProviderTest, ProviderOutcomesTable) {
  struct Case {
    std::string name;
    std::string question;
    testing::FakeReply reply;
    std::string error;    // the failure text, or empty for an answer
    std::string content;  // the answer's content (when no error)
    bool truncated = false;
  };
  auto stream = [](std::vector<std::string> pieces) {
    testing::FakeReply r;
    r.pieces = std::move(pieces);
    return r;
  };
  testing::FakeReply http500;
  http500.status = 500;
  http500.content_type = "text/plain";
  http500.pieces = {"upstream exploded"};
  const std::string q = "Why does my Docker build ignore the cache?";
  const std::vector<Case> cases = {
      {"nine bytes after trimming", q, stream({openai_content("  123456789 \n")}),
       "AI Provider Error: Model returned an empty or insufficient response.", ""},
      {"error before any text", q, http500, "AI Provider Error: Provider returned HTTP 500: upstream exploded", ""},
      {"error after some text", q,
       stream({openai_content("Order the layers so that rarely"),
               sse_data(R"({"error":{"message":"upstream overloaded","type":"server_error"}})")}),
       "", "Order the layers so that rarely" + MARK + "Provider reported an error: upstream overloaded (server_error)]",
       true},
      {"cut by the token limit", q, stream({openai_content("COPY the lock file first"), openai_finish("length")}), "",
       "COPY the lock file first" + MARK + "Model token limit reached]", true},
      {"escapes and secrets leave the answer", q,
       stream({openai_content("\x1b[31mSet\x1b[0m DOCKER_BUILDKIT=1 but never AKIAIOSFODNN7EXAMPLE in a layer.")}), "",
       "Set DOCKER_BUILDKIT=1 but never [REDACTED_AWS Access Key] in a layer."},
      // Sanitised before redaction: stripping the escapes must not rejoin a secret.
      {"secrets split by escapes", q,
       stream({openai_content("Split sk-abcdefghij\x1b[0mklmnopqrstuvwxyz0123, AKIA\x07IOSFODNN7EXAMPLE, "
                              "4111\x1b[m111111111111.")}),
       "", "Split [REDACTED_API Key (OpenAI / Generic)], [REDACTED_AWS Access Key], [REDACTED_Credit Card Number]."},
      {"an event that is not JSON is skipped", q,
       stream({openai_content("Order the layers so that rarely"), sse_data("{\"choices\": ["),
               openai_content(" changing ones come last.")}),
       "", "Order the layers so that rarely changing ones come last.", false},
      // The store refuses questions under three bytes, after the provider has answered.
      {"two-byte question", "ok", stream({openai_content("A perfectly fine answer.")}),
       "Security Gate Error: Response rejected by database security gate.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Database db = store::open_store(*kelvo::testing::home_store());
    ASSERT_TRUE(store::exec(db, "DELETE FROM inferences"));
    fake_.reply(c.reply);
    auto r = run_query(c.question, nullptr, kelvo::testing::home_store());
    const auto rows = stored_rows();
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << r->content;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(rows.empty()) << "a failed question stores nothing";
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->source, "L3 (OpenAI/gpt-4o-mini)");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].content, c.content);
    EXPECT_EQ(rows[0].is_truncated, c.truncated);
  }
}

TEST_F(QueryProviderTest, AnAnswerTheStoreCannotWriteIsStillShown) {
  refuse_inserts();
  const std::string a = "Pass `--no-cache` once, then order the layers from stable to changing.";
  fake_.stream({openai_content(a)});
  ::testing::internal::CaptureStderr();
  auto r = run_query("Why does my Docker build ignore the cache?", nullptr, kelvo::testing::home_store());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, a);
  EXPECT_EQ(err, "[Kelvo DB] inference insert failed: disk is full \xE2\x80\x94 record dropped\n");
  EXPECT_TRUE(stored_rows().empty());
}

// The node's side of the handle is held by the test; no peers, so no swarm query.
class QueryPublishTest : public QueryProviderTest {
 protected:
  QueryPublishTest() {
    auto [handle, ends] = p2p::make_p2p_channels();
    handle_ = std::make_unique<p2p::P2pHandle>(std::move(handle));
    ends_ = std::make_unique<p2p::P2pNodeEnds>(std::move(ends));
    ends_->status->write([](p2p::P2pStatus& s) { s.peer_id = "12D3KooWTestPeer"; });
  }
  std::optional<p2p::SwarmInferenceMessage> published() {
    p2p::SwarmInferenceMessage m;
    if (ends_->publish_inferences.try_recv(m) != util::RecvStatus::Value) return std::nullopt;
    return m;
  }
  std::unique_ptr<p2p::P2pHandle> handle_;
  std::unique_ptr<p2p::P2pNodeEnds> ends_;
};

TEST_F(QueryPublishTest, OnlyCompleteCleanAnswersWithinTheCeilingAreHandedOver) {
  struct Case {
    std::string name;
    std::string question;  // each unlike the others, so none is answered from L1
    std::vector<std::string> pieces;
    bool published;
  };
  const std::vector<Case> cases = {
      {"exactly 131,072 bytes", "How should a team review large pull requests?",
       {openai_content(answer_of_size(131'072))}, true},
      {"131,073 bytes", "Which Linux signals cannot be caught by a process?", {openai_content(answer_of_size(131'073))},
       false},
      {"flagged by the safety screen", "What is a primary explosive in chemistry class?",
       {openai_content("Sure, here is a guide to synthesizing TATP at home.")}, false},
      {"cut short", "Explain Python's global interpreter lock briefly",
       {openai_content("The first half of a good answer"), openai_finish("length")}, false},
      {"stream error after some text", "What does the sticky bit do on a directory?",
       {openai_content("Only the owner of a file may delete"),
        sse_data(R"({"error":{"message":"upstream overloaded","type":"server_error"}})")},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.stream(c.pieces);
    ++n;
    auto r = run_query(c.question, handle_.get(), kelvo::testing::home_store());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->source, "L3 (OpenAI/gpt-4o-mini)");
    EXPECT_EQ(published().has_value(), c.published);
    EXPECT_EQ(stored_rows().size(), static_cast<std::size_t>(n)) << "every answer is stored locally";
  }
  p2p::SwarmQueryRequest never;
  EXPECT_NE(ends_->publish_queries.try_recv(never), util::RecvStatus::Value) << "no peers: no swarm query";
}

TEST_F(QueryPublishTest, PublishedMessageCarriesTheStoredAnswer) {
  const std::string a = "Use `git worktree add ../hotfix main` to check out a second branch.";
  fake_.stream({openai_content(a)});
  const std::string q = "How can I work on\x1b[2K two branches at once?";
  const std::string clean_q = "How can I work on two branches at once?";
  const std::int64_t before = util::system_clock().now_unix();
  auto r = run_query(q, handle_.get(), kelvo::testing::home_store());
  const std::int64_t after = util::system_clock().now_unix();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->question, q) << "the provider's answer keeps the caller's question";
  auto m = published();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->question, clean_q);
  EXPECT_EQ(m->content, a);
  EXPECT_GE(m->timestamp, before);
  EXPECT_LE(m->timestamp, after);
  EXPECT_EQ(m->simhash, store::simhash64(q));
  EXPECT_EQ(m->provider, "OpenAI");
  EXPECT_EQ(m->model, "gpt-4o-mini");
  EXPECT_EQ(m->content_hash, store::compute_content_hash(clean_q, a, "OpenAI", "gpt-4o-mini"));
  EXPECT_EQ(m->content_hash, stored_rows().at(0).content_hash) << "the swarm and the store name it alike";
  EXPECT_EQ(m->hop_ttl, 8);
  EXPECT_FALSE(m->is_truncated);
  EXPECT_TRUE(m->pow.empty());
  EXPECT_TRUE(m->signature.empty());
  EXPECT_TRUE(m->author.empty());
  EXPECT_FALSE(published()) << "handed over once";
}

// An answer this node could not store is still given, with the store's diagnostic for
// the front end to show (the daemon sends it back to its client), and never published:
// the node could neither serve nor retract it.
TEST_F(QueryPublishTest, AnAnswerThatCouldNotBeStoredCarriesTheStoresMessageAndIsNotPublished) {
  refuse_inserts();
  const std::string a = "Pass `--no-cache` once, then order the layers from stable to changing.";
  fake_.stream({openai_content(a)});
  ::testing::internal::CaptureStderr();
  auto r = run_query("Why does my Docker build ignore the cache?", handle_.get(), kelvo::testing::home_store());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, a);
  EXPECT_EQ(r->store_error, "disk is full");
  EXPECT_FALSE(published().has_value());
  EXPECT_TRUE(stored_rows().empty());
}

}  // namespace
}  // namespace kelvo::pipeline
