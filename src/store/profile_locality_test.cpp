// Locality recomputation over row ids of every spread: the dense ids a store normally
// has, and sparse, huge or negative ids that an imported or hand-edited file can hold.
#include <gtest/gtest.h>

#include "store/database.h"
#include "store/profile.h"
#include "store/sql.h"
#include "test_env.h"
#include "util/clock.h"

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
    Database db = open_store();
    ASSERT_TRUE(exec(db, "DELETE FROM inferences"));
    for (const auto& r : tables[t]) {
      Statement ins(db, "INSERT INTO inferences (id, timestamp, similarity, question, content, simhash, locality) "
                        "VALUES (?1, 1, 90, 'question', 'an answer of some length', ?2, ?3)");
      ins.bind(1, r.id).bind(2, static_cast<std::int64_t>(r.simhash)).bind(3, r.stale);
      ASSERT_TRUE(ins.run());
    }
    record_query_profile(fp, util::FixedClock(100 + static_cast<std::int64_t>(t)));
    for (const auto& r : tables[t]) {
      Statement st(db, "SELECT locality FROM inferences WHERE id = ?1");
      st.bind(1, r.id);
      ASSERT_EQ(st.step(), SQLITE_ROW) << r.id;
      EXPECT_EQ(st.column_double(0), r.want) << r.id;
    }
  }
}

}  // namespace
}  // namespace kelvo::store
