// Many `kelvo ask` processes at once, each paying the (fake) provider for a new answer,
// on a store that already holds answers: every answer is shown, every answer is
// stored, and no older answer is lost. bench/ask runs the same at 100,000 rows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "fake_provider.h"
#include "process.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/meta.h"
#include "store/profile.h"
#include "store/sql.h"
#include "test_env.h"
#include "test_store.h"

// posix_spawn is handed this, so each ask inherits this process's environment as it stands at
// spawn time.
extern char** environ;

namespace kelvo {
namespace {

// 3,000 rows of 2,000 to 3,999 bytes make a store of about 6 to 12 MB.
constexpr int STORED_ROWS = 3'000;
constexpr int ASKS = 24;
// With 24 asks started 50 ms apart, the starts span about 1.2 s, so many asks overlap.
constexpr auto ASK_GAP = std::chrono::milliseconds(50);

// Rows of 2-4 kB answers with varied fingerprints and a full profile.
void fill_store() {
  // A fixed seed builds the same rows on every run.
  std::mt19937_64 rng(5);
  store::Database db = store::open_store(*kelvo::testing::home_store());
  // All 3,000 inserts go into one transaction.
  store::exec(db, "BEGIN");
  store::Statement ins(db, "INSERT INTO inferences (timestamp, similarity, question, content, simhash, content_hash) "
                           "VALUES (1000, 100, ?1, ?2, ?3, ?4)");
  for (int i = 0; i < STORED_ROWS; ++i) {
    const std::string q = "How do I tune setting " + std::to_string(rng()) + " of service " + std::to_string(i) + "?";
    // The content runs 2,000 + (0..1,999) bytes of one letter, cycling a to z by row: row 27 is
    // all 'b'.
    const std::string c(2'000 + rng() % 2'000, static_cast<char>('a' + i % 26));
    ins.reset();
    // The unsigned fingerprint is cast to a signed 64-bit value for SQLite's integer column.
    ins.bind(1, std::string_view(q)).bind(2, std::string_view(c)).bind(3, static_cast<std::int64_t>(store::simhash64(q)));
    ins.bind(4, std::string_view(store::compute_content_hash(q, c, "OpenAI", "gpt-4o")));
    ins.run();
  }
  for (int i = 0; i < store::PROFILE_LIMIT; ++i) {
    // INSERT OR IGNORE skips a random fingerprint that repeats, so the profile can end up slightly
    // under PROFILE_LIMIT rows.
    store::Statement up(db, "INSERT OR IGNORE INTO profile (simhash, last_used) VALUES (?1, ?2)");
    up.bind(1, static_cast<std::int64_t>(rng())).bind(2, std::int64_t{i});
    up.run();
  }
  store::exec(db, "COMMIT");
}

class ConcurrencyTest : public testing::TempHomeTest {};

TEST_F(ConcurrencyTest, ManyAsksAtOnceShowAndStoreEveryAnswerAndKeepTheOldOnes) {
  fill_store();
  store::recompute_locality(*kelvo::testing::home_store());
  // Marking the terms accepted in the store lets the spawned asks run without --accept-terms.
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted", "true");
  testing::FakeProvider provider;
  // Every ask gets the same 3,001-byte answer.
  provider.stream({testing::sse_data(
      nlohmann::json{{"choices", {{{"delta", {{"content", std::string(3'000, 'z') + "."}}}}}}}.dump())});
  env_.set("KELVO_PROVIDER_ORIGIN", provider.origin());
  env_.set("OPENAI_API_KEY", "sk-test-key");
  env_.set("KELVO_SOCK", home() + "/none.sock");

  const std::string kelvo = testing::kelvo_binary();
  // Words no other question shares, so no question is answered from another's answer.
  std::mt19937_64 rng(9);
  // Nine random letters per word make a repeat between questions very unlikely.
  const auto word = [&] {
    std::string w;
    for (int k = 0; k < 9; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
    return w;
  };
  std::vector<pid_t> pids;
  for (int i = 0; i < ASKS; ++i) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = home() + "/out-" + std::to_string(i), err = home() + "/err-" + std::to_string(i);
    // Each ask's standard output and error go to files of their own, read after it exits.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {kelvo, "ask", "Why does " + word() + " " + word() + " break " + word() + "?"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, kelvo.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    pids.push_back(pid);
    std::this_thread::sleep_for(ASK_GAP);
  }
  // Reaped in spawn order, each ask must exit 0 and show an answer sourced from L3.
  for (int i = 0; i < ASKS; ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
    const std::string out = testing::read_text_file(home() + "/out-" + std::to_string(i));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << i << " status " << status << ": " << testing::read_text_file(home() + "/err-" + std::to_string(i));
    EXPECT_NE(out.find("Source: L3 (OpenAI/"), std::string::npos) << i << ": " << out.substr(0, 200);
  }
  store::Database db = store::open_store(*kelvo::testing::home_store());
  // Seeded rows carry timestamp 1000. There must still be 3,000 of them, and exactly 24 rows must
  // be new, one per ask.
  EXPECT_EQ(store::query_int64(db, "SELECT COUNT(*) FROM inferences WHERE timestamp = 1000"), STORED_ROWS);
  EXPECT_EQ(store::query_int64(db, "SELECT COUNT(*) FROM inferences WHERE timestamp != 1000"), ASKS);
  // One request per ask shows that none was answered from another ask's stored row.
  EXPECT_EQ(provider.requests().size(), static_cast<std::size_t>(ASKS));
}

}  // namespace
}  // namespace kelvo
