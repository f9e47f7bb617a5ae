// `kelvo ask` ends its process itself, without the static destructors, once its store
// is closed and its output flushed. Whole processes in a temporary HOME, no daemon:
// whatever the output goes to, every byte of it arrives, and the store is left as a
// closed connection leaves it (the question's use recorded, the log kept short).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/seed_rows.h"
#include "process.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/sql.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo {
namespace {

class AskExitTest : public testing::TempHomeTest {
 protected:
  AskExitTest() { env_.set("KELVO_SOCK", home() + "/none.sock"); }

  static std::uint64_t log_bytes(const std::string& path) {
    struct stat st {};
    return ::stat((path + "-wal").c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
};

TEST_F(AskExitTest, OutputArrivesWholeThroughPipesAndFilesAndTheStoreIsClosed) {
  ASSERT_EQ(testing::run_process(testing::kelvo_binary(), {"--seed"}).exit_status, 0);
  const auto& [question, answer] = cli::SEED_ROWS[3];
  const std::string q(question);
  const std::string shown = "# " + q + "\n\n" + std::string(answer) + "\n\n---\nSource: L1 (local SQLite) | Hit Rate: 100.00%\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or a prefix when json
    std::string err;
    bool json;
  };
  const std::vector<Case> cases = {
      {"cached answer", {"ask", "--accept-terms", q}, 0, shown, "", false},
      {"cached answer as JSON", {"ask", q, "--json"}, 0, "{\n  \"content\": ", "", true},
      {"no question", {"ask", "--accept-terms", "   "}, 1, "", "Usage: kelvo ask <query> [--json] [--accept-terms]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pipe: what the test harness reads.
    const auto piped = testing::run_process(testing::kelvo_binary(), c.args);
    EXPECT_EQ(piped.exit_status, c.status);
    EXPECT_EQ(piped.err, c.err);
    // A file: standard output fully buffered, as when a script redirects it.
    testing::BackgroundProcess to_file(testing::kelvo_binary(), c.args);
    EXPECT_EQ(to_file.wait(), c.status);
    EXPECT_EQ(to_file.err(), c.err);
    for (const std::string& out : {piped.out, to_file.out()}) {
      if (c.json) {
        EXPECT_TRUE(out.starts_with(c.out)) << out;
        EXPECT_TRUE(out.ends_with("\"source\": \"L1 (local SQLite)\"\n}\n")) << out;
      } else {
        EXPECT_EQ(out, c.out);
      }
    }
  }

  // Every ask above recorded the question's use, and the store is whole.
  const auto home_store = testing::home_store();
  store::Database db = store::open_store(*home_store);
  EXPECT_EQ(store::query_int64(db, "SELECT count(*) FROM profile WHERE simhash = " +
                                       std::to_string(static_cast<std::int64_t>(store::simhash64(q)))),
            1);
  store::Statement check(db, "PRAGMA integrity_check");
  ASSERT_EQ(check.step(), SQLITE_ROW);
  EXPECT_EQ(check.column_text(0), "ok");
}

TEST_F(AskExitTest, TheClosingAskStillWritesTheLogBackPastItsBound) {
  ASSERT_EQ(testing::run_process(testing::kelvo_binary(), {"--seed"}).exit_status, 0);
  const std::string path = store::resolve_database_path();
  // Each cached ask of a question new to the profile adds a few pages to the log; the
  // close that finds it past its bound writes it back, so at rest it never is. A process
  // that left before closing its store would let it grow by every ask.
  std::uint64_t longest = 0;
  const std::size_t asks = 2 * (store::LOG_RESTART_BYTES / 4096) + 8;
  for (std::size_t i = 0; i < asks; ++i) {
    const std::string question(cli::SEED_ROWS[i % 40].question);
    const auto r = testing::run_process(testing::kelvo_binary(), {"ask", "--accept-terms", question});
    ASSERT_EQ(r.exit_status, 0) << question << ": " << r.err;
    longest = std::max(longest, log_bytes(path));
  }
  EXPECT_GT(longest, store::LOG_RESTART_BYTES / 2);  // the asks did write to the log
  EXPECT_LE(longest, store::LOG_RESTART_BYTES);
}

}  // namespace
}  // namespace kelvo
