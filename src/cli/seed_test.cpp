/*
 * Checks the built-in seed table and what seeding does to a temporary home's store. The SeedRows
 * tests read SEED_ROWS alone: lengths and totals, Markdown shape, byte range, distinct questions,
 * an unchanged result from the sanitiser, and nothing that resembles a credential. The
 * SeedDatabaseTest fixture sets TZ, runs seed_database with stdout captured and any FatalError
 * caught, then reads the inferences table back over a fresh connection, so each test sees only
 * what was committed. Those tests pin row order, provider and model, simhash, timestamps,
 * similarity values, backups of user rows, time-zone handling and rollback on store errors.
 */
#include "cli/seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cli/seed_rows.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/sql.h"
#include "test_env.h"
#include "util/result.h"
#include "test_store.h"

namespace kelvo::cli {
namespace {

using store::Statement;

// The seeded demo data is sized for the terminal UI's panes and list widths.
constexpr std::size_t QUESTION_MIN = 42, QUESTION_MAX = 70, QUESTIONS_TOTAL = 6487;
constexpr std::size_t ANSWER_MIN = 193, ANSWER_MAX = 357, ANSWERS_TOTAL = 30837;
// Answers holding exactly two ``` markers, an opening and a closing fence, counted by
// SizesAndShapeOfEveryRow.
constexpr int FENCED_ANSWERS = 25;

// Counts non-overlapping occurrences by resuming the search just past each match: in "````" the
// needle "```" is found once, since the next search starts at index 3.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(SeedRows, SizesAndShapeOfEveryRow) {
  ASSERT_EQ(SEED_ROWS.size(), 120u);
  std::size_t questions = 0, answers = 0;
  int fenced = 0;
  for (std::size_t i = 0; i < SEED_ROWS.size(); ++i) {
    const auto& [q, a] = SEED_ROWS[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + std::string(q));
    questions += q.size();
    answers += a.size();
    EXPECT_GE(q.size(), QUESTION_MIN);
    EXPECT_LE(q.size(), QUESTION_MAX);
    EXPECT_TRUE(q.ends_with('?'));
    EXPECT_EQ(q.find('\n'), std::string_view::npos);
    EXPECT_GE(a.size(), ANSWER_MIN);
    EXPECT_LE(a.size(), ANSWER_MAX);
    EXPECT_NE(a.find("**"), std::string_view::npos) << "no bold label";
    EXPECT_NE(a.find("\n- "), std::string_view::npos) << "no bullet list";
    const std::size_t fences = count_of(a, "```");
    // An answer holds either no code block or exactly one, opened and closed.
    EXPECT_TRUE(fences == 0 || fences == 2) << fences << " fence lines";
    if (fences == 2) ++fenced;
    // Printable ASCII and line feeds only: nothing for the terminal to interpret.
    for (char c : std::string(q) + std::string(a)) {
      const auto u = static_cast<unsigned char>(c);
      EXPECT_TRUE(u == '\n' || (u >= 0x20 && u < 0x7F)) << "byte " << int(u);
    }
  }
  // The totals catch a change to any row's text even when every length stays inside the per-row
  // bounds.
  EXPECT_EQ(questions, QUESTIONS_TOTAL);
  EXPECT_EQ(answers, ANSWERS_TOTAL);
  EXPECT_EQ(fenced, FENCED_ANSWERS);
}

TEST(SeedRows, QuestionsAreDistinct) {
  // Two equal questions would make one row unreachable from the cache.
  for (std::size_t i = 0; i < SEED_ROWS.size(); ++i)
    for (std::size_t j = i + 1; j < SEED_ROWS.size(); ++j)
      EXPECT_NE(SEED_ROWS[i].question, SEED_ROWS[j].question) << "rows " << i << " and " << j;
}

TEST(SeedRows, SanitiserLeavesEveryRowUnchanged) {
  for (std::size_t i = 0; i < SEED_ROWS.size(); ++i) {
    EXPECT_EQ(store::sanitize_terminal_text(SEED_ROWS[i].question), SEED_ROWS[i].question) << "row " << i;
    EXPECT_EQ(store::sanitize_terminal_text(SEED_ROWS[i].answer), SEED_ROWS[i].answer) << "row " << i;
  }
}

TEST(SeedRows, NothingLooksLikeACredential) {
  // Key and token prefixes that the redactor would rewrite on the way into the cache.
  const std::vector<std::string_view> markers = {"sk-", "sk_live", "rk_live", "AKIA", "AIza", "ghp_", "gho_",
                                                 "github_pat_", "gsk_", "pplx-", "xai-", "xox", "eyJ",
                                                 "-----BEGIN", "bearer", "api_key", "apikey", "access_token"};
  for (std::size_t i = 0; i < SEED_ROWS.size(); ++i) {
    // The newline keeps a marker from matching across the end of the question and the start of the
    // answer. Text and markers are both lowercased, so case is ignored.
    std::string text = std::string(SEED_ROWS[i].question) + "\n" + std::string(SEED_ROWS[i].answer);
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto m : markers) {
      std::string lm(m);
      for (char& c : lm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(lower.find(lm), std::string::npos) << "row " << i << " holds " << m;
    }
    // No digit run long enough to be taken for a card number, blanks and hyphens included.
    int digits = 0;
    // Blanks and hyphens keep a run going, and any other non-digit ends it: "1234 5678 9012 3"
    // reaches 13 and fails, while "v12.3" resets at the dot.
    for (char c : text) {
      if (std::isdigit(static_cast<unsigned char>(c))) ++digits;
      else if (c != ' ' && c != '-') digits = 0;
      EXPECT_LT(digits, 13) << "row " << i;
      // Stops at the first failure so one long run is reported once, not once for every further
      // digit.
      if (digits >= 13) break;
    }
  }
}

class SeedDatabaseTest : public testing::TempHomeTest {
 protected:
  // tzset makes the C library reread TZ, so the seed's local-time conversion uses the zone just
  // set.
  void set_zone(const std::string& tz) {
    env_.set("TZ", tz);
    ::tzset();
  }
  // Restores the process zone so later tests in the same binary convert times as before.
  ~SeedDatabaseTest() override {
    env_.unset("TZ");
    ::tzset();
  }

  struct Row {
    std::int64_t timestamp;
    double similarity;
    std::string question, content, provider, model;
    std::int64_t simhash;
  };
  static std::vector<Row> rows() {
    auto db = store::open_store(*kelvo::testing::home_store());
    // Ordering by id returns rows in insertion order, which the tests compare index by index with
    // SEED_ROWS.
    Statement st(db.get(),
                 "SELECT timestamp, similarity, question, content, provider, model, simhash FROM inferences "
                 "ORDER BY id");
    std::vector<Row> out;
    while (st.step() == SQLITE_ROW)
      out.push_back({st.column_int64(0), st.column_double(1), st.column_text(2), st.column_text(3),
                     st.column_text(4), st.column_text(5), st.column_int64(6)});
    return out;
  }
  static void run_sql(const char* sql) {
    auto db = store::open_store(*kelvo::testing::home_store());
    ASSERT_TRUE(store::exec(db.get(), sql)) << sql << ": " << sqlite3_errmsg(db.get());
  }
  // What one seed printed, and the fatal error's text when it stopped.
  struct SeedRun {
    std::string out;
    std::optional<std::string> fatal;
  };
  // Catches the fatal error instead of letting it end the test, so a failing run still returns its
  // captured output for checking.
  static SeedRun run_seed() {
    SeedRun run;
    ::testing::internal::CaptureStdout();
    try {
      seed_database(*store::Store::at(store::resolve_database_path()));
    } catch (const util::FatalError& e) {
      run.fatal = e.what();
    }
    run.out = ::testing::internal::GetCapturedStdout();
    return run;
  }
  static std::string seed_output() {
    const auto run = run_seed();
    EXPECT_EQ(run.fatal, std::nullopt);
    return run.out;
  }
};

TEST_F(SeedDatabaseTest, ReplacesTheCacheWithTheTableInOrder) {
  set_zone("UTC");
  // A row from before seeding must be gone afterwards, and seeding twice must still leave 120
  // rows, not 240.
  run_sql("INSERT INTO inferences (timestamp, similarity, question, content) VALUES (1, 50.0, 'old?', 'old answer')");
  EXPECT_EQ(seed_output(), "Seeded 120 inference records into SQLite.\n");
  EXPECT_EQ(seed_output(), "Seeded 120 inference records into SQLite.\n");

  const auto got = rows();
  ASSERT_EQ(got.size(), SEED_ROWS.size());
  double lowest = 100.0, highest = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(got[i].question, SEED_ROWS[i].question);
    EXPECT_EQ(got[i].content, SEED_ROWS[i].answer);
    EXPECT_EQ(got[i].provider, "OpenAI");
    EXPECT_EQ(got[i].model, "gpt-4o");
    EXPECT_EQ(static_cast<std::uint64_t>(got[i].simhash), store::simhash64(SEED_ROWS[i].question));
    // Each row is 39637 seconds earlier than the one before it: row 119 is 119 * 39637 = 4716803
    // seconds before row 0, which gives the last timestamp below.
    EXPECT_EQ(got[i].timestamp, 1768939200 - 39637 * static_cast<std::int64_t>(i));
    lowest = std::min(lowest, got[i].similarity);
    highest = std::max(highest, got[i].similarity);
  }
  EXPECT_EQ(got.front().timestamp, 1768939200);
  EXPECT_EQ(got.back().timestamp, 1764222397);
  // Bit-exact: the values are (h mod 98999) / 1000.0 + 1.0 in double arithmetic.
  EXPECT_EQ(got[0].similarity, 77096 / 1000.0 + 1.0);
  EXPECT_EQ(got[0].similarity, 78.096);
  EXPECT_EQ(got[1].similarity, 73.066);
  EXPECT_EQ(got[2].similarity, 94.479);
  // The extremes over all 120 rows stay within the formula's range, from 1.0 up to 98998 / 1000.0
  // + 1.0 = 99.998.
  EXPECT_EQ(lowest, 1.855);
  EXPECT_EQ(highest, 99.687);
}

// The log is kept between connections; the seed's end writes it back, so a copy of
// kelvo.db alone (what a user backs up) holds the rows.
TEST_F(SeedDatabaseTest, TheDatabaseFileAloneHoldsTheSeededRows) {
  // Only kelvo.db is copied, without any side files, and opened read-only, so the count sees only
  // what was written back into the main file.
  ASSERT_EQ(run_seed().fatal, std::nullopt);
  const std::string copy = home() + "/kelvo-copy.db";
  std::filesystem::copy_file(data_dir() + "/kelvo.db", copy);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  store::Database alone(raw);
  // Counts only rows with a non-empty content_hash, so the seeded rows must fill that column too;
  // -1 marks a failed query.
  EXPECT_EQ(store::query_int64(alone, "SELECT COUNT(*) FROM inferences WHERE content_hash != ''").value_or(-1),
            static_cast<std::int64_t>(SEED_ROWS.size()))
      << sqlite3_errmsg(raw);
}

TEST_F(SeedDatabaseTest, OwnAnswersAreCopiedAsideFirst) {
  set_zone("UTC");
  const std::string db_path = data_dir() + "/kelvo.db";
  const auto backups = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(data_dir()))
      if (e.path().filename().string().starts_with("kelvo.db.bak-")) out.push_back(e.path().string());
    return out;
  };
  // An empty cache and a cache of built-in rows have nothing to lose: no copy, no line.
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    // The first pass seeds an empty cache and the second seeds over the rows the first one left.
    EXPECT_EQ(seed_output(), "Seeded 120 inference records into SQLite.\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_TRUE(backups().empty());

  run_sql("INSERT INTO inferences (timestamp, similarity, question, content) VALUES (1, 50.0, 'mine?', 'my answer')");
  ::testing::internal::CaptureStderr();
  // Read before seeding, so the seconds in the backup's name cannot be earlier than this value.
  const std::int64_t before = std::time(nullptr);
  EXPECT_EQ(seed_output(), "Seeded 120 inference records into SQLite.\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(err, "Your stored answers were copied to " + made[0] + " before seeding.\n");
  // The name is the database path, then ".bak-" (five characters), then seconds since the epoch;
  // everything after those five characters is parsed as that number.
  const std::int64_t stamp = std::stoll(made[0].substr(db_path.size() + 5));
  EXPECT_GE(stamp, before);
  // The copy holds the user's own answers, so only its owner may read or write it.
  EXPECT_EQ(kelvo::testing::file_mode(made[0]), 0600u);
  store::Database copy = store::open_database_at(made[0]);
  EXPECT_EQ(store::query_int64(copy, "SELECT COUNT(*) FROM inferences WHERE question = 'mine?'"), 1);
  // The live store is still replaced: the backup keeps the old row and the store keeps only the
  // seed.
  EXPECT_EQ(rows().size(), SEED_ROWS.size());
}

TEST_F(SeedDatabaseTest, BaseTimeIsEightPmLocalOnTheTwentiethOfJanuary) {
  struct Case {
    const char* tz;
    std::optional<std::int64_t> first;  // nothing: the run must stop
  };
  // JST-9 is nine hours ahead of UTC in POSIX notation, so local 20:00 comes 9 * 3600 seconds
  // earlier. EST5EDT is on standard time in January and five hours behind.
  const Case cases[] = {
      {"UTC", 1768939200},
      {"JST-9", 1768939200 - 9 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", 1768939200 + 5 * 3600},
      // Clocks jump from 20:00 to 21:00 that evening: the time never occurs.
      {"AAA0BBB,J20/20,J300", std::nullopt},
      // Clocks fall back from 21:00 to 20:00: the time occurs twice.
      {"AAA0BBB,J300,J20/21", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Each case starts from a UTC seed, so a refused run can be checked against a known first
    // timestamp.
    set_zone("UTC");
    seed_output();
    set_zone(c.tz);
    if (c.first) {
      seed_output();
      const auto got = rows();
      ASSERT_EQ(got.size(), SEED_ROWS.size());
      EXPECT_EQ(got.front().timestamp, *c.first);
      // 119 steps of 39637 seconds: the spread is the same in every zone.
      EXPECT_EQ(got.back().timestamp, *c.first - 4716803);
    } else {
      const auto run = run_seed();
      // The fatal message is the failed check's text, and nothing is printed before the run stops.
      EXPECT_EQ(run.fatal, "valid seed date");
      EXPECT_EQ(run.out, "");
      // Rolled back: the earlier seed is still there, rows and times unchanged.
      const auto got = rows();
      ASSERT_EQ(got.size(), SEED_ROWS.size());
      EXPECT_EQ(got.front().timestamp, 1768939200);
    }
  }
}

TEST_F(SeedDatabaseTest, StoreFailuresAreFatalAndKeepTheOldRows) {
  struct Case {
    const char* trigger;
    const char* message;
  };
  // One trigger blocks the clearing delete. The other lets the delete through and aborts only the
  // insert of the row whose question starts with the given text, partway through the seed.
  const Case cases[] = {
      {"CREATE TRIGGER refuse BEFORE DELETE ON inferences BEGIN SELECT RAISE(ABORT, 'no deletes'); END",
       "failed to clear inferences: no deletes"},
      {"CREATE TRIGGER refuse BEFORE INSERT ON inferences WHEN NEW.question LIKE 'How do I debounce%' "
       "BEGIN SELECT RAISE(ABORT, 'no inserts'); END",
       "failed to insert seed row: no inserts"},
  };
  set_zone("UTC");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    run_sql("DELETE FROM inferences");
    run_sql("INSERT INTO inferences (timestamp, similarity, question, content) VALUES (7, 50.0, 'kept?', 'kept')");
    run_sql(c.trigger);
    const auto run = run_seed();
    EXPECT_EQ(run.fatal, c.message);
    EXPECT_EQ(run.out, "");
    // Dropped before the rows are read and before the next case's DELETE, which the first trigger
    // would otherwise refuse.
    run_sql("DROP TRIGGER refuse");
    const auto got = rows();
    // Only the row inserted at the start survives: the delete and any seed rows already inserted
    // were both undone.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].question, "kept?");
  }
}

}  // namespace
}  // namespace kelvo::cli
