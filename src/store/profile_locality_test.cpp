// Locality recomputation over row ids of every spread (the dense ids a store normally
// has, and sparse, huge or negative ids that an imported or hand-edited file can hold),
// and the batched kernels against the plain one-pair-at-a-time rule.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>

#include "store/database.h"
#include "store/profile.h"
#include "store/records.h"
#include "store/sql.h"
#include "store/test_rows.h"
#include "test_env.h"
#include "util/clock.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

class LocalityIdsTest : public kelvo::testing::TempHomeTest {};

TEST_F(LocalityIdsTest, EveryRowGetsItsOwnValueWhateverItsId) {
  const std::uint64_t fp = 0x0123456789abcdefULL;
  struct Row {
    std::int64_t id;
    std::uint64_t simhash;
    double stale, want;
  };
  const std::vector<std::vector<Row>> tables = {
      {{1, fp, 0, 100.0}, {2, fp ^ 1, 100, 98.4375}, {3, ~fp, 7, 0.0}, {5, fp ^ 3, 96.875, 96.875}},
      {{-7, fp ^ 1, 0, 98.4375}, {10, fp, 0, 100.0}, {1'000'000, ~fp, 50, 0.0}, {1LL << 40, fp ^ 3, 1, 96.875},
       {INT64_MAX, fp, 100, 100.0}},
  };
  for (std::size_t t = 0; t < tables.size(); ++t) {
    SCOPED_TRACE("table " + std::to_string(t));
    Database db = open_store(*kelvo::testing::home_store());
    ASSERT_TRUE(exec(db, "DELETE FROM inferences"));
    for (const auto& r : tables[t]) {
      Statement ins(db, "INSERT INTO inferences (id, timestamp, similarity, question, content, simhash, locality) "
                        "VALUES (?1, 1, 90, 'question', 'an answer of some length', ?2, ?3)");
      ins.bind(1, r.id).bind(2, static_cast<std::int64_t>(r.simhash)).bind(3, r.stale);
      ASSERT_TRUE(ins.run());
    }
    record_query_profile(*kelvo::testing::home_store(), fp, util::FixedClock(100 + static_cast<std::int64_t>(t)));
    for (const auto& r : tables[t]) {
      Statement st(db, "SELECT " + std::string(LOCALITY_OF_ROW) + " FROM inferences WHERE id = ?1");
      st.bind(1, r.id);
      ASSERT_EQ(st.step(), SQLITE_ROW) << r.id;
      EXPECT_EQ(st.column_double(0), r.want) << r.id;
    }
  }
}

std::vector<std::uint64_t> random_fps(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint64_t> out(n);
  for (auto& v : out) v = rng();
  return out;
}

// Fingerprints that hit every distance from the profile: 0, the profile's own values,
// their complements, one to a few flipped bits, and random ones.
std::vector<std::uint64_t> probe_fps(std::mt19937_64& rng, const std::vector<std::uint64_t>& profile) {
  std::vector<std::uint64_t> out = {0, ~0ULL, 1, 1ULL << 63};
  for (std::uint64_t p : profile) {
    out.push_back(p);
    out.push_back(~p);
    out.push_back(p ^ (1ULL << (rng() % 64)));
    out.push_back(p ^ rng() ^ (rng() & rng() & rng()));
    out.push_back(p ^ (rng() & rng() & rng() & rng()));
  }
  for (std::uint64_t v : random_fps(rng, 997)) out.push_back(v);
  return out;
}

TEST(LocalityKernelTest, EveryKernelGivesThePlainLocality) {
  std::mt19937_64 rng(7);
  const std::uint64_t s = 0x0123456789abcdefULL;
  // Sizes around the vector width, a full profile, and profiles holding 0 or repeats.
  const std::vector<std::vector<std::uint64_t>> profiles = {
      {},
      {s},
      {0},
      random_fps(rng, 7),
      random_fps(rng, 8),
      random_fps(rng, 9),
      {s, s ^ 1, s, 0, ~s},
      random_fps(rng, 100),
  };
  const auto kernels = locality_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.back().name, "plain");
  std::set<std::string_view> names;
  for (const auto& k : kernels) EXPECT_TRUE(names.insert(k.name).second) << k.name;

  for (std::size_t p = 0; p < profiles.size(); ++p) {
    const auto& profile = profiles[p];
    const auto fps = probe_fps(rng, profile);
    std::vector<float> want(fps.size());
    for (std::size_t i = 0; i < fps.size(); ++i) want[i] = locality_of(fps[i], profile);
    for (const auto& k : kernels) {
      SCOPED_TRACE(std::string(k.name) + ", profile " + std::to_string(p));
      std::vector<float> got(fps.size(), -1.0f);
      k.run(fps.data(), fps.size(), profile.data(), profile.size(), got.data());
      for (std::size_t i = 0; i < fps.size(); ++i) ASSERT_EQ(got[i], want[i]) << std::hex << fps[i];
    }
    std::vector<float> got(fps.size(), -1.0f);
    localities_of(fps, profile, got);
    EXPECT_EQ(got, want) << "profile " << p;
  }
}

using test::locality_at;

TEST_F(LocalityIdsTest, FullProfileOverManyRowsMatchesThePlainRule) {
  std::mt19937_64 rng(11);
  Database db = open_store(*kelvo::testing::home_store());
  test::count_locality_writes(db);
  std::vector<std::uint64_t> profile;
  for (std::int64_t i = 0; i < PROFILE_LIMIT; ++i) {
    const std::uint64_t fp = rng();
    profile.push_back(fp);
    Statement up(db, "INSERT INTO profile (simhash, last_used) VALUES (?1, ?2)");
    up.bind(1, static_cast<std::int64_t>(fp)).bind(2, 1000 - i);
    ASSERT_TRUE(up.run());
  }
  ASSERT_EQ(load_profile_simhashes(db), profile);

  // More rows than one batch of the pass, a remainder, and stored values of every kind:
  // right already, stale, an integer, text, and a fingerprint stored as text.
  struct Row {
    std::int64_t id;
    std::uint64_t fp;  // what the locality is computed from
    bool stale;
  };
  std::vector<Row> rows;
  Statement ins(db, "INSERT INTO inferences (timestamp, similarity, question, content, simhash, locality) "
                    "VALUES (1, 90, '?!', 'x', ?1, ?2)");
  const auto fps = probe_fps(rng, profile);
  ASSERT_GT(fps.size(), 600u);
  for (std::size_t i = 0; i < fps.size(); ++i) {
    const float want = locality_of(fps[i], profile);
    ins.reset();
    ins.bind(1, static_cast<std::int64_t>(fps[i]));
    bool stale = true;
    switch (i % 4) {
      case 0: ins.bind(2, static_cast<double>(want)); stale = false; break;
      case 1: ins.bind(2, static_cast<double>(want) + 1.5625); break;
      case 2: ins.bind(2, std::int64_t{17}); break;
      default: ins.bind(2, std::string_view("not a number")); break;
    }
    ASSERT_TRUE(ins.run());
    rows.push_back({sqlite3_last_insert_rowid(db), fps[i], stale});
  }
  // Locality 0 computed for a value that reads as 0 but is text: still rewritten.
  for (const char* sql : {"INSERT INTO inferences (timestamp, similarity, question, content, simhash, locality) "
                          "VALUES (1, 90, '?!', 'x', 'text', 12)",
                          "INSERT INTO inferences (timestamp, similarity, question, content, simhash, locality) "
                          "VALUES (1, 90, '?!', 'x', 0, 'zero')"}) {
    ASSERT_TRUE(exec(db, sql));
    rows.push_back({sqlite3_last_insert_rowid(db), 0, true});
  }

  recompute_locality(*kelvo::testing::home_store());
  std::int64_t stale = 0;
  for (const Row& r : rows) {
    stale += r.stale;
    ASSERT_EQ(locality_at(db, r.id), static_cast<double>(locality_of(r.fp, profile))) << r.id;
  }
  EXPECT_EQ(query_int64(db, "SELECT COUNT(*) FROM writes").value_or(-1), stale);
  EXPECT_EQ(query_int64(db, "SELECT COUNT(*) FROM inferences WHERE typeof(" + std::string(LOCALITY_OF_ROW) + ") != 'real'"),
            0);
  recompute_locality(*kelvo::testing::home_store());  // everything is up to date: nothing is written again
  EXPECT_EQ(query_int64(db, "SELECT COUNT(*) FROM writes").value_or(-1), stale);
}

}  // namespace
}  // namespace kelvo::store
