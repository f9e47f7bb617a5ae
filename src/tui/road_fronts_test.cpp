// One set of questions through every front end of the question road: `ask` in
// process, the daemon's handler, the `mcp` tool and the terminal UI. Each must reach
// the same outcome, shown in its own words; the swarm answers only the front ends
// that hold a node (the daemon and the UI).
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/commands.h"
#include "cli/daemon_server.h"
#include "cli/mcp.h"
#include "fake_provider.h"
#include "p2p/signing.h"
#include "store/database.h"
#include "store/meta.h"
#include "store/providers.h"
#include "store/sql.h"
#include "store/test_rows.h"
#include "store/tombstones.h"
#include "test_env.h"
#include "tui/app.h"
#include "tui/app_probe.h"
#include "util/clock.h"
#include "test_store.h"

namespace kelvo::tui {
namespace {

using namespace std::chrono_literals;

std::string openai_content(std::string_view text) {
  return testing::sse_data(nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump());
}

enum class Front { Ask, Daemon, Mcp, Ui };
constexpr Front FRONTS[] = {Front::Ask, Front::Daemon, Front::Mcp, Front::Ui};
std::string_view name(Front f) {
  switch (f) {
    case Front::Ask: return "ask";
    case Front::Daemon: return "daemon";
    case Front::Mcp: return "mcp";
    case Front::Ui: return "ui";
  }
  return "";
}
bool holds_node(Front f) { return f == Front::Daemon || f == Front::Ui; }

// What a front end ended with: the text it showed and what the store holds after.
struct Outcome {
  std::string shown;
  std::int64_t rows = 0;
  std::int64_t truncated = 0;
  std::int64_t swarm = 0;
};

struct Expect {
  std::string fragment;  // in every front end's text
  std::int64_t rows, truncated, swarm;
};

struct Case {
  std::string label;
  std::string question = "How do I rotate logs with logrotate?";
  std::optional<store::test::Row> cached;
  std::optional<std::uint64_t> freshness_idx, threshold_idx;
  bool key = false;
  std::optional<testing::FakeReply> provider;
  std::optional<std::string> peer_answer;  // what a connected peer answers
  bool peer_answer_retracted = false;
  Expect expect;
  std::optional<Expect> with_node;  // when a node changes the outcome
};

class RoadFrontsTest : public testing::TempHomeTest {
 protected:
  RoadFrontsTest() {
    store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0");
    store::meta_set(*kelvo::testing::home_store(), "terms_accepted", "true");
    env_.set("KELVO_PROVIDER_ORIGIN", fake_.origin());
    env_.set("OPENAI_MODEL", "gpt-4o-mini");
  }

  void reset_store() {
    auto db = store::open_store(*kelvo::testing::home_store());
    for (const char* t : {"inferences", "tombstones"}) store::exec(db.get(), (std::string("DELETE FROM ") + t).c_str());
    store::save_setting(*kelvo::testing::home_store(), store::META_FRESHNESS_IDX, 0);
    store::save_setting(*kelvo::testing::home_store(), store::META_THRESHOLD_IDX, 3);
  }

  std::int64_t rows(const char* where) {
    auto db = store::open_store(*kelvo::testing::home_store());
    return store::query_int64(db.get(), std::string("SELECT COUNT(*) FROM inferences WHERE ") + where).value_or(-1);
  }

  // The node's side: one connected peer, answering every query it sees with `answer`.
  struct Node {
    p2p::P2pHandle handle;
    p2p::P2pNodeEnds ends;
    std::atomic<bool> stop{false};
    std::thread responder;
    ~Node() {
      stop = true;
      if (responder.joinable()) responder.join();
    }
  };
  std::unique_ptr<Node> make_node(const Case& c) {
    auto [handle, ends] = p2p::make_p2p_channels();
    auto node = std::unique_ptr<Node>(new Node{std::move(handle), std::move(ends)});
    node->ends.status->write([&](p2p::P2pStatus& s) {
      s.peer_id = "12D3KooWSelf";
      s.peers = c.peer_answer ? 1 : 0;
    });
    if (c.peer_answer) {
      node->responder = std::thread([n = node.get(), c] {
        while (!n->stop) {
          p2p::SwarmQueryRequest q;
          if (n->ends.publish_queries.recv_timeout(q, 20ms) != util::RecvStatus::Value) continue;
          p2p::SwarmQueryResponse r;
          r.request_id = q.request_id;
          r.responder_peer_id = "12D3KooWPeer";
          r.question = q.question;
          r.content = *c.peer_answer;
          r.simhash = q.simhash;
          r.provider = "Anthropic";
          r.model = "claude";
          r.content_hash = p2p::response_content_hash(r);
          if (c.peer_answer_retracted) store::add_tombstone(*kelvo::testing::home_store(), r.content_hash, r.simhash, "retracted");
          n->ends.received_responses->deliver(r);
        }
      });
    }
    return node;
  }

  Outcome run(Front front, const Case& c) {
    reset_store();
    if (c.cached) store::test::insert_row(*c.cached);
    if (c.freshness_idx) store::save_setting(*kelvo::testing::home_store(), store::META_FRESHNESS_IDX, *c.freshness_idx);
    if (c.threshold_idx) store::save_setting(*kelvo::testing::home_store(), store::META_THRESHOLD_IDX, *c.threshold_idx);
    testing::ScopedEnv env;
    if (c.key) env.set("OPENAI_API_KEY", "sk-test-key");
    if (c.provider) fake_.reply(*c.provider);
    Outcome out;
    switch (front) {
      case Front::Ask: {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        cli::ask_command({c.question});
        out.shown = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        break;
      }
      case Front::Daemon: {
        auto node = make_node(c);
        const auto reply = cli::answer_ipc_request(cli::IpcAsk{c.question}, &node->handle, kelvo::testing::home_store());
        if (const auto* a = std::get_if<cli::IpcAnswer>(&reply)) out.shown = a->content;
        if (const auto* e = std::get_if<cli::IpcError>(&reply)) out.shown = e->message;
        break;
      }
      case Front::Mcp:
        out.shown = cli::mcp_ask(kelvo::testing::home_store(), c.question).text;
        break;
      case Front::Ui: {
        auto node = make_node(c);
        App app = AppProbe::started(AppServices{[&](const store::StoreHandle&) -> std::optional<p2p::P2pHandle> {
          auto [handle, ends] = p2p::make_p2p_channels();
          handle.status = node->handle.status;
          handle.responses = node->handle.responses;
          handle.query_tx = node->handle.query_tx;
          handle.inference_tx = node->handle.inference_tx;
          return std::move(handle);
        }});
        AppProbe::body(app).width = 80;
        AppProbe::body(app).height = 20;
        AppProbe::ask(app).insert(c.question);
        app.handle_event(term::KeyEvent::key(term::KeyCode::Enter));
        for (auto until = std::chrono::steady_clock::now() + 10s; AppProbe::road(app) && std::chrono::steady_clock::now() < until;) {
          app.tick();
          std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(AppProbe::road(app)) << c.label;
        if (AppProbe::viewer(app)) out.shown = AppProbe::viewer(app)->content();
        break;
      }
    }
    out.rows = rows("1");
    out.truncated = rows("is_truncated = 1");
    out.swarm = rows("is_swarm = 1");
    return out;
  }

  testing::FakeProvider fake_;
};

TEST_F(RoadFrontsTest, EveryFrontEndReachesTheSameOutcome) {
  const std::int64_t now = util::system_clock().now_unix();
  const std::string answer = "Rotate with logrotate daily and compress old files.";
  const Expect no_key{"threshold (85%)", 0, 0, 0};
  const Case cases[] = {
      {.label = "cache hit",
       .cached = store::test::Row{.question = "How do I rotate logs with logrotate?", .content = "Use logrotate -f.", .timestamp = now},
       .expect = {"Use logrotate -f.", 1, 0, 0}},
      {.label = "freshness: a day-old answer is past a 24 hour window",
       .cached = store::test::Row{.question = "How do I rotate logs with logrotate?", .content = "Use logrotate -f.",
                                  .timestamp = now - 90'000},
       .freshness_idx = 1,
       .expect = {"threshold (85%)", 1, 0, 0}},
      {.label = "threshold: the configured one is used", .threshold_idx = 6, .expect = {"threshold (99%)", 0, 0, 0}},
      {.label = "DLP block", .question = "why does AKIAIOSFODNN7EXAMPLE fail?", .key = true, .expect = {"AWS", 0, 0, 0}},
      {.label = "no key", .expect = no_key},
      {.label = "provider answer",
       .key = true,
       .provider = testing::FakeReply{.pieces = {openai_content(answer), testing::sse_data("[DONE]")}},
       .expect = {answer, 1, 0, 0}},
      {.label = "swarm answer",
       .peer_answer = "Peers answer from their own caches first.",
       .expect = no_key,
       .with_node = Expect{"Peers answer from their own caches first.", 1, 0, 1}},
      {.label = "tombstoned swarm answer",
       .peer_answer = "Peers answer from their own caches first.",
       .peer_answer_retracted = true,
       .expect = no_key},
      {.label = "provider error",
       .key = true,
       .provider = testing::FakeReply{.status = 500, .content_type = "application/json",
                                      .pieces = {R"({"error":{"message":"boom"}})"}},
       .expect = {"boom", 0, 0, 0}},
      // The partial answer is kept, marked and stored as truncated, never published.
      {.label = "stream error after some text",
       .key = true,
       .provider = testing::FakeReply{.pieces = {openai_content("A partial answer before the failure"),
                                                 testing::sse_data(R"({"error":{"message":"upstream overloaded","type":"server_error"}})")}},
       .expect = {"A partial answer before the failure", 1, 1, 0}},
      {.label = "cut stream",
       .key = true,
       .provider = testing::FakeReply{.pieces = {openai_content("A partial answer that stops")},
                                      .end = testing::FakeReply::End::Cut},
       .expect = {"A partial answer that stops", 1, 1, 0}},
  };
  for (const auto& c : cases) {
    for (const Front front : FRONTS) {
      const Expect& e = holds_node(front) && c.with_node ? *c.with_node : c.expect;
      const Outcome o = run(front, c);
      const std::string where = c.label + " via " + std::string(name(front));
      EXPECT_NE(o.shown.find(e.fragment), std::string::npos) << where << ": " << o.shown;
      EXPECT_EQ(o.rows, e.rows) << where;
      EXPECT_EQ(o.truncated, e.truncated) << where;
      EXPECT_EQ(o.swarm, e.swarm) << where;
    }
  }
}

}  // namespace
}  // namespace kelvo::tui
