// Two daemons as a user runs them, each with its own HOME, B bootstrapped to A, in a
// network namespace of the test's own: an answer A gets from its provider reaches B's
// store through B's ingest, and a question only A holds reaches B through the swarm.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "child.h"
#include "cli/ipc.h"
#include "fake_provider.h"
#include "process.h"
#include "store/fingerprint.h"
#include "store/records.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text after `prefix` on the first log line holding it, up to the end of that line.
std::optional<std::string> log_value(const std::string& log, const std::string& prefix) {
  const auto at = log.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + prefix.size();
  return log.substr(from, log.find('\n', from) - from);
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::int64_t count_rows(const std::string& db_path, const std::string& where) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM inferences WHERE " + where;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

struct Daemon {
  std::string home;
  std::map<std::string, std::optional<std::string>> env;
  std::unique_ptr<testing::BackgroundProcess> proc;
  std::string log() const { return slurp(home + "/.kelvo/kelvo.log"); }
  std::string db() const { return home + "/.kelvo/kelvo.db"; }
};

class DaemonSwarmTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    if (!testing::enter_private_network()) std::fprintf(stderr, "daemon swarm test: no private network\n");
  }

  Daemon start(const std::string& name, std::map<std::string, std::optional<std::string>> extra) {
    Daemon d;
    d.home = home() + "/" + name;
    std::filesystem::create_directories(d.home);
    d.env = {{"HOME", d.home},
             {"KELVO_SOCK", d.home + "/kelvo.sock"},
             {"KELVO_LISTEN_PORT", "0"},
             {"KELVO_BOOTSTRAP_LIST_URL", "http://127.0.0.1:9/bootstrap.json"},
             {"KELVO_BOOTSTRAP_CACHE", d.home + "/bootstrap-cache.json"}};
    d.env.merge(extra);
    d.proc = std::make_unique<testing::BackgroundProcess>(testing::kelvo_binary(),
                                                           std::vector<std::string>{"daemon", "--accept-terms"}, d.env);
    return d;
  }
  testing::ProcessResult ask(const Daemon& d, const std::string& question) {
    return testing::run_process(testing::kelvo_binary(), {"ask", question}, d.env);
  }
};

TEST_F(DaemonSwarmTest, AnswersTravelBetweenTwoDaemons) {
  testing::FakeProvider provider;
  const std::string first = "How do I show the reflog of a single branch in git?";
  const std::string first_answer = "Run `git reflog show <branch>` to list where that branch has pointed.";
  provider.stream({testing::sse_data(
      nlohmann::json{{"choices", {{{"delta", {{"content", first_answer}}}}}}}.dump())});

  Daemon a = start("a", {{"KELVO_PROVIDER_ORIGIN", provider.origin()},
                         {"OPENAI_API_KEY", "sk-test-key"},
                         {"OPENAI_MODEL", "gpt-4o"}});
  std::string a_id, a_addr;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = a.log();
        const auto id = log_value(log, "[Kelvo P2P] node started \u2014 peer id: ");
        const auto addr = log_value(log, "[Kelvo P2P] listening on /ip4/127.0.0.1/");
        if (!id || !addr) return false;
        a_id = *id;
        a_addr = "/ip4/127.0.0.1/" + *addr + "/p2p/" + a_id;
        return true;
      },
      20s))
      << a.log() << a.proc->err();

  // Each side must learn the other's topics before a publication can reach it, also when
  // the two nodes meet over two connections at once and one of them closes.
  auto knows_topics = [](const Daemon& at, const std::string& peer_id) {
    const std::string log = at.log();
    for (const char* topic : {"kelvo/inferences/1.0.0", "kelvo/queries/1.0.0", "kelvo/responses/1.0.0",
                              "kelvo/tombstones/1.0.0"})
      if (log.find(peer_id + " subscribed " + topic) == std::string::npos) return false;
    return true;
  };
  Daemon b = start("b", {{"KELVO_BOOTSTRAP_PEERS", a_addr}});
  std::string b_id;
  ASSERT_TRUE(eventually(
      [&] {
        if (b_id.empty()) b_id = log_value(b.log(), "[Kelvo P2P] node started \u2014 peer id: ").value_or("");
        return !b_id.empty() && knows_topics(a, b_id) && knows_topics(b, a_id);
      },
      30s))
      << a.log() << b.log();

  // A answers from its provider and publishes; B's ingest stores it under A's name.
  const auto l3 = ask(a, first);
  ASSERT_EQ(l3.exit_status, 0) << l3.err;
  EXPECT_TRUE(l3.out.ends_with("Source: L3 (OpenAI/gpt-4o) (via daemon IPC) | Hit Rate: 100.00%\n")) << l3.out;
  ASSERT_TRUE(eventually([&] { return count_rows(b.db(), "author_peer_id = '" + a_id + "' AND is_swarm = 1") == 1; },
                         60s))
      << a.log() << b.log();
  const auto cached = ask(b, first);
  EXPECT_EQ(cached.exit_status, 0) << cached.err;
  EXPECT_EQ(cached.out, "# " + first + "\n\n" + first_answer +
                            "\n\n---\nSource: L2 (swarm cached) (via daemon IPC) | Hit Rate: 100.00%\n");

  // A question only A holds: B has no provider key, so only the swarm can answer it.
  const std::string second = "What does git worktree add do?";
  const std::string second_answer = "It checks out another branch into a second folder sharing the same repository.";
  {
    testing::ScopedEnv at_a;
    at_a.set("HOME", a.home);
    ASSERT_TRUE(store::insert_inference(*kelvo::testing::home_store(), second, second_answer, store::simhash64(second), "OpenAI", "gpt-4o", std::nullopt, false, false, ""));
  }
  testing::ProcessResult l2;
  for (int attempt = 0; attempt < 3; ++attempt) {  // the swarm round has 2.5 s, on a busy machine too
    l2 = ask(b, second);
    if (l2.exit_status == 0) break;
  }
  EXPECT_EQ(l2.exit_status, 0) << l2.err << a.log() << b.log();
  EXPECT_EQ(l2.out, "# " + second + "\n\n" + second_answer +
                        "\n\n---\nSource: L2 (swarm P2P) (via daemon IPC) | Hit Rate: 85.00%\n");
  EXPECT_EQ(provider.requests().size(), 1u);

  for (Daemon* d : {&b, &a}) {
    d->proc->signal(SIGTERM);
    EXPECT_EQ(d->proc->wait(), 0) << d->proc->err();
  }
}

}  // namespace
}  // namespace kelvo
