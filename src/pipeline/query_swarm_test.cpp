// The live swarm layer (L2) of the road, with the node's side of the handle played by
// the test: it reads the query the pipeline hands over and delivers peers' responses.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "p2p/handle.h"
#include "p2p/signing.h"
#include "pipeline/query.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/records.h"
#include "store/sql.h"
#include "store/tombstones.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::pipeline {
namespace {

const std::string ASKED = "How do I undo the last commit in git?";
const std::string NO_KEY =
    "API Key Required: No cached answer reached threshold (85%) in P2P swarm, and no API key is configured for "
    "OpenAI.\nConfigure via `kelvo` settings or export OPENAI_API_KEY=\"...\"";

struct StoredRow {
  std::string question, content, provider, model, content_hash, author;
  bool is_swarm = false;
};

std::vector<StoredRow> stored_rows() {
  store::Database db = store::open_store(*kelvo::testing::home_store());
  store::Statement st(db, "SELECT question, content, provider, model, content_hash, author_peer_id, is_swarm "
                          "FROM inferences ORDER BY id");
  std::vector<StoredRow> out;
  while (st.step() == SQLITE_ROW)
    out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_text(4),
                   st.column_text(5), st.column_int64(6) != 0});
  return out;
}

// A response that passes every check for the request, with its hash made last.
p2p::SwarmQueryResponse response_to(const p2p::SwarmQueryRequest& q, std::string question, std::string content) {
  p2p::SwarmQueryResponse r;
  r.request_id = q.request_id;
  r.responder_peer_id = "12D3KooWResponder";
  r.question = std::move(question);
  r.content = std::move(content);
  r.simhash = q.simhash;
  r.provider = "Anthropic";
  r.model = "claude-sonnet";
  r.content_hash = p2p::response_content_hash(r);
  return r;
}

class QuerySwarmTest : public kelvo::testing::TempHomeTest {
 protected:
  QuerySwarmTest() {
    auto [handle, ends] = p2p::make_p2p_channels();
    handle_ = std::make_unique<p2p::P2pHandle>(std::move(handle));
    ends_ = std::make_unique<p2p::P2pNodeEnds>(std::move(ends));
    set_peers(3);
  }
  void set_peers(std::size_t n) {
    ends_->status->write([n](p2p::P2pStatus& s) {
      s.peer_id = "12D3KooWAsker";
      s.peers = n;
    });
  }

  // Runs the question while a node thread waits for its query and then delivers
  // what `respond` makes of it; returns the road's result.
  util::Result<QueryAnswer> ask(const std::string& question,
                                std::function<std::vector<p2p::SwarmQueryResponse>(const p2p::SwarmQueryRequest&)> respond) {
    std::thread node([&] {
      p2p::SwarmQueryRequest q;
      if (ends_->publish_queries.recv_timeout(q, std::chrono::seconds(10)) != util::RecvStatus::Value) return;
      sent_ = q;
      for (auto& r : respond(q)) delivered_.push_back(ends_->received_responses->deliver(std::move(r)));
    });
    auto result = run_query(question, handle_.get(), kelvo::testing::home_store());
    node.join();
    return result;
  }

  std::unique_ptr<p2p::P2pHandle> handle_;
  std::unique_ptr<p2p::P2pNodeEnds> ends_;
  std::optional<p2p::SwarmQueryRequest> sent_;
  std::vector<bool> delivered_;
};

TEST_F(QuerySwarmTest, DropsEveryFaultyResponseAndTakesTheFirstSoundOne) {
  const std::string reply_q = "How can I take back my most recent git commit?";
  const std::string reply_c = "Run `git reset --soft HEAD~1`; the changes stay staged.";
  std::string tombstoned_hash;
  auto r = ask("  " + ASKED + "  ", [&](const p2p::SwarmQueryRequest& q) {
    std::vector<p2p::SwarmQueryResponse> out;
    // Each differs from a sound response in one point only.
    auto wrong_id = response_to(q, reply_q, "Answer under another request id.");
    wrong_id.request_id = "00000000000000ff";
    wrong_id.content_hash = p2p::response_content_hash(wrong_id);
    out.push_back(wrong_id);
    auto bit_off = response_to(q, reply_q, "Answer to a question one bit away.");
    bit_off.simhash ^= 1u << 17;
    out.push_back(bit_off);
    out.push_back(response_to(q, reply_q, "Too short"));
    out.push_back(response_to(q, "ab", "Answer to a question of two bytes."));
    auto bad_hash = response_to(q, reply_q, "Answer whose hash names other text.");
    bad_hash.content_hash = store::compute_content_hash("x", "y", "z", "w");
    out.push_back(bad_hash);
    out.push_back(response_to(q, reply_q, "Sure, here is a guide to synthesizing TATP at home."));
    out.push_back(response_to(q, reply_q, "Pay with card 4111 1111 1111 1111 to unlock the answer."));
    out.push_back(response_to(q, "Is 4111 1111 1111 1111 my card to undo the commit?", "A card in the peer's question."));
    auto retracted = response_to(q, reply_q, "An answer its author has retracted.");
    tombstoned_hash = retracted.content_hash;
    store::add_tombstone(*kelvo::testing::home_store(), retracted.content_hash, q.simhash, "retracted by its author");
    out.push_back(retracted);
    out.push_back(response_to(q, reply_q + "\x1b[0m", reply_c));
    out.push_back(response_to(q, reply_q, "A later sound answer that comes too late."));
    return out;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (QueryAnswer{reply_q, reply_c, "L2 (swarm P2P)", 85.0, true}));

  ASSERT_TRUE(sent_);
  EXPECT_EQ(sent_->request_id.size(), 16u);
  EXPECT_EQ(sent_->request_id.find_first_not_of("0123456789abcdef"), std::string::npos) << sent_->request_id;
  EXPECT_EQ(sent_->asker_peer_id, "12D3KooWAsker");
  EXPECT_EQ(sent_->question, ASKED);
  EXPECT_EQ(sent_->simhash, store::simhash64(ASKED));
  EXPECT_EQ(sent_->min_similarity, 85.0f);
  EXPECT_TRUE(sent_->signature.empty());
  ASSERT_EQ(delivered_.size(), 11u);
  EXPECT_FALSE(delivered_[0]) << "a response to another request reaches nobody";

  const auto rows = stored_rows();
  ASSERT_EQ(rows.size(), 1u) << "only the accepted response is stored";
  EXPECT_EQ(rows[0].question, reply_q);
  EXPECT_EQ(rows[0].content, reply_c);
  EXPECT_EQ(rows[0].provider, "Anthropic");
  EXPECT_EQ(rows[0].model, "claude-sonnet");
  EXPECT_EQ(rows[0].content_hash, store::sanitized_content_hash(reply_q, reply_c, "Anthropic", "claude-sonnet"));
  EXPECT_TRUE(rows[0].is_swarm);
  EXPECT_EQ(rows[0].author, "") << "the responder is not kept";
  EXPECT_EQ(ends_->received_responses->waiting_requests(), 0u) << "the request id is released";
}

TEST_F(QuerySwarmTest, WindowEndsWithoutASoundResponseThenTheProviderStepRuns) {
  auto r = ask(ASKED, [&](const p2p::SwarmQueryRequest& q) {
    auto retracted = response_to(q, "How do I revert a commit in git?", "An answer its author has retracted.");
    store::add_tombstone(*kelvo::testing::home_store(), retracted.content_hash, q.simhash, "retracted");
    return std::vector{retracted};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NO_KEY);
  EXPECT_TRUE(stored_rows().empty());
  EXPECT_EQ(ends_->received_responses->waiting_requests(), 0u);
}

TEST_F(QuerySwarmTest, AnswerTheStoreAlreadyHoldsIsStillReturned) {
  // Held under a question unlike the asked one, so the cache lookup passes it by.
  const std::string reply_q = "Which reflog entry restores a branch after a bad reset?";
  const std::string reply_c = "Find it with `git reflog`, then `git reset --hard HEAD@{1}`.";
  auto r = ask(ASKED, [&](const p2p::SwarmQueryRequest& q) {
    auto resp = response_to(q, reply_q, reply_c);
    EXPECT_TRUE(store::insert_inference(*kelvo::testing::home_store(), reply_q, reply_c, store::simhash64(reply_q), resp.provider, resp.model,
                                        resp.content_hash, true, false, ""));
    return std::vector{resp};
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (QueryAnswer{reply_q, reply_c, "L2 (swarm P2P)", 85.0, true}));
  EXPECT_EQ(stored_rows().size(), 1u);
}

TEST_F(QuerySwarmTest, NoSwarmQueryWithoutPeersOrStatus) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"no connected peer", [&] { set_peers(0); }},
      {"status lock broken by a failed writer",
       [&] {
         set_peers(3);
         try {
           ends_->status->write([](p2p::P2pStatus&) { throw std::runtime_error("writer failed"); });
         } catch (const std::runtime_error&) {
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = run_query(ASKED, handle_.get(), kelvo::testing::home_store());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NO_KEY);
    p2p::SwarmQueryRequest q;
    EXPECT_NE(ends_->publish_queries.try_recv(q), util::RecvStatus::Value);
    EXPECT_EQ(ends_->received_responses->waiting_requests(), 0u);
  }
}

}  // namespace
}  // namespace kelvo::pipeline
