// The MEMORY listing from its kept order against the plain SQL listing, in both
// orders, as the store changes under it.
#include "store/memory_page.h"

#include <gtest/gtest.h>

#include <random>

#include "store/database.h"
#include "store/records.h"
#include "store/sql.h"
#include "store/test_rows.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

// Every test here works on the store that kelvo::testing::home_store() names under this fixture.
class MemoryPageTest : public testing::TempHomeTest {};

// Pages are compared by question text, and each inserted row's text is distinct ("question number
// i"), so a row out of place shows as a mismatch.
std::vector<std::string> questions(const std::vector<InferenceRecord>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.question);
  return out;
}

TEST_F(MemoryPageTest, SameListingAsTheQueryAsTheStoreChanges) {
  // A fixed seed makes the rows and any failure the same on every run.
  std::mt19937 rng(11);
  {
    auto db = open_store(*kelvo::testing::home_store());
    exec(db, "BEGIN");
    for (int i = 0; i < 400; ++i)
      test::insert_row(db, {.question = "question number " + std::to_string(i),
                            .timestamp = 1'700'000'000 + static_cast<std::int64_t>(rng() % 50),  // many equal times
                            .locality = static_cast<double>(rng() % 5) * 12.5});
    exec(db, "COMMIT");
  }
  // Offset 390 gives a short last page (10 of 400 rows), and offset 500 lies past the end and must
  // give an empty page in both modes.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto total = count_memory_rows(*kelvo::testing::home_store());
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, count_live_inferences(*kelvo::testing::home_store()));
    for (std::uint8_t mode : {0, 1})
      for (std::uint64_t offset : {0, 1, 37, 150, 390, 500}) {
        const auto page = memory_page(*kelvo::testing::home_store(), offset, 60, mode);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(questions(*page), questions(load_memory_page(*kelvo::testing::home_store(), offset, 60, mode))) << int(mode) << " at " << offset;
      }
  };
  check("stored localities");
  {
    auto db = open_store(*kelvo::testing::home_store());
    // Only ids not divisible by 3 get a recomputed value, so mode 0 mixes both sources; for
    // example, id 4 gets (4*7)%65 = 28 bits, which is 43.75.
    exec(db, "INSERT OR REPLACE INTO localities SELECT id, (id * 7) % 65 FROM inferences WHERE id % 3 != 0");
  }
  check("recomputed localities");
  // Its timestamp is later than every other row's, so it must come first in mode 1, and the count
  // grows by one.
  test::insert_row({.question = "a question stored later", .timestamp = 1'800'000'000, .locality = 99});
  check("a row stored");
  {
    auto db = open_store(*kelvo::testing::home_store());
    // A tombstoned row still in the table (as a restore or an older program leaves it).
    exec(db, "INSERT INTO tombstones SELECT content_hash, 0, 0, 'gone' FROM inferences WHERE id = 17");
    // The deleted ids keep their `localities` entries; the listing takes ids from `inferences`, so
    // those entries must not bring them back.
    exec(db, "DELETE FROM inferences WHERE id BETWEEN 100 AND 120");
    // 64 bits is 100.0, above every other locality, so row 300 must move to the front in mode 0.
    exec(db, "UPDATE localities SET matched_bits = 64 WHERE id = 300");
  }
  check("rows deleted and a locality changed");
}

}  // namespace
}  // namespace kelvo::store
