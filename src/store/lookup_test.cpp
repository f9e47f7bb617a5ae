#include "store/lookup.h"

#include <gtest/gtest.h>

#include <random>

#include "ask/answers.h"
#include "l1_lookup/literal.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/test_rows.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

using test::insert_row;
using test::Row;

class LookupTest : public kelvo::testing::TempHomeTest {};

Row row(const std::string& question, const std::string& content) {
  Row r;
  r.question = question;
  r.content = content;
  return r;
}

std::string hit(std::string_view q, float threshold, std::optional<std::int64_t> cutoff = std::nullopt) {
  auto r = find_cached_answer(*kelvo::testing::home_store(), q, cutoff, threshold);
  return r ? r->content : "<miss>";
}

const std::string LONG_Q = "How do I enable WAL mode in SQLite?";

TEST_F(LookupTest, ThresholdBoundariesOnTheScore) {
  const auto f = static_cast<std::int64_t>(simhash64(LONG_Q));
  // Same question text, stored fingerprint k bits away: only the score moves.
  struct Case {
    int bits;
    float threshold;
    bool hit;
  } cases[] = {{16, 75, true}, {17, 75, false}, {9, 85, true}, {10, 85, false}, {0, 99, true}, {1, 99, false}};
  for (const Case& c : cases) {
    Database db = open_store(*kelvo::testing::home_store());
    exec(db, "DELETE FROM inferences");
    Row r = row(LONG_Q, "the answer");
    r.simhash = f ^ static_cast<std::int64_t>((c.bits == 64 ? ~0ULL : (1ULL << c.bits) - 1) << 3);
    if (r.simhash == 0) r.simhash = f;
    insert_row(db, r);
    auto got = find_cached_answer(*kelvo::testing::home_store(), LONG_Q, std::nullopt, c.threshold);
    EXPECT_EQ(got.has_value(), c.hit) << c.bits << " bits at " << c.threshold;
    if (got) {
      EXPECT_EQ(got->similarity, 100.0f - 1.5625f * static_cast<float>(c.bits));
      EXPECT_EQ(got->simhash, static_cast<std::uint64_t>(r.simhash));
    }
  }
}

TEST_F(LookupTest, GateUsesTheQuestionTextAndScoreTheStoredFingerprint) {
  const auto f = static_cast<std::int64_t>(simhash64(LONG_Q));
  // A peer's row claiming our fingerprint for another question: the gate refuses it.
  Row liar = row("Which provider is the cheapest for long answers today?", "claims to match");
  liar.simhash = f;
  insert_row(liar);
  EXPECT_EQ(hit(LONG_Q, 85), "<miss>");
  // The right question under a fingerprint far from it: the score refuses it.
  Row mismatched = row(LONG_Q, "right words, wrong fingerprint");
  mismatched.simhash = ~f;
  insert_row(mismatched);
  EXPECT_EQ(hit(LONG_Q, 85), "<miss>");
  // A fingerprint that is not an integer reads as 0: the score falls back to the
  // question's own, and the record still carries 0.
  Database db = open_store(*kelvo::testing::home_store());
  const std::int64_t id = insert_row(db, row(LONG_Q, "fingerprint not stored"));
  exec(db, ("UPDATE inferences SET simhash = 'x' WHERE id = " + std::to_string(id)).c_str());
  auto got = find_cached_answer(*kelvo::testing::home_store(), "  " + LONG_Q + "\n", std::nullopt, 99);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "fingerprint not stored");
  EXPECT_EQ(got->similarity, 100.0f);
  EXPECT_EQ(got->simhash, 0u);
}

TEST_F(LookupTest, ShortQuestionsMustBeEqualIgnoringCase) {
  insert_row(row("What is WAL", "eleven characters"));  // 11 characters
  insert_row(row(LONG_Q, "a long stored question"));
  struct Case {
    const char* question;
    std::string want;
  } cases[] = {
      {"what is wal", "eleven characters"},
      {"  WHAT IS WAL\t", "eleven characters"},
      // One punctuation mark more: not the short row; the long row passes its keyword test.
      {"What is WAL?", "a long stored question"},
      {"What is WA", "<miss>"},
      {"enable WAL", "<miss>"},  // short against the long stored question
      {"how do i enable wal mode in sqlite?", "a long stored question"},
      {"", "<miss>"},
      {" \n ", "<miss>"},
  };
  for (const Case& c : cases) EXPECT_EQ(hit(c.question, 0), c.want) << c.question;
}

TEST_F(LookupTest, KeywordShareOfTheQuestion) {
  struct Case {
    const char* question;
    const char* stored;
    bool match;
  } cases[] = {
      {"sqlite wal mode", "sqlite mode journal", true},                    // 2 of 3
      {"sqlite wal mode", "sqlite only please", false},                    // 1 of 3
      {"alpha beta gamma delta epsilon", "alpha beta gamma zeta", true},   // 3 of 5: exactly 0.6 in float
      {"alpha beta gamma delta epsilon", "alpha beta zeta theta", false},  // 2 of 5
      {"cache cache cache index", "cache only thing", true},               // repeats count: 3 of 4
      {"cache index index index", "cache only thing", false},              // 1 of 4
      {"sqlite wal mode", "how to do it and what is the", true},           // candidate has no keywords
      {"what is it to the of a", "sqlite mode journal", true},             // question has none
      {"SQLite, WAL! mode?", "sqlite (mode) journal", true},               // case and punctuation stripped
  };
  for (const Case& c : cases) EXPECT_EQ(questions_match(c.question, c.stored), c.match) << c.question;

  insert_row(row("alpha beta gamma zeta", "three of five"));
  EXPECT_EQ(hit("alpha beta gamma delta epsilon", 0), "three of five");
}

TEST_F(LookupTest, FreshnessTruncationAndTombstones) {
  constexpr std::int64_t CUTOFF = 1'700'000'000;
  Row at = row(LONG_Q, "stored at the cutoff"), before = row(LONG_Q, "stored a second early"),
      cut = row(LONG_Q, "cut short"), dead = row(LONG_Q, "tombstoned");
  at.timestamp = CUTOFF;
  before.timestamp = CUTOFF - 1;
  before.similarity = 100.5;  // visited first, if it were a candidate
  cut.timestamp = dead.timestamp = CUTOFF + 10;
  cut.is_truncated = true;
  insert_row(at);
  insert_row(before);
  insert_row(cut);
  insert_row(dead);
  {
    Database db = open_store(*kelvo::testing::home_store());
    exec(db, ("INSERT INTO tombstones VALUES ('" + test::hash_of(dead) + "', 0, 1, '')").c_str());
  }
  EXPECT_EQ(hit(LONG_Q, 85, CUTOFF), "stored at the cutoff");
  EXPECT_EQ(hit(LONG_Q, 85, CUTOFF + 1), "<miss>");
  EXPECT_EQ(hit(LONG_Q, 85), "stored a second early");
  EXPECT_EQ(hit(LONG_Q, 85, -5), "stored a second early");  // a negative cutoff keeps everything
}

TEST_F(LookupTest, TiesGoToTheRowVisitedFirst) {
  Row a = row(LONG_Q, "stored similarity 90"), b = row(LONG_Q, "stored similarity 95, older"),
      c = row(LONG_Q, "stored similarity 95, newer"), d = row(LONG_Q, "stored similarity 90, newest");
  a.similarity = d.similarity = 90;
  b.similarity = c.similarity = 95;
  for (const Row& r : {a, b, c, d}) insert_row(r);
  EXPECT_EQ(hit(LONG_Q, 85), "stored similarity 95, newer");
  // A better score beats the visiting order.
  Row closer = row(LONG_Q, "scores higher");
  closer.similarity = 1;
  insert_row(closer);
  Database db = open_store(*kelvo::testing::home_store());
  exec(db, ("UPDATE inferences SET simhash = (simhash | 1) - (simhash & 1) WHERE content != 'scores higher'"));
  EXPECT_EQ(hit(LONG_Q, 85), "scores higher");
}

TEST_F(LookupTest, UnreadableWinnerGivesWayToTheNext) {
  Row good = row(LONG_Q, "readable answer"), bad = row(LONG_Q, "broken answer");
  good.similarity = 50;
  insert_row(good);
  Database db = open_store(*kelvo::testing::home_store());
  const std::int64_t id = insert_row(db, bad);
  exec(db, ("UPDATE inferences SET content = CAST(x'ff00ff' AS TEXT) WHERE id = " + std::to_string(id)).c_str());
  EXPECT_EQ(hit(LONG_Q, 85), "readable answer");
}

// The lookup takes the near rows one distance from the question's fingerprint at a
// time, nearest first: a nearer row that fails a gate, or does not read whole, must
// hand the answer to a farther one, and within a distance the stored similarity and
// then the newer row decide.
TEST_F(LookupTest, NearerRowsThatFailGiveWayToFartherOnes) {
  const std::uint64_t f = simhash64(LONG_Q);
  constexpr std::int64_t CUTOFF = 1'700'000'000;
  // The question's fingerprint with its lowest `bits` bits flipped.
  auto at_distance = [&](int bits) {
    return static_cast<std::int64_t>(f ^ (bits == 0 ? 0 : ~std::uint64_t{0} >> (64 - bits)));
  };
  enum class Flaw { None, Truncated, Tombstoned, Stale, Unreadable, OtherWords };
  struct Stored {
    int distance;
    double similarity;
    Flaw flaw;
    std::string content;
  };
  struct Case {
    const char* name;
    std::vector<Stored> rows;  // inserted in this order (ids ascending)
    float threshold;
    std::string want;
  };
  const Case cases[] = {
      {"truncated nearest", {{0, 99, Flaw::Truncated, "d0"}, {2, 50, Flaw::None, "d2"}}, 85, "d2"},
      {"tombstoned nearest", {{0, 99, Flaw::Tombstoned, "d0"}, {3, 50, Flaw::None, "d3"}}, 85, "d3"},
      {"stale nearest", {{0, 99, Flaw::Stale, "d0"}, {1, 50, Flaw::None, "d1"}}, 85, "d1"},
      {"unreadable nearest", {{0, 99, Flaw::Unreadable, "d0"}, {1, 50, Flaw::None, "d1"}}, 85, "d1"},
      {"nearest in other words", {{0, 99, Flaw::OtherWords, "d0"}, {4, 50, Flaw::None, "d4"}}, 85, "d4"},
      {"all of the nearest fail",
       {{1, 99, Flaw::Truncated, "d1a"}, {1, 98, Flaw::Stale, "d1b"}, {5, 10, Flaw::None, "d5"}, {6, 99, Flaw::None, "d6"}},
       85,
       "d5"},
      {"score before stored similarity", {{1, 99, Flaw::None, "d1"}, {0, 10, Flaw::None, "d0"}}, 85, "d0"},
      {"stored similarity within a distance",
       {{2, 90, Flaw::None, "d2 90"}, {2, 95, Flaw::None, "d2 95"}, {2, 92, Flaw::None, "d2 92"}},
       85,
       "d2 95"},
      {"the newer row on a full tie",
       {{0, 70, Flaw::Truncated, "d0"}, {2, 80, Flaw::None, "d2 older"}, {2, 80, Flaw::None, "d2 newer"}},
       85,
       "d2 newer"},
      {"nine bits reach 85", {{9, 50, Flaw::None, "d9"}}, 85, "d9"},
      {"ten bits do not", {{10, 50, Flaw::None, "d10"}}, 85, "<miss>"},
      {"the farthest that reaches wins when nearer fail",
       {{0, 50, Flaw::Tombstoned, "d0"}, {9, 50, Flaw::None, "d9"}, {10, 99, Flaw::None, "d10"}},
       85,
       "d9"},
      {"nothing reads", {{0, 50, Flaw::Unreadable, "d0"}, {1, 50, Flaw::Truncated, "d1"}}, 85, "<miss>"},
  };
  for (const Case& c : cases) {
    Database db = open_store(*kelvo::testing::home_store());
    ASSERT_TRUE(exec(db, "DELETE FROM inferences"));
    ASSERT_TRUE(exec(db, "DELETE FROM tombstones"));
    for (const Stored& s : c.rows) {
      Row r = row(s.flaw == Flaw::OtherWords ? "Which tomatoes grow best in a cold greenhouse?" : LONG_Q, s.content);
      r.simhash = at_distance(s.distance);
      r.similarity = s.similarity;
      r.timestamp = s.flaw == Flaw::Stale ? CUTOFF - 1 : CUTOFF + 100;
      r.is_truncated = s.flaw == Flaw::Truncated;
      const std::int64_t id = insert_row(db, r);
      std::string flaw_sql;
      if (s.flaw == Flaw::Tombstoned) flaw_sql = "INSERT INTO tombstones VALUES ('" + test::hash_of(r) + "', 0, 1, '')";
      if (s.flaw == Flaw::Unreadable)
        flaw_sql = "UPDATE inferences SET content = CAST(x'ff00ff' AS TEXT) WHERE id = " + std::to_string(id);
      if (!flaw_sql.empty()) {
        ASSERT_TRUE(exec(db, flaw_sql.c_str()));
      }
    }
    EXPECT_EQ(hit(LONG_Q, c.threshold, CUTOFF), c.want) << c.name;
  }
}

TEST_F(LookupTest, BestLocalAnswer) {
  const std::uint64_t s = 0x0f0f0f0f0f0f0f0fULL;
  Database db = open_store(*kelvo::testing::home_store());
  exec(db, "BEGIN");
  auto add = [&](const std::string& content, std::uint64_t fp, std::int64_t ts, bool swarm = false, bool cut = false) {
    Row r = row("question " + content, content);
    r.simhash = static_cast<std::int64_t>(fp);
    r.timestamp = ts;
    r.is_swarm = swarm;
    r.is_truncated = cut;
    return insert_row(db, r);
  };
  add("oldest exact match, 501st newest", s, 1);
  for (int i = 0; i < 496; ++i) add("filler " + std::to_string(i), ~s, 100 + i);
  add("swarm exact match", s, 2000, true);
  add("truncated exact match", s, 2001, false, true);
  add("two bits off, older", s ^ 0x3, 3000);
  add("two bits off, newer", s ^ 0x30, 3000);
  add("one bit off", s ^ 0x1, 2500);
  add("five bits off", s ^ 0x1f, 2600);
  exec(db, "COMMIT");

  struct Case {
    std::uint64_t fp;
    float min;
    std::string want;
    float similarity;
  } cases[] = {
      {s, 0, "one bit off", 98.4375f},
      {s, 98.4375f, "one bit off", 98.4375f},
      {s, 98.5f, "<none>", 0},
      {s ^ 0x1, 100, "one bit off", 100},
      {s ^ 0x33, 100, "<none>", 0},
      {s ^ 0x33, 0, "two bits off, newer", 96.875f},
      {~s, 0, "filler 495", 100},
  };
  for (const Case& c : cases) {
    auto got = best_local_answer(*kelvo::testing::home_store(), c.fp, c.min);
    EXPECT_EQ(got ? got->content : "<none>", c.want) << c.fp << " " << c.min;
    if (got) {
      EXPECT_EQ(got->similarity, c.similarity) << c.want;
    }
  }
}


// Each case starts from an empty table; fillers are own rows far from every query,
// stored at 100, 101, ... and so newer than the oldest rows of the case.
TEST_F(LookupTest, BestLocalAnswerWindowOrderAndFingerprints) {
  const std::uint64_t s = 0x123456789abcdef0ULL;
  const auto fp = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  struct Stored {
    std::string content;
    std::int64_t simhash;
    std::int64_t timestamp;
  };
  struct Case {
    const char* name;
    std::vector<Stored> rows;  // inserted in this order, so later rows get higher ids
    int fillers;
    std::string after;  // SQL run once the rows are in
    std::string want;
    float similarity;
    std::uint64_t record_simhash;
    std::string query_question = "";  // the query is this question's fingerprint; s when empty
  } cases[] = {
      {"the newer second wins a tie over a higher id",
       {{"newer second", fp(s ^ 0x1), 5000}, {"older second, higher id", fp(s ^ 0x2), 4000}},
       0, "", "newer second", 98.4375f, s ^ 0x1},
      {"a tombstoned row is left out and leaves its place in the window",
       {{"oldest match, 500th live", fp(s), 1}, {"tombstoned match", fp(s), 3000}},
       499, "INSERT INTO tombstones SELECT content_hash, 0, 1, 'test' FROM inferences WHERE content = 'tombstoned match'",
       "oldest match, 500th live", 100, s},
      {"a fingerprint that is not a number is taken from the question",
       {{"no fingerprint", 0, 10}},
       0, "UPDATE inferences SET simhash = 'unset'", "no fingerprint", 100, 0, "question no fingerprint"},
  };
  for (const Case& c : cases) {
    {
      Database db = open_store(*kelvo::testing::home_store());
      exec(db, "DELETE FROM inferences");
      exec(db, "DELETE FROM tombstones");
      exec(db, "BEGIN");
      for (const Stored& st : c.rows) {
        Row r = row("question " + st.content, st.content);
        r.simhash = st.simhash;
        r.timestamp = st.timestamp;
        insert_row(db, r);
      }
      for (int i = 0; i < c.fillers; ++i) {
        Row r = row("filler question " + std::to_string(i), "filler " + std::to_string(i));
        r.simhash = fp(~s);
        r.timestamp = 100 + i;
        insert_row(db, r);
      }
      if (!c.after.empty()) exec(db, c.after.c_str());
      exec(db, "COMMIT");
    }
    const std::uint64_t query = c.query_question.empty() ? s : simhash64(c.query_question);
    auto got = best_local_answer(*kelvo::testing::home_store(), query, 0);
    EXPECT_EQ(got ? got->content : "<none>", c.want) << c.name;
    if (got) {
      EXPECT_EQ(got->similarity, c.similarity) << c.name;
      EXPECT_EQ(got->simhash, c.record_simhash) << c.name;
    }
  }
}

// The store's lookup against the fair plain scan (every row's narrow columns read in
// the literal order, the rules applied one by one) on a table shaped like a user's:
// questions from the same templates (so hundreds sit within a few fingerprint bits of
// each other), answers of 2-4 kB, some cut short, some tombstoned, some from peers.
TEST_F(LookupTest, AnswersEqualTheFairScanOnARealisticTable) {
  std::mt19937_64 rng(20261216);
  std::vector<std::string> stored;
  {
    Database db = open_store(*kelvo::testing::home_store());
    ASSERT_TRUE(exec(db, "BEGIN"));
    for (int i = 0; i < 1'000; ++i) {
      Row r = row(bench::make_question(rng), bench::make_content(rng, 2'000 + rng() % 2'000));
      r.timestamp = 1'700'000'000 + static_cast<std::int64_t>(rng() % 1'000'000);
      r.similarity = 70.0 + static_cast<double>(rng() % 2'900) / 100.0;
      r.is_truncated = rng() % 40 == 0;
      r.is_swarm = rng() % 5 == 0;
      if (rng() % 60 == 0) r.simhash = static_cast<std::int64_t>(rng());  // a peer's fingerprint for another text
      insert_row(db, r);
      if (rng() % 50 == 0) {
        Statement tomb(db, "INSERT OR IGNORE INTO tombstones VALUES (?1, 0, 1, 'test')");
        tomb.bind(1, std::string_view(test::hash_of(r)));
        tomb.run();
      }
      stored.push_back(r.question);
    }
    ASSERT_TRUE(exec(db, "COMMIT"));
  }
  std::vector<std::string> questions;
  for (int i = 0; i < 16; ++i) {
    std::string q = stored[rng() % stored.size()];
    if (i % 2) q = "  " + q + "\n";
    if (i % 3 == 0) q[2] = static_cast<char>(std::tolower(static_cast<unsigned char>(q[2])));
    questions.push_back(q);
  }
  for (int i = 0; i < 6; ++i) questions.push_back(bench::make_question(rng));  // mostly near, rarely equal
  int hits = 0;
  const struct {
    float threshold;
    std::optional<std::int64_t> cutoff;
  } cases[] = {{70.0f, std::nullopt}, {85.0f, std::nullopt}, {95.0f, std::nullopt}, {85.0f, 1'700'500'000}};
  for (const auto& c : cases) {
    for (const auto& q : questions) {
      const auto fast = find_cached_answer(*kelvo::testing::home_store(), q, c.cutoff, c.threshold);
      const auto fair = bench::fair_find_cached_answer(*kelvo::testing::home_store(), q, c.cutoff, c.threshold);
      ASSERT_EQ(fast.has_value(), fair.has_value()) << q << " at " << c.threshold;
      if (fast) {
        EXPECT_EQ(*fast, *fair) << q << " at " << c.threshold;
      }
      hits += fast.has_value();
    }
  }
  EXPECT_GT(hits, 30);  // the table is not all misses
  // Inside a session, as the question road runs it, the answers are the same.
  const auto session = kelvo::testing::home_store()->session();
  for (const auto& q : questions) {
    const auto fast = find_cached_answer(session, q, std::nullopt, 85.0f);
    const auto fair = bench::fair_find_cached_answer(session, q, std::nullopt, 85.0f);
    ASSERT_EQ(fast.has_value(), fair.has_value()) << q;
    if (fast) {
      EXPECT_EQ(*fast, *fair) << q;
    }
  }
}

}  // namespace
}  // namespace kelvo::store
