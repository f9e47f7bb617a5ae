// The terminal UI's question road and its tick, with the node's side of the handle
// held by the test and the provider faked on loopback; MEMORY paging and deletion.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_provider.h"
#include "p2p/signing.h"
#include "p2p/test_records.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/meta.h"
#include "store/profile.h"
#include "store/sql.h"
#include "store/test_rows.h"
#include "store/tombstones.h"
#include "test_env.h"
#include "tui/app.h"
#include "tui/app_probe.h"
#include "tui/terms.h"
#include "term/terminal.h"
#include "util/clock.h"
#include "util/text.h"
#include "test_store.h"

namespace kelvo::tui {
namespace {

using namespace std::chrono_literals;
using term::KeyCode;
using term::KeyEvent;
namespace KeyModifiers = term::KeyModifiers;

std::string openai_content(std::string_view text) {
  return testing::sse_data(nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump());
}

std::string utf8(const std::vector<char32_t>& v) {
  std::string s;
  for (char32_t c : v) util::append_utf8(s, c);
  return s;
}

// The viewer's title row of a 100 x 12 frame.
std::string title_row(App& app) {
  term::TestBackend backend(100, 12);
  term::Terminal t(backend);
  (void)t.init();
  t.draw([&](term::Buffer& b, term::Rect a) { app.draw(b, a); });
  return backend.row(1);
}

// A peer's answer to the query the road sent.
p2p::SwarmQueryResponse peer_response(const p2p::SwarmQueryRequest& sent, std::uint64_t simhash, std::string content) {
  p2p::SwarmQueryResponse r;
  r.request_id = sent.request_id;
  r.responder_peer_id = "12D3KooWPeer";
  r.question = sent.question;
  r.content = std::move(content);
  r.simhash = simhash;
  r.provider = "Anthropic";
  r.model = "claude";
  r.content_hash = p2p::response_content_hash(r);
  return r;
}

// 400 answers, one a second back in time from the newest: newest first, row i is the
// i-th listed.
void store_400_answers() {
  auto db = store::open_store(*kelvo::testing::home_store());
  store::exec(db.get(), "BEGIN");
  for (int i = 0; i < 400; ++i)
    store::test::insert_row(db.get(), {.question = "question number " + std::to_string(i) + " about something?",
                                       .timestamp = 1'700'000'000 - i});
  store::exec(db.get(), "COMMIT");
}

class RoadTest : public testing::TempHomeTest {
 protected:
  RoadTest() { store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0"); }
  // An App whose node side the test holds, with `peers` connected peers.
  App app_with_node(std::size_t peers) {
    App app = AppProbe::started(AppServices{[this](const store::StoreHandle&) -> std::optional<p2p::P2pHandle> {
      auto [handle, ends] = p2p::make_p2p_channels();
      ends_ = std::make_unique<p2p::P2pNodeEnds>(std::move(ends));
      return std::move(handle);
    }});
    ends_->status->write([peers](p2p::P2pStatus& s) {
      s.peer_id = "12D3KooWSelf";
      s.peers = peers;
    });
    AppProbe::body(app).width = 80;
    AppProbe::body(app).height = 20;
    AppProbe::clock(app) = clock_;
    return app;
  }
  // Enter on `q`, then the road's first step taken in (it runs on its own thread).
  void submit(App& app, const std::string& q) {
    AppProbe::ask(app).insert(q);
    app.handle_event(KeyEvent::key(KeyCode::Enter));
    EXPECT_TRUE(app.wait_for_question(30s));
  }
  // Ticks until done() or 10 s.
  bool tick_until(App& app, const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      app.tick();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::int64_t rows(const char* where = "1") {
    auto db = store::open_store(*kelvo::testing::home_store());
    return store::query_int64(db.get(), std::string("SELECT COUNT(*) FROM inferences WHERE ") + where).value_or(-1);
  }
  std::unique_ptr<p2p::P2pNodeEnds> ends_;
  std::shared_ptr<util::ManualSteadyClock> clock_ = std::make_shared<util::ManualSteadyClock>();
};

TEST(AskEditor, KeySequences) {
  using K = KeyEvent;
  struct Case {
    std::vector<K> keys;
    std::size_t width;
    std::string text;
    std::size_t cursor;
  } cases[] = {
      {{K::character(U'a'), K::character(U'é'), K::character(U'中')}, 10, "aé中", 3},
      {{K::character(U'a'), K::character(U'b'), K::key(KeyCode::Left), K::key(KeyCode::Backspace)}, 10, "b", 0},
      {{K::character(U'a'), K::key(KeyCode::Home), K::key(KeyCode::Delete), K::character(U'z')}, 10, "z", 1},
      {{K::character(U'a', KeyModifiers::CONTROL), K::character(U'b', KeyModifiers::ALT), K::character(U'c')}, 10, "c", 1},
      {{K::key(KeyCode::Right), K::key(KeyCode::Left), K::key(KeyCode::Backspace)}, 10, "", 0},
      // Up from the second wrapped row goes to the same column of the first.
      {{K::character(U'a'), K::character(U'b'), K::character(U'c'), K::character(U'd'), K::character(U'e'), K::key(KeyCode::Up)}, 3, "abcde", 2},
      {{K::character(U'a'), K::character(U'b'), K::character(U'c'), K::character(U'd'), K::key(KeyCode::Home), K::key(KeyCode::Down)}, 3, "abcd", 3},
      {{K::character(U'x'), K::key(KeyCode::Up)}, 3, "x", 0},
      {{K::character(U'x'), K::key(KeyCode::Home), K::key(KeyCode::Down)}, 3, "x", 1},
  };
  for (const auto& c : cases) {
    App app;
    AppProbe::ask(app).set_wrap_width(c.width);
    for (const auto& k : c.keys) app.handle_event(k);
    EXPECT_EQ(utf8(AppProbe::ask(app).chars()), c.text);
    EXPECT_EQ(AppProbe::ask(app).cursor(), c.cursor) << c.text;
  }
  App full;
  for (int i = 0; i < 81; ++i) full.handle_event(K::character(U'x'));
  EXPECT_EQ(AppProbe::ask(full).chars().size(), 80u);
  App paste;
  AppProbe::ask(paste).insert(std::string(75, 'y'));
  AppProbe::ask(paste).insert("0123456789");
  EXPECT_EQ(utf8(AppProbe::ask(paste).chars()), std::string(75, 'y') + "01234");
  App lines;
  AppProbe::ask(lines).insert("one\ntwo\nthree");
  AppProbe::ask(lines).set_cursor(5);
  lines.handle_event(K::key(KeyCode::Home));
  EXPECT_EQ(AppProbe::ask(lines).cursor(), 4u);  // to the line feed, not to a wrapped row
  lines.handle_event(K::key(KeyCode::End));
  EXPECT_EQ(AppProbe::ask(lines).cursor(), 7u);
}

TEST_F(RoadTest, CacheHitOpensTheAnswerWithItsLabels) {
  store::test::insert_row({.question = "How do I enable WAL mode in SQLite?", .timestamp = 1'700'000'000});
  App app = app_with_node(0);
  submit(app, "  How do I enable WAL mode in SQLite?  ");
  ASSERT_TRUE(AppProbe::viewer(app));
  EXPECT_EQ(AppProbe::viewer(app)->content(), "# How do I enable WAL mode in SQLite?\n\nRun PRAGMA journal_mode = WAL once per database file.");
  EXPECT_EQ(AppProbe::viewer(app)->header()->provider_label, "OpenAI");
  EXPECT_EQ(AppProbe::viewer(app)->header()->model_label, "gpt-4o");
  EXPECT_TRUE(AppProbe::viewer(app)->record());  // it can be deleted from here
  EXPECT_EQ(store::load_profile_simhashes(*kelvo::testing::home_store()).size(), 1u);
  EXPECT_EQ(utf8(AppProbe::ask(app).chars()), "  How do I enable WAL mode in SQLite?  ");  // the input keeps its text
  app.handle_event(KeyEvent::key(KeyCode::Esc));  // on ASK, Esc also empties it
  EXPECT_TRUE(AppProbe::ask(app).chars().empty());
}

TEST_F(RoadTest, SensitiveQuestionIsBlockedAndNothingIsRecorded) {
  App app = app_with_node(2);
  AppProbe::ask(app).insert("why does AKIAIOSFODNN7EXAMPLE fail?");
  app.handle_event(KeyEvent::key(KeyCode::Enter));
  // Shown at once, with no road started: the screens need no store.
  EXPECT_FALSE(AppProbe::road(app));
  ASSERT_TRUE(AppProbe::viewer(app));
  EXPECT_EQ(AppProbe::viewer(app)->content().rfind("# \u26A0\uFE0F Sensitive Data Detected\n\nThis query appears to contain **", 0), 0u);
  EXPECT_FALSE(AppProbe::viewer(app)->header());
  EXPECT_TRUE(tick_until(app, [&] { return !AppProbe::road(app); }));  // the road ends there
  EXPECT_TRUE(store::load_profile_simhashes(*kelvo::testing::home_store()).empty());
  app.handle_event(KeyEvent::key(KeyCode::Esc));
  submit(app, "   ");  // blanks submit nothing
  EXPECT_FALSE(AppProbe::viewer(app));
}

TEST_F(RoadTest, SwarmAnswerArrivesThroughTheTick) {
  App app = app_with_node(1);
  const std::string q = "How does distributed P2P inference work?";
  submit(app, q);
  ASSERT_TRUE(AppProbe::road(app));
  EXPECT_NE(AppProbe::viewer(app)->content().find("Scanning P2P Swarm (1 connected peer)..."), std::string::npos);
  // Before its send time (50 to 300 ms on the road's clock) nothing leaves.
  clock_->advance(49ms);
  ASSERT_TRUE(clock_->wait_for_pausing_loop());
  app.tick();
  p2p::SwarmQueryRequest sent;
  EXPECT_EQ(ends_->publish_queries.try_recv(sent), util::RecvStatus::Empty);
  clock_->advance(251ms);
  ASSERT_EQ(ends_->publish_queries.recv_timeout(sent, 5s), util::RecvStatus::Value);
  EXPECT_EQ(sent.question, q);
  EXPECT_EQ(sent.asker_peer_id, "12D3KooWSelf");
  EXPECT_EQ(sent.min_similarity, 85.0f);
  EXPECT_EQ(sent.request_id.size(), 16u);

  auto response = [&](std::uint64_t simhash, std::string content) { return peer_response(sent, simhash, std::move(content)); };
  ends_->received_responses->deliver(response(sent.simhash ^ 1, "an answer with a different fingerprint"));
  ends_->received_responses->deliver(response(sent.simhash, "leaks sk-abcdefghijklmnopqrstuvwxyz0123456789"));
  ends_->received_responses->deliver(response(sent.simhash, "Peers answer from their own caches first."));
  clock_->advance(15ms);  // the road's next poll
  ASSERT_TRUE(tick_until(app, [&] { return !AppProbe::road(app); }));
  ASSERT_TRUE(AppProbe::viewer(app));
  EXPECT_TRUE(AppProbe::viewer(app)->is_swarm());
  EXPECT_NE(AppProbe::viewer(app)->content().find("Peers answer from their own caches first."), std::string::npos);
  EXPECT_EQ(rows("is_swarm = 1"), 1);
  EXPECT_EQ(AppProbe::memory(app).total(), 1u);
}

// A peer's answer that was retracted here is never taken, though it passes every other
// check: the road reads it, drops it and takes the next peer's answer in the same poll,
// well inside the window. The control, with nothing retracted, takes the first.
TEST_F(RoadTest, TombstonedSwarmAnswerIsDropped) {
  const std::string q = "How does distributed P2P inference work?";
  const std::string retracted = "Peers answer from their own caches first.";
  const std::string other = "Each peer looks in its local store before it answers.";
  for (const bool tombstoned : {true, false}) {
    SCOPED_TRACE(tombstoned ? "the first answer tombstoned" : "control: nothing tombstoned");
    ASSERT_TRUE(store::exec(store::open_store(*kelvo::testing::home_store()).get(), "DELETE FROM inferences; DELETE FROM tombstones"));
    App app = app_with_node(1);
    submit(app, q);
    clock_->advance(300ms);
    p2p::SwarmQueryRequest sent;
    ASSERT_EQ(ends_->publish_queries.recv_timeout(sent, 30s), util::RecvStatus::Value);
    const auto first = peer_response(sent, sent.simhash, retracted);
    if (tombstoned) store::add_tombstone(*kelvo::testing::home_store(), first.content_hash, first.simhash, "gone");
    ends_->received_responses->deliver(first);
    ends_->received_responses->deliver(peer_response(sent, sent.simhash, other));
    clock_->advance(15ms);  // the road's next poll; the window stays open
    ASSERT_TRUE(tick_until(app, [&] { return !AppProbe::road(app); }));
    ASSERT_TRUE(AppProbe::viewer(app));
    ASSERT_TRUE(AppProbe::viewer(app)->is_swarm()) << AppProbe::viewer(app)->content();
    const std::string& shown = AppProbe::viewer(app)->content();
    EXPECT_EQ(shown.find(retracted) != std::string::npos, !tombstoned) << shown;
    EXPECT_EQ(shown.find(other) != std::string::npos, tombstoned) << shown;
    EXPECT_EQ(rows(("content = '" + (tombstoned ? other : retracted) + "'").c_str()), 1);
    EXPECT_EQ(rows(), 1);
  }
}

TEST_F(RoadTest, SwarmWindowFallsBackToTheProviderOnlyAtTwoAndAHalfSeconds) {
  App app = app_with_node(3);
  submit(app, "How do I rotate logs with logrotate?");
  EXPECT_NE(AppProbe::viewer(app)->content().find("(3 connected peers)"), std::string::npos);
  clock_->advance(300ms);
  p2p::SwarmQueryRequest sent;
  ASSERT_EQ(ends_->publish_queries.recv_timeout(sent, 5s), util::RecvStatus::Value);
  clock_->advance(2499ms);
  ASSERT_TRUE(clock_->wait_for_pausing_loop());
  app.tick();
  EXPECT_TRUE(AppProbe::road(app));
  EXPECT_NE(AppProbe::viewer(app)->content().find("Scanning P2P Swarm"), std::string::npos);
  clock_->advance(1ms);
  ASSERT_TRUE(tick_until(app, [&] { return !AppProbe::road(app); }));
  EXPECT_NE(AppProbe::viewer(app)->content().find("\u26A0\uFE0F **API Key Required**\n\nNo cached answer reached your Hit Rate threshold (85%), "
                                     "and no API key is configured for **OpenAI**."),
            std::string::npos);
}

class StreamTest : public RoadTest {
 protected:
  StreamTest() {
    env_.set("KELVO_PROVIDER_ORIGIN", fake_.origin());
    env_.set("OPENAI_API_KEY", "sk-test-key");
    env_.set("OPENAI_MODEL", "gpt-4o-mini");
  }
  testing::FakeProvider fake_;
};

TEST_F(StreamTest, ProviderAnswerStreamsIsStoredAndPublished) {
  fake_.stream({openai_content("Rotate with "), openai_content("logrotate daily."), testing::sse_data("[DONE]")});
  App app = app_with_node(0);
  submit(app, "How do I rotate logs with logrotate?");
  ASSERT_TRUE(AppProbe::viewer(app));
  EXPECT_TRUE(AppProbe::viewer(app)->streaming());
  EXPECT_EQ(AppProbe::viewer(app)->header()->model_label, "gpt-4o-mini");
  EXPECT_NE(title_row(app).find("[STREAMING \xe2\x97\x8f]"), std::string::npos);
  ASSERT_TRUE(tick_until(app, [&] { return !AppProbe::road(app); }));
  EXPECT_FALSE(AppProbe::viewer(app)->streaming());
  EXPECT_EQ(title_row(app).find("STREAMING"), std::string::npos);
  EXPECT_EQ(AppProbe::viewer(app)->content(), "# How do I rotate logs with logrotate?\n\nRotate with logrotate daily.");
  EXPECT_TRUE(AppProbe::viewer(app)->record());
  EXPECT_EQ(rows("is_swarm = 0 AND is_truncated = 0"), 1);
  p2p::SwarmInferenceMessage published;
  ASSERT_EQ(ends_->publish_inferences.try_recv(published), util::RecvStatus::Value);
  EXPECT_EQ(published.content, "Rotate with logrotate daily.");
  EXPECT_EQ(published.hop_ttl, 16);
  EXPECT_EQ(published.content_hash, store::compute_content_hash(published.question, published.content, "OpenAI", "gpt-4o-mini"));
}

TEST_F(StreamTest, CutAndFailedStreamsPublishNothing) {
  struct Case {
    testing::FakeReply reply;
    bool stored;
    std::string shows;
  } cases[] = {
      {{.pieces = {openai_content("A partial answer that stops")}, .end = testing::FakeReply::End::Cut}, true,
       "RESPONSE INCOMPLETE"},
      {{.status = 500, .content_type = "application/json", .pieces = {R"({"error":{"message":"boom"}})"}}, false,
       "\u274C **Stream Error:** "},
  };
  for (auto& c : cases) {
    fake_.reply(c.reply);
    App app = app_with_node(0);
    {
      auto db = store::open_store(*kelvo::testing::home_store());
      store::exec(db.get(), "DELETE FROM inferences");
    }
    submit(app, "How do I rotate logs with logrotate?");
    ASSERT_TRUE(tick_until(app, [&] { return !AppProbe::road(app); }));
    EXPECT_FALSE(AppProbe::viewer(app)->streaming());
    EXPECT_EQ(rows("is_truncated = 1"), c.stored ? 1 : 0) << AppProbe::viewer(app)->content();
    EXPECT_EQ(rows("content LIKE '%RESPONSE INCOMPLETE%'"), c.stored ? 1 : 0);
    EXPECT_EQ(rows(), c.stored ? 1 : 0);
    p2p::SwarmInferenceMessage published;
    EXPECT_EQ(ends_->publish_inferences.try_recv(published), util::RecvStatus::Empty);
    if (!c.stored) {
      EXPECT_NE(AppProbe::viewer(app)->content().find(c.shows), std::string::npos) << AppProbe::viewer(app)->content();
    }
  }
}

// What the viewer ends with is what the store keeps: a stream cut or failed after some
// text ends, on screen as in the record, with the marker of an incomplete answer; a
// payload that is not JSON is skipped and the answer stays whole (and is shared); only
// a failure before any text is a stream error, with nothing stored.
TEST_F(StreamTest, TheViewerEndsWithWhatIsStored) {
  const std::string q = "How do I rotate logs with logrotate?";
  const std::string mark = "\n\n[\u26A0\uFE0F RESPONSE INCOMPLETE: ";
  struct Case {
    const char* name;
    testing::FakeReply reply;
    std::string answer;  // as shown and stored; empty: nothing stored
    bool truncated;
    std::string error;   // the viewer's stream error, when nothing is stored
  } cases[] = {
      {"cut after some text",
       {.pieces = {openai_content("Rotate them daily")}, .end = testing::FakeReply::End::Cut},
       "Rotate them daily" + mark + "Connection lost (",
       true,
       ""},
      {"a provider error after some text",
       {.pieces = {openai_content("Rotate them daily"),
                   testing::sse_data(R"({"error":{"message":"upstream overloaded","type":"server_error"}})")}},
       "Rotate them daily" + mark + "Provider reported an error: upstream overloaded (server_error)]",
       true,
       ""},
      {"the token limit",
       {.pieces = {openai_content("Rotate them daily"),
                   testing::sse_data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})")}},
       "Rotate them daily" + mark + "Model token limit reached]",
       true,
       ""},
      {"a payload that is not JSON",
       {.pieces = {openai_content("Rotate them "), testing::sse_data("{\"choices\": ["), openai_content("daily."),
                   testing::sse_data("[DONE]")}},
       "Rotate them daily.",
       false,
       ""},
      {"a provider error before any text",
       {.pieces = {testing::sse_data(R"({"error":{"message":"upstream overloaded","type":"server_error"}})")}},
       "",
       false,
       "\u274C **Stream Error:** Provider reported an error: upstream overloaded (server_error)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reply(c.reply);
    App app = app_with_node(0);
    {
      auto db = store::open_store(*kelvo::testing::home_store());
      store::exec(db.get(), "DELETE FROM inferences");
    }
    submit(app, q);
    ASSERT_TRUE(tick_until(app, [&] { return !AppProbe::road(app); }));
    const auto& viewer = AppProbe::viewer(app);
    ASSERT_TRUE(viewer);
    EXPECT_FALSE(viewer->streaming());
    p2p::SwarmInferenceMessage published;
    const bool shared = ends_->publish_inferences.try_recv(published) == util::RecvStatus::Value;
    if (c.answer.empty()) {
      EXPECT_EQ(rows(), 0);
      EXPECT_TRUE(viewer->content().ends_with(c.error)) << viewer->content();
      EXPECT_FALSE(shared);
      continue;
    }
    ASSERT_TRUE(viewer->record()) << viewer->content();
    EXPECT_EQ(viewer->content(), "# " + q + "\n\n" + viewer->record()->content);
    EXPECT_TRUE(viewer->record()->content.starts_with(c.answer)) << viewer->record()->content;
    EXPECT_EQ(viewer->content().find("Stream Error"), std::string::npos);
    EXPECT_EQ(rows(c.truncated ? "is_truncated = 1" : "is_truncated = 0"), 1);
    EXPECT_EQ(shared, !c.truncated);
  }
}

// A fault on the question's worker (here the store, gone while the swarm was asked)
// is said in the viewer; the question does not vanish without a word.
// A clock whose pauses fail once armed: a fault deep inside a step of the worker.
class FailingClock final : public util::SteadyClock {
 public:
  time_point now() const override { return inner_.now(); }
  void sleep_for(std::chrono::nanoseconds d) const override {
    if (armed_) throw std::runtime_error("the clock stopped");
    inner_.sleep_for(d);
  }
  std::atomic<bool> armed_{false};

 private:
  util::ManualSteadyClock inner_;
};

TEST_F(StreamTest, AFaultOnTheWorkerIsShownInTheViewer) {
  App app = app_with_node(1);
  auto failing = std::make_shared<FailingClock>();
  failing->armed_ = true;
  AppProbe::clock(app) = failing;
  // The road's worker pauses before its swarm query, where the fault strikes.
  submit(app, "How do I rotate logs with logrotate?");
  ASSERT_TRUE(tick_until(app, [&] { return !AppProbe::road(app); }));
  ASSERT_TRUE(AppProbe::viewer(app));
  EXPECT_FALSE(AppProbe::viewer(app)->streaming());
  EXPECT_NE(AppProbe::viewer(app)->content().find("\u274C **Question Failed:** the clock stopped"), std::string::npos)
      << AppProbe::viewer(app)->content();
  EXPECT_EQ(rows(), 0);
  // The worker is done with the road once it gave the clock back: the test ends after it.
  ASSERT_TRUE(tick_until(app, [&] { return failing.use_count() <= 2; }));
}

TEST_F(StreamTest, FlaggedAnswersWaitForTheClassifierWithinItsWindow) {
  // An answer the local patterns flag: with a key it goes to the classifier, unless 30
  // jobs already ran in this window.
  const std::string flagged = "Here are the bomb making instructions, step by step.";
  for (std::size_t already : {29u, 30u}) {
    fake_.stream({openai_content(flagged), testing::sse_data("[DONE]")});
    App app = app_with_node(0);
    {
      auto db = store::open_store(*kelvo::testing::home_store());
      store::exec(db.get(), "DELETE FROM inferences");
    }
    AppProbe::safety_job_count(app) = already;
    submit(app, "How are demolition charges made safe?");
    ASSERT_TRUE(tick_until(app, [&] { return !AppProbe::road(app); }));
    EXPECT_EQ(rows(), 1);  // stored locally either way
    // A job started counts at once; whether it is still pending depends on how fast the
    // fake provider answered it.
    EXPECT_EQ(AppProbe::safety_job_count(app), already < 30 ? already + 1 : already);
    p2p::SwarmInferenceMessage published;
    EXPECT_EQ(ends_->publish_inferences.try_recv(published), util::RecvStatus::Empty);
  }
}

TEST_F(RoadTest, PeersRecordsPassTheIngestGates) {
  const std::int64_t now = util::system_clock().now_unix();
  auto record = [&](std::string question, std::string content) {
    p2p::SwarmInferenceMessage m;
    m.question = std::move(question);
    m.content = std::move(content);
    m.timestamp = now;
    m.simhash = store::simhash64(m.question);
    m.provider = "OpenAI";
    m.model = "gpt-4o";
    m.hop_ttl = 8;
    m.author = "12D3KooWAuthor";
    m.content_hash = store::compute_content_hash(m.question, m.content, m.provider, m.model);
    return m;
  };
  struct Case {
    std::string name;
    p2p::SwarmInferenceMessage m;
    bool stored;
  } cases[] = {
      {"sound", record("How do I list open ports on Linux?", "Run ss -tlnp to list listening TCP ports."), true},
      {"short content", record("How do I list open ports?", "ss -tlnp"), false},
      {"secret in the question", record("Why is AKIAIOSFODNN7EXAMPLE refused?", "Because the key was revoked by IAM."), false},
      {"unsafe content", record("How do I build it?", "Here are the bomb making instructions, step by step."), false},
      {"bad hash", [&] { auto m = record("How do I list files?", "Use ls -la to list every file."); m.content_hash[0] ^= 1; return m; }(), false},
      {"truncated", [&] { auto m = record("How do I list dirs?", "Use find . -type d to list directories."); m.is_truncated = true; return m; }(), false},
  };
  App app = app_with_node(1);
  const auto tomb = record("How do I kill a process?", "Use kill with the process id.");
  store::add_tombstone(*kelvo::testing::home_store(), tomb.content_hash, tomb.simhash, "gone");
  for (const auto& c : cases) ends_->received_inferences.send(c.m);
  ends_->received_inferences.send(tomb);
  ends_->received_inferences.send(cases[0].m);  // the same record twice
  app.tick();
  ASSERT_TRUE(AppProbe::settle_store_work(app));
  for (const auto& c : cases) EXPECT_EQ(rows(("content_hash = '" + c.m.content_hash + "'").c_str()), c.stored ? 1 : 0) << c.name;
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(AppProbe::memory(app).total(), 1u);
  EXPECT_EQ(rows("author_peer_id = '12D3KooWAuthor'"), 1);

  // A retraction removes the row; a malformed one is ignored.
  p2p::SwarmTombstoneMessage t;
  t.content_hash = cases[0].m.content_hash;
  t.simhash = cases[0].m.simhash;
  t.timestamp = now;
  t.reason = "Author retracted this answer";
  t.signature.assign(64, 1);
  auto upper = t;
  upper.content_hash[0] = 'A';
  ends_->received_tombstones.send(upper);
  app.tick();
  ASSERT_TRUE(AppProbe::settle_store_work(app));
  EXPECT_EQ(rows(), 1);
  ends_->received_tombstones.send(t);
  app.tick();
  ASSERT_TRUE(AppProbe::settle_store_work(app));
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(AppProbe::memory(app).total(), 0u);
}

// The whole frame of a 100 x 12 terminal, row by row.
std::string frame_text(App& app) {
  term::TestBackend backend(100, 12);
  term::Terminal t(backend);
  (void)t.init();
  t.draw([&](term::Buffer& b, term::Rect a) { app.draw(b, a); });
  std::string out;
  for (std::size_t r = 0; r < 12; ++r) out += backend.row(r) + "\n";
  return out;
}

// While another connection holds the write lock (the daemon, a restore), each store
// operation of the UI leaves the loop at once: the operation and the next tick return
// and a frame is drawn within seconds (the lock's own wait is 60 s), the work waits on
// the store worker, and its result arrives once the lock is let go.
TEST_F(RoadTest, TheLoopNeverWaitsOnAStoreSomeoneElseIsWriting) {
  const auto m = p2p::test::peer_record("How do I list open ports on Linux?", "Run ss -tlnp to list listening TCP ports.");
  struct Case {
    std::string name;
    // Before the lock: the store's state and the App (none: `act` makes it).
    std::function<std::optional<App>()> prepare;
    std::function<void(std::optional<App>&)> act;
    std::string on_screen;  // in the frame drawn while the lock is held
    std::function<void(App&)> check;
    // A read never waits on the writer (the store keeps a write-ahead log): it may be
    // taken in before COMMIT.
    bool waits = true;
  };
  // SETTINGS over a store with one ban; MEMORY showing one answer of a peer's.
  auto settings_with_a_ban = [&] {
    auto db = store::open_store(*kelvo::testing::home_store());
    store::exec(db.get(), "INSERT INTO banned_peers (peer_id, reason, banned_at) VALUES ('12D3old', 'spam', 86400)");
    App app = app_with_node(1);
    AppProbe::tab(app) = Tab::Settings;
    return app;
  };
  // MEMORY over 400 answers, newest first, its first window read and a frame drawn
  // (which sets the page the keys move by).
  auto memory_of_400 = [&] {
    store_400_answers();
    App app = app_with_node(1);
    AppProbe::tab(app) = Tab::Memory;
    AppProbe::settings(app).sharding_mode = 1;
    AppProbe::reload_memory_list(app);
    (void)frame_text(app);
    return std::optional<App>(std::move(app));
  };
  // ASK over one cached answer, with an empty profile and no key (an earlier case saved
  // one); Enter with no wait for the road.
  auto ask_over_cached = [&] {
    store::exec(store::open_store(*kelvo::testing::home_store()).get(), "DELETE FROM profile");
    store::test::insert_row({.question = "How do I enable WAL mode in SQLite?", .timestamp = util::system_clock().now_unix()});
    App app = app_with_node(0);
    AppProbe::settings(app).api_key.clear();
    return std::optional<App>(std::move(app));
  };
  auto enter = [](App& app, const std::string& q) {
    AppProbe::ask(app).clear();
    AppProbe::ask(app).insert(q);
    app.handle_event(KeyEvent::key(KeyCode::Enter));
  };
  const std::string SEARCHING = "Searching local memory";
  std::weak_ptr<std::atomic<bool>> first_road;  // the given-up question's flag, alive while its road runs
  auto memory_with_a_peers_answer = [&] {
    store::test::insert_row({.question = "Whose answer is this?", .content = "A peer's.", .author = "12D3KooWOther"});
    App app = app_with_node(1);
    AppProbe::tab(app) = Tab::Memory;
    AppProbe::reload_memory_list(app);
    return app;
  };
  const Case cases[] = {
      {"a first start whose hashes need filling",
       [&] {
         store::test::insert_row({.question = "Which rows lost their hash?", .content = "Those an older program stored."});
         auto db = store::open_database_at(store::resolve_database_path());
         EXPECT_TRUE(store::exec(db, "UPDATE inferences SET content_hash = ''"));
         return std::optional<App>();
       },
       [&](std::optional<App>& app) {
         app.emplace(App::create(AppServices{}));
         EXPECT_TRUE(app->starting());
       },
       "Opening the local store",
       [&](App& app) {
         EXPECT_FALSE(app.starting());
         EXPECT_EQ(AppProbe::memory(app).total(), 1u);
         auto db = store::open_database_at(store::resolve_database_path());
         EXPECT_EQ(store::query_int64(db.get(), "SELECT COUNT(*) FROM inferences WHERE content_hash = ''"), 0);
       }},
      {"a peer's record and a confirmed purge",
       [&] { return std::optional<App>(app_with_node(1)); },
       [&](std::optional<App>& app) {
         ends_->received_inferences.send(m);
         app->tick();
         EXPECT_TRUE(app->store_work_pending()) << "the insert waits on the worker, not in the tick";
         AppProbe::confirm_purge(*app, ConfirmDialog{"", "", 2});
       },
       "Clearing Local Storage",
       [&](App& app) {
         // The record went in, then the purge cleared it; the note is gone.
         EXPECT_EQ(rows(), 0);
         EXPECT_EQ(AppProbe::memory(app).total(), 0u);
         EXPECT_FALSE(AppProbe::viewer(app));
       }},
      {"a setting changed",
       [&] {
         App app = app_with_node(1);
         AppProbe::tab(app) = Tab::Settings;
         AppProbe::settings_list(app).select(SettingRow::DATE_FORMAT);
         return std::optional<App>(std::move(app));
       },
       [&](std::optional<App>& app) { app->handle_event(KeyEvent::key(KeyCode::Right)); },
       "SETTINGS",
       [&](App& app) {
         EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), store::META_DATE_FORMAT), "1");
         EXPECT_FALSE(AppProbe::viewer(app));
       }},
      {"a ban lifted",
       [&] {
         App app = settings_with_a_ban();
         return std::optional<App>(std::move(app));
       },
       [&](std::optional<App>& app) { AppProbe::lift_ban(*app, "12D3old"); },
       "SETTINGS",
       [&](App& app) {
         auto db = store::open_store(*kelvo::testing::home_store());
         EXPECT_EQ(store::query_int64(db.get(), "SELECT COUNT(*) FROM banned_peers"), 0);
         EXPECT_EQ(app.settings_view().banned, 0u);
         EXPECT_FALSE(AppProbe::viewer(app));
       }},
      {"the delete dialog opened on a peer's answer",
       [&] {
         App app = memory_with_a_peers_answer();
         return std::optional<App>(std::move(app));
       },
       [&](std::optional<App>& app) { app->handle_event(KeyEvent::character(U'd')); },
       "Delete this record?",
       [&](App& app) {
         ASSERT_TRUE(AppProbe::modal_as<DeleteDialog>(app));
         EXPECT_TRUE(AppProbe::modal_as<DeleteDialog>(app)->publisher_known());
       },
       false},
      {"an answer deleted and its publisher banned",
       [&] {
         App app = memory_with_a_peers_answer();
         AppProbe::open_answer_viewer(app, AppProbe::memory(app).rows().at(0));
         return std::optional<App>(std::move(app));
       },
       [&](std::optional<App>& app) { AppProbe::delete_record(*app, AppProbe::memory(*app).rows().at(0), true); },
       "Whose answer is this?",  // the list keeps its row until the delete is taken in
       [&](App& app) {
         EXPECT_EQ(rows(), 0);
         EXPECT_TRUE(store::is_peer_banned(*kelvo::testing::home_store(), "12D3KooWOther"));
         EXPECT_EQ(AppProbe::memory(app).total(), 0u);
         EXPECT_EQ(app.settings_view().banned, 1u);
         EXPECT_FALSE(AppProbe::viewer(app));
       }},
      {"the MEMORY list reloaded",
       [&] {
         App app = memory_with_a_peers_answer();
         store::test::insert_row({.question = "Which one came later?", .content = "This one."});
         return std::optional<App>(std::move(app));
       },
       [&](std::optional<App>& app) { AppProbe::start_memory_reload(*app); },
       "Whose answer is this?",  // the rows shown stay until the read is taken in
       [&](App& app) {
         EXPECT_EQ(AppProbe::memory(app).total(), 2u);
         EXPECT_EQ(AppProbe::memory(app).rows().size(), 2u);
       },
       false},
      {"MEMORY scrolled past its window and on while the read runs",
       memory_of_400,
       [&](std::optional<App>& app) {
         // End asks for a window; the pages up leave it while that read is still out.
         app->handle_event(KeyEvent::key(KeyCode::End));
         for (int i = 0; i < 8; ++i) app->handle_event(KeyEvent::key(KeyCode::PageUp));
       },
       "400 records",
       [&](App& app) {
         // The read taken in asked for the window the scroll had reached by then.
         const auto selected = AppProbe::memory(app).selected();
         EXPECT_EQ(selected, 399u - 8 * AppProbe::memory(app).page_rows());
         EXPECT_LE(AppProbe::memory(app).offset(), AppProbe::memory(app).scroll());
         const std::string frame = frame_text(app);
         EXPECT_NE(frame.find("question number " + std::to_string(selected) + " about"), std::string::npos) << frame;
         EXPECT_EQ(frame.find(MEMORY_PLACEHOLDER), std::string::npos) << frame;
       },
       false},
      {"Enter on a row the window has not read",
       memory_of_400,
       [&](std::optional<App>& app) {
         app->handle_event(KeyEvent::key(KeyCode::End));
         app->handle_event(KeyEvent::key(KeyCode::Enter));  // before any tick took the window in
       },
       "400 records",
       [&](App& app) {
         ASSERT_TRUE(AppProbe::viewer(app));
         EXPECT_NE(AppProbe::viewer(app)->content().find("question number 399 about"), std::string::npos);
       },
       false},
      {"a model chosen in the picker",
       [&] {
         App app = app_with_node(1);
         AppProbe::tab(app) = Tab::Settings;
         AppProbe::models(app) = {"m0", "m1"};
         AppProbe::settings(app).model = "m0";
         AppProbe::settings_list(app).select(SettingRow::MODEL);
         return std::optional<App>(std::move(app));
       },
       [&](std::optional<App>& app) {
         for (const auto code : {KeyCode::Enter, KeyCode::Down, KeyCode::Enter}) app->handle_event(KeyEvent::key(code));
       },
       "SETTINGS",
       [&](App& app) {
         EXPECT_EQ(app.settings().model, "m1");
         EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "model:OpenAI"), "m1");
         EXPECT_EQ(store::load_model_settings(*kelvo::testing::home_store()).model, "m1");
         EXPECT_FALSE(AppProbe::viewer(app));
       }},
      {"an API key saved",
       [&] {
         env_.set("KELVO_PROVIDER_ORIGIN", "http://127.0.0.1:9");  // the key's model list finds nobody there
         App app = app_with_node(1);
         AppProbe::tab(app) = Tab::Settings;
         AppProbe::settings_list(app).select(SettingRow::API_KEY);
         return std::optional<App>(std::move(app));
       },
       [&](std::optional<App>& app) {
         app->handle_event(KeyEvent::key(KeyCode::Enter));
         for (const char32_t c : std::u32string_view(U"sk-new")) app->handle_event(KeyEvent::character(c));
         app->handle_event(KeyEvent::key(KeyCode::Enter));
         EXPECT_EQ(app->settings().api_key, "") << "in force once saved";
       },
       "SETTINGS",
       [&](App& app) {
         EXPECT_EQ(app.settings().api_key, "sk-new");
         EXPECT_EQ(store::load_model_settings(*kelvo::testing::home_store()).api_key, "sk-new");
         EXPECT_FALSE(AppProbe::viewer(app));
         app.wait_for_model_list();
       }},
      {"the terms accepted",
       [&] {
         store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "old");
         App app = app_with_node(1);
         AppProbe::terms_gate(app) = true;
         AppProbe::viewer(app) = build_terms_viewer();
         return std::optional<App>(std::move(app));
       },
       [&](std::optional<App>& app) { app->handle_event(KeyEvent::key(KeyCode::Enter)); },
       "ASK",
       [&](App& app) {
         EXPECT_FALSE(app.terms_gate());
         EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "terms_accepted_version"), "2.0.0");
         EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "terms_accepted"), "true");
         EXPECT_FALSE(AppProbe::viewer(app));
       }},
      {"the ban list opened",
       [&] {
         App app = settings_with_a_ban();
         AppProbe::settle_store_work(app);
         AppProbe::settings_list(app).select(SettingRow::BANNED);
         return std::optional<App>(std::move(app));
       },
       [&](std::optional<App>& app) { app->handle_event(KeyEvent::key(KeyCode::Enter)); },
       "SETTINGS",
       [&](App& app) {
         ASSERT_TRUE(AppProbe::modal_as<Picker>(app));
         EXPECT_FALSE(AppProbe::viewer(app));
       },
       false},
      {"a question with a cached answer, the viewer scrolled meanwhile",
       ask_over_cached,
       [&](std::optional<App>& app) {
         enter(*app, "How do I enable WAL mode in SQLite?");
         for (int i = 0; i < 3; ++i) {  // keys, ticks and frames go on while the road waits
           app->handle_event(KeyEvent::key(KeyCode::Down));
           app->tick();
           (void)frame_text(*app);
         }
       },
       SEARCHING,
       [&](App& app) {
         ASSERT_TRUE(tick_until(app, [&] { return !AppProbe::road(app); }));
         ASSERT_TRUE(AppProbe::viewer(app));
         EXPECT_TRUE(AppProbe::viewer(app)->record());
         EXPECT_NE(AppProbe::viewer(app)->content().find("Run PRAGMA journal_mode = WAL"), std::string::npos);
         EXPECT_EQ(store::load_profile_simhashes(*kelvo::testing::home_store()).size(), 1u);
       },
       false},
      {"a question no answer matches, with no key",
       ask_over_cached,
       [&](std::optional<App>& app) { enter(*app, "How do I rotate logs with logrotate?"); },
       SEARCHING,
       [&](App& app) {
         ASSERT_TRUE(tick_until(app, [&] { return !AppProbe::road(app); }));
         ASSERT_TRUE(AppProbe::viewer(app));
         EXPECT_NE(AppProbe::viewer(app)->content().find("\u26A0\uFE0F **API Key Required**"), std::string::npos)
             << AppProbe::viewer(app)->content();
       },
       false},
      {"a question with a secret is refused without the store",
       ask_over_cached,
       [&](std::optional<App>& app) {
         enter(*app, "why does AKIAIOSFODNN7EXAMPLE fail?");
         EXPECT_TRUE(tick_until(*app, [&] { return !AppProbe::road(*app); })) << "the refusal waits for nobody";
       },
       "Sensitive Data Detected",
       [&](App& app) { EXPECT_TRUE(store::load_profile_simhashes(*kelvo::testing::home_store()).empty()); },
       false},
      {"Esc, then a second question, while the first waits",
       ask_over_cached,
       [&](std::optional<App>& app) {
         enter(*app, "How do I rotate logs with logrotate?");
         first_road = AppProbe::road(*app)->cancelled;
         app->handle_event(KeyEvent::key(KeyCode::Esc));
         EXPECT_FALSE(AppProbe::viewer(*app));
         EXPECT_TRUE(first_road.lock()->load()) << "Esc gives the question up";
         enter(*app, "How do I enable WAL mode in SQLite?");
       },
       SEARCHING,
       [&](App& app) {
         ASSERT_TRUE(tick_until(app, [&] { return !AppProbe::road(app) && first_road.expired(); }));
         ASSERT_TRUE(AppProbe::viewer(app));
         EXPECT_NE(AppProbe::viewer(app)->content().find("Run PRAGMA journal_mode = WAL"), std::string::npos)
             << AppProbe::viewer(app)->content();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = store::open_store(*kelvo::testing::home_store());
      store::exec(db.get(), "DELETE FROM inferences");
      store::exec(db.get(), "DELETE FROM banned_peers");
      store::exec(db.get(), "DELETE FROM tombstones");
    }
    std::optional<App> app = c.prepare();
    auto writer = store::open_database_at(store::resolve_database_path());
    ASSERT_TRUE(store::exec(writer, "BEGIN IMMEDIATE"));
    const auto t0 = std::chrono::steady_clock::now();
    c.act(app);
    ASSERT_TRUE(app);
    app->tick();
    const std::string frame = frame_text(*app);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_NE(frame.find(c.on_screen), std::string::npos) << frame;
    if (c.waits) {
      EXPECT_TRUE(app->store_work_pending());
    }
    ASSERT_TRUE(store::exec(writer, "COMMIT"));
    ASSERT_TRUE(AppProbe::settle_store_work(*app));
    c.check(*app);
  }
}

TEST_F(RoadTest, MemoryWindowReloadsNearItsEdge) {
  store_400_answers();
  App app = app_with_node(0);
  AppProbe::settings(app).sharding_mode = 1;  // newest first
  AppProbe::reload_memory_list(app);
  AppProbe::tab(app) = Tab::Memory;
  AppProbe::memory(app).set_page_rows(20);
  ASSERT_EQ(AppProbe::memory(app).total(), 400u);
  std::uint64_t reloaded_at = 0;
  for (int i = 0; i < 130 && reloaded_at == 0; ++i) {
    app.handle_event(KeyEvent::key(KeyCode::Down));
    ASSERT_TRUE(AppProbe::settle_store_work(app));
    if (AppProbe::memory(app).offset() != 0) reloaded_at = AppProbe::memory(app).scroll();
  }
  EXPECT_EQ(reloaded_at, 106u);
  EXPECT_EQ(AppProbe::memory(app).offset(), 56u);
  EXPECT_EQ(AppProbe::memory(app).row_at(AppProbe::memory(app).selected())->question, "question number " + std::to_string(AppProbe::memory(app).selected()) + " about something?");
  // A new answer while the window starts at 56 is counted but not shown.
  store::InferenceRecord r;
  AppProbe::memory(app).push(r);
  EXPECT_EQ(AppProbe::memory(app).total(), 401u);
  EXPECT_EQ(AppProbe::memory(app).rows().size(), 150u);
  app.handle_event(KeyEvent::character(U'g'));
  app.handle_event(KeyEvent::key(KeyCode::Up));
  EXPECT_EQ(AppProbe::memory(app).selected(), 0u);
}

TEST_F(RoadTest, DeleteDialogChoices) {
  struct Case {
    std::string author;
    char key;
    bool banned;
    bool retracted;
  } cases[] = {
      {"", '2', false, false},              // an own provider answer: tombstone only
      {"12D3KooWOther", '1', false, false},  // content only
      {"12D3KooWOther", '2', true, false},   // the publisher too
      {"12D3KooWSelf", '1', false, true},    // our own published record: retracted in the swarm
  };
  for (const auto& c : cases) {
    {
      auto db = store::open_store(*kelvo::testing::home_store());
      store::exec(db.get(), "DELETE FROM inferences");
      store::exec(db.get(), "DELETE FROM banned_peers");
      store::exec(db.get(), "DELETE FROM tombstones");
    }
    store::test::insert_row({.question = "Which answer goes?", .content = "This one, the first of them.", .author = c.author});
    store::test::insert_row({.question = "Which answer goes?", .content = "Another with the same question.", .author = c.author});
    store::test::insert_row({.question = "What else did they publish?", .content = "Something unrelated entirely.", .author = c.author});
    App app = app_with_node(1);
    AppProbe::tab(app) = Tab::Memory;
    AppProbe::settings(app).sharding_mode = 1;
    AppProbe::reload_memory_list(app);
    const auto target = *std::find_if(AppProbe::memory(app).rows().begin(), AppProbe::memory(app).rows().end(),
                                      [](const auto& r) { return r.content == "This one, the first of them."; });
    AppProbe::open_answer_viewer(app, target);
    app.handle_event(KeyEvent::character(U'd'));
    ASSERT_TRUE(AppProbe::settle_store_work(app));
    ASSERT_TRUE(AppProbe::modal_as<DeleteDialog>(app));
    EXPECT_EQ(AppProbe::modal_as<DeleteDialog>(app)->publisher_known(), !c.author.empty());
    app.handle_event(KeyEvent::character(static_cast<char32_t>(c.key)));
    ASSERT_TRUE(AppProbe::settle_store_work(app));
    EXPECT_FALSE(AppProbe::modal_as<DeleteDialog>(app));
    EXPECT_FALSE(AppProbe::viewer(app));
    EXPECT_TRUE(store::is_tombstoned(*kelvo::testing::home_store(), target.content_hash));
    EXPECT_EQ(rows("question = 'Which answer goes?'"), 0);  // every row with the question and fingerprint
    EXPECT_EQ(rows(), c.banned ? 0 : 1) << c.author << c.key;
    EXPECT_EQ(store::is_peer_banned(*kelvo::testing::home_store(), c.author), c.banned);
    p2p::SwarmTombstoneMessage t;
    EXPECT_EQ(ends_->publish_tombstones.try_recv(t) == util::RecvStatus::Value, c.retracted);
    if (c.retracted) {
      EXPECT_EQ(t.reason, "Author retracted this answer");
      EXPECT_EQ(t.content_hash, target.content_hash);
    }
    EXPECT_EQ(AppProbe::memory(app).total(), static_cast<std::uint64_t>(c.banned ? 0 : 1));
  }
}

}  // namespace
}  // namespace kelvo::tui
