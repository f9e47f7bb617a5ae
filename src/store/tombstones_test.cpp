/*
 * Tests the tombstone guards against real rows written with plain SQL through the test_rows
 * helpers. They cover hashes in the wrong form being ignored, a tombstone deleting every matching
 * row while keeping its first reason, and the tombstone and its deletion being rolled back
 * together. Further tests check that reasons are sanitised, that the table is trimmed oldest first
 * with rowid breaking ties, that lookups compare text exactly, and that the ban-list reader skips
 * rows it cannot read. The last tests run the integrity sweep row by row and inside a transaction
 * the caller already holds.
 */
#include "store/tombstones.h"

#include <gtest/gtest.h>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/test_rows.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

using test::count;
using test::insert_row;
using test::Row;

// Each test gets the fixture's temporary home, so the home store starts empty.
class TombstoneTest : public kelvo::testing::TempHomeTest {};

// Sixty-four lower-case 'a' characters, a well-formed hash that no inserted row has.
const std::string HASH_A(64, 'a');

TEST_F(TombstoneTest, MalformedHashChangesNothing) {
  Row r;
  const std::string good = test::hash_of(r);
  insert_row(r);
  std::string upper = good;
  // The letter at index 10 is made upper case, so the hash keeps its length of 64 but fails the
  // form check.
  upper[10] = 'A';
  if (good[10] >= '0' && good[10] <= '9') upper[10] = 'F';
  // Too short, too long, upper case, empty, and 'g', which is outside hex.
  const std::string cases[] = {good.substr(0, 63), good + "0", upper, "", std::string(64, 'g')};
  for (const std::string& h : cases) {
    // The returned status is ignored: for these hashes add_tombstone succeeds without writing
    // anything.
    add_tombstone(*kelvo::testing::home_store(), h, 1, "gone");
    EXPECT_EQ(count("SELECT COUNT(*) FROM tombstones"), 0) << h;
    EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), 1) << h;
  }
}

TEST_F(TombstoneTest, DeletesEveryRowWithTheHashAndKeepsTheFirstReason) {
  Row a, other;
  other.content = "A different answer that stays where it is.";
  insert_row(a);
  insert_row(a);
  insert_row(other);
  const std::string h = test::hash_of(a);
  // The simhash has its top bit set, so the column stores it as a negative int64, which the
  // expected text below reproduces by casting.
  add_tombstone(*kelvo::testing::home_store(), h, 0x8000000000000001ULL, "first", util::FixedClock(1000));
  EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), 1);
  insert_row(a);  // arrives again later
  // The second insert is ignored, so reason "first", time 1000 and the first simhash remain; the
  // deletion still runs.
  add_tombstone(*kelvo::testing::home_store(), h, 7, "second", util::FixedClock(2000));
  Database db = open_store(*kelvo::testing::home_store());
  EXPECT_EQ(test::text_of(db, "SELECT reason || '|' || timestamp || '|' || simhash FROM tombstones"),
            "first|1000|" + std::to_string(static_cast<std::int64_t>(0x8000000000000001ULL)));
  // The row that came back is deleted again; the unrelated one stays.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM inferences"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM inferences WHERE content_hash = '" + h + "'"), 0);
}

// The tombstone and the deletion land together: when either write fails, neither
// stays (a tombstone beside an answer still served, or an answer gone unguarded).
TEST_F(TombstoneTest, AFailedWriteLeavesNeitherTheTombstoneNorTheDeletion) {
  // Each trigger aborts one of the two writes, to show that the other write is rolled back too.
  const struct {
    const char* name;
    const char* fault;
  } cases[] = {
      {"the deletion fails",
       "CREATE TRIGGER fault BEFORE DELETE ON inferences BEGIN SELECT RAISE(ABORT, 'disk says no'); END"},
      {"the tombstone fails",
       "CREATE TRIGGER fault BEFORE INSERT ON tombstones BEGIN SELECT RAISE(ABORT, 'disk says no'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row r;
    insert_row(r);
    {
      Database db = open_store(*kelvo::testing::home_store());
      // The trigger is created on a connection closed at the end of this block, before
      // add_tombstone opens its own.
      ASSERT_TRUE(exec(db, c.fault));
    }
    const auto applied = add_tombstone(*kelvo::testing::home_store(), test::hash_of(r), 1, "gone");
    ASSERT_FALSE(applied);
    // The returned error carries the trigger's RAISE message.
    EXPECT_NE(applied.error().find("disk says no"), std::string::npos) << applied.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM tombstones"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM inferences"), 1);
    Database db = open_store(*kelvo::testing::home_store());
    // The trigger and row are removed so the next case starts from a clean table.
    ASSERT_TRUE(exec(db, "DROP TRIGGER fault"));
    ASSERT_TRUE(exec(db, "DELETE FROM inferences"));
  }
}

TEST_F(TombstoneTest, ReasonIsStoredSanitised) {
  add_tombstone(*kelvo::testing::home_store(), HASH_A, 1, "spam\x1b]0;title\x07 from \x1b[31mpeer\x1b[0m\x01");
  EXPECT_EQ(test::text_of(open_store(*kelvo::testing::home_store()), "SELECT reason FROM tombstones"), "spam from peer");
}

TEST_F(TombstoneTest, TableIsTrimmedOldestFirstThenByRowid) {
  {
    Database db = open_store(*kelvo::testing::home_store());
    // All 10,000 inserts run in one transaction, which keeps the setup quick.
    exec(db, "BEGIN");
    Statement st(db, "INSERT INTO tombstones (content_hash, simhash, timestamp, reason) VALUES (?1, 0, ?2, '')");
    for (int i = 0; i < TOMBSTONE_LIMIT; ++i) {
      char h[65];
      // %064x gives i in lower-case hex, zero-padded to the 64 characters of a valid hash.
      std::snprintf(h, sizeof h, "%064x", i);
      st.reset();
      // The first two share the oldest time; the rowid decides between them.
      st.bind(1, std::string_view(h, 64)).bind(2, std::int64_t{i < 2 ? 100 : 200});
      st.run();
    }
    exec(db, "COMMIT");
  }
  char first[65], second[65];
  std::snprintf(first, sizeof first, "%064x", 0);
  std::snprintf(second, sizeof second, "%064x", 1);
  // The new tombstone makes 10,001 rows, so one is trimmed: hash 0, which has the oldest time and
  // the lower rowid of the two rows at time 100.
  add_tombstone(*kelvo::testing::home_store(), HASH_A, 1, "new", util::FixedClock(300));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tombstones"), TOMBSTONE_LIMIT);
  EXPECT_FALSE(is_tombstoned(*kelvo::testing::home_store(), first));
  EXPECT_TRUE(is_tombstoned(*kelvo::testing::home_store(), second));
  EXPECT_TRUE(is_tombstoned(*kelvo::testing::home_store(), HASH_A));
  // Another addition trims hash 1, the last row at time 100; HASH_A, at time 300, stays.
  add_tombstone(*kelvo::testing::home_store(), std::string(64, 'b'), 1, "newer", util::FixedClock(300));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tombstones"), TOMBSTONE_LIMIT);
  EXPECT_FALSE(is_tombstoned(*kelvo::testing::home_store(), second));
  EXPECT_TRUE(is_tombstoned(*kelvo::testing::home_store(), HASH_A));
}

TEST_F(TombstoneTest, LookupsCompareExactly) {
  add_tombstone(*kelvo::testing::home_store(), HASH_A, 1, "x");
  Row mine, theirs, anonymous;
  theirs.content = "An answer that a peer published to the swarm.";
  theirs.author = "12D3KooWPeer";
  theirs.is_swarm = true;
  anonymous.content = "An answer taken from a swarm query response.";
  insert_row(mine);
  insert_row(theirs);
  insert_row(anonymous);
  {
    Database db = open_store(*kelvo::testing::home_store());
    // The second ban is stored with a trailing space, to show that lookups never trim.
    exec(db, "INSERT INTO banned_peers (peer_id, reason, banned_at) VALUES ('12D3KooWBad', '', 1), "
             "('12D3KooWPadded ', '', 1)");
  }
  const std::string theirs_hash = test::hash_of(theirs), anon_hash = test::hash_of(anonymous);

  struct Case {
    const char* what;
    bool got, want;
  } cases[] = {
      {"tombstoned exact", is_tombstoned(*kelvo::testing::home_store(), HASH_A), true},
      {"tombstone empty", is_tombstoned(*kelvo::testing::home_store(), ""), false},
      {"tombstone other case", is_tombstoned(*kelvo::testing::home_store(), std::string(64, 'A')), false},
      {"authored", has_authored_record(*kelvo::testing::home_store(), theirs_hash, "12D3KooWPeer"), true},
      {"authored by another", has_authored_record(*kelvo::testing::home_store(), theirs_hash, "12D3KooWOther"), false},
      {"authored empty peer", has_authored_record(*kelvo::testing::home_store(), test::hash_of(mine), ""), false},
      {"empty author never matches", has_authored_record(*kelvo::testing::home_store(), anon_hash, "12D3KooWPeer"), false},
      {"banned", is_peer_banned(*kelvo::testing::home_store(), "12D3KooWBad"), true},
      {"ban empty", is_peer_banned(*kelvo::testing::home_store(), ""), false},
      {"ban blanks", is_peer_banned(*kelvo::testing::home_store(), " \t\u3000"), false},
      {"ban with trailing blank", is_peer_banned(*kelvo::testing::home_store(), "12D3KooWBad "), false},
      {"ban stored padded, asked bare", is_peer_banned(*kelvo::testing::home_store(), "12D3KooWPadded"), false},
      {"ban stored padded, asked padded", is_peer_banned(*kelvo::testing::home_store(), "12D3KooWPadded "), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  EXPECT_EQ(record_author(*kelvo::testing::home_store(), theirs_hash), "12D3KooWPeer");
  EXPECT_EQ(record_author(*kelvo::testing::home_store(), anon_hash), std::nullopt);
  EXPECT_EQ(record_author(*kelvo::testing::home_store(), ""), std::nullopt);
  EXPECT_EQ(record_author(*kelvo::testing::home_store(), std::string(64, 'c')), std::nullopt);
}

TEST_F(TombstoneTest, RecordAuthorTakesTheFirstRow) {
  Row r;
  r.author = "12D3KooWFirst";
  insert_row(r);
  r.author = "";
  insert_row(r);
  // Both rows share one hash; the lower id wins even though the later row's author is empty.
  EXPECT_EQ(record_author(*kelvo::testing::home_store(), test::hash_of(r)), "12D3KooWFirst");
}

TEST_F(TombstoneTest, BanListSkipsUnreadableRows) {
  Database db = open_store(*kelvo::testing::home_store());
  exec(db, "INSERT INTO banned_peers (peer_id, reason, banned_at) VALUES "
           "('old', 'spam', 10), ('blob', x'00ff', 20), ('text-time', 'r', 'soon'), ('new', '', 30)");
  Statement st(db, "SELECT peer_id, reason, banned_at FROM banned_peers ORDER BY banned_at DESC");
  std::vector<BannedPeerRow> rows;
  while (auto row = read_banned_peer_row(st)) rows.push_back(*row);
  // 'soon' sorts above the integers: text outranks numbers in SQLite's order.
  const std::vector<BannedPeerRow> want = {{"new", "", 30}, {"old", "spam", 10}};
  EXPECT_EQ(rows, want);
}

TEST_F(TombstoneTest, IntegritySweepDecidesPerRow) {
  struct Case {
    const char* what;
    Row row;
    bool kept;
    std::string question_after;  // empty: unchanged
  };
  Row clean;
  Row upper = clean;
  upper.content = "Upper-case digits in the stored hash.";
  upper.content_hash = test::hash_of(upper);
  // Upper-casing the stored hash makes it malformed, so the sweep deletes the row.
  for (char& c : upper.content_hash) c = static_cast<char>(std::toupper(c));
  Row empty = clean;
  empty.content = "An empty stored hash.";
  empty.content_hash = "";
  Row altered = clean;
  // The hash comes from the original content, and the content is changed afterwards, so the two no
  // longer match and the row is deleted.
  altered.content_hash = test::hash_of(clean);
  altered.content = "Content edited after hashing.";
  Row coloured = clean;
  coloured.question = "\x1b[31mRed\x1b[0m question about WAL?";
  coloured.content = "Colour codes are dropped by the sweep.";
  // The hash is computed over the question without its escapes, so the sanitised texts match it;
  // the row is kept and its question rewritten.
  coloured.content_hash =
      compute_content_hash("Red question about WAL?", coloured.content, coloured.provider, coloured.model);
  Row not_utf8 = clean;
  not_utf8.content = "bytes \xff\xfe are not text";
  // Content that is not valid UTF-8 cannot be read as text, so the row is left alone although its
  // well-formed hash matches nothing.
  not_utf8.content_hash = std::string(64, '0');
  const std::vector<Case> cases = {
      {"clean", clean, true, ""},
      {"upper-case hash", upper, false, ""},
      {"empty hash", empty, false, ""},
      {"altered content", altered, false, ""},
      {"escape sequence", coloured, true, "Red question about WAL?"},
      {"content not UTF-8", not_utf8, true, ""},
  };
  Database db = open_store(*kelvo::testing::home_store());
  std::vector<std::int64_t> ids;
  std::vector<std::string> hashes_before;
  for (const Case& c : cases) {
    // Each row's stored hash is recorded before the sweep, to check afterwards that kept rows keep
    // it.
    ids.push_back(insert_row(db, c.row));
    hashes_before.push_back(test::text_of(db, "SELECT content_hash FROM inferences WHERE id = " + std::to_string(ids.back())));
  }
  verify_record_integrity(db);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string where = " FROM inferences WHERE id = " + std::to_string(ids[i]);
    EXPECT_EQ(count(db, "SELECT COUNT(*)" + where), cases[i].kept ? 1 : 0) << cases[i].what;
    if (!cases[i].kept) continue;
    const std::string want_q = cases[i].question_after.empty() ? cases[i].row.question : cases[i].question_after;
    EXPECT_EQ(test::text_of(db, "SELECT question" + where), want_q) << cases[i].what;
    // Kept rows, including the rewritten one, still have their original content_hash.
    EXPECT_EQ(test::text_of(db, "SELECT content_hash" + where), hashes_before[i]) << cases[i].what;
  }
  // The unreadable content survives byte for byte.
  EXPECT_EQ(test::text_of(db, "SELECT content FROM inferences WHERE id = " + std::to_string(ids[5])), not_utf8.content);
}

TEST_F(TombstoneTest, IntegritySweepInsideAnOpenTransactionDoesNothing) {
  Database db = open_store(*kelvo::testing::home_store());
  Row bad;
  bad.content_hash = std::string(64, 'e');
  insert_row(db, bad);
  // While the caller's transaction is open, the sweep's own BEGIN fails, so it returns without
  // touching the malformed row.
  ASSERT_TRUE(exec(db, "BEGIN"));
  verify_record_integrity(db);
  ASSERT_TRUE(exec(db, "COMMIT"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM inferences"), 1);
  // Outside a transaction, the same sweep deletes the row whose hash does not match its texts.
  verify_record_integrity(db);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM inferences"), 0);
}

}  // namespace
}  // namespace kelvo::store
