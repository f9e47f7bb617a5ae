/*
 * Turns rows of the inferences table into InferenceRecord values and writes new answers into it.
 * store_inference sanitises the texts and passes them through the length, tombstone, ban and
 * expected-hash gates. It then inserts inside one BEGIN IMMEDIATE transaction, so the duplicate
 * test and the write see the same store, and returns a record built from the values it bound.
 * Every read goes through read_inference_row, which expects INFERENCE_COLUMNS in that order.
 * load_memory_page first tests whether any tombstone hides a row and whether any recomputed
 * locality exists, then runs the cheapest page statement that is still correct, all inside one
 * read transaction.
 */
#include "store/records.h"

#include <time.h>

#include <cstdio>
#include <limits>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/profile.h"
#include "store/providers.h"
#include "store/tombstones.h"
#include "util/text.h"

namespace kelvo::store {

// Falls back to RecordTime{} at three points: the instant does not fit time_t, localtime_r fails,
// or the local year lies outside 0..65535. Only the year is range-checked. The other fields come
// straight from struct tm, with tm_mon shifted from 0-based and tm_year from years since 1900.
RecordTime local_record_time(std::int64_t unix_seconds) {
  RecordTime t;
  const auto fallback = [] {
    // Local midnight of 1970-01-01: the calendar fields, whatever the zone.
    return RecordTime{};
  };
  if (unix_seconds < std::numeric_limits<time_t>::min() || unix_seconds > std::numeric_limits<time_t>::max())
    return fallback();
  const time_t when = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (!::localtime_r(&when, &local)) return fallback();
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  // For example, 2,000,000,000,000 seconds gives year 65,347 and is kept, while 2,100,000,000,000
  // lands past 65,535 and falls back.
  if (year < 0 || year > std::numeric_limits<std::uint16_t>::max()) return fallback();
  t.year = static_cast<std::uint16_t>(year);
  t.month = static_cast<std::uint8_t>(local.tm_mon + 1);
  t.day = static_cast<std::uint8_t>(local.tm_mday);
  t.hour = static_cast<std::uint8_t>(local.tm_hour);
  t.minute = static_cast<std::uint8_t>(local.tm_min);
  return t;
}

// Only columns 0 to 3 can drop the row. Similarity accepts an integer too, so a stored 99 reads as
// 99.0. Columns 4 to 11 fall back to defaults: simhash 0, provider "OpenAI", model FALLBACK_MODEL,
// an empty hash, false flags and locality 0.
std::optional<InferenceRecord> read_inference_row(const Statement& row) {
  if (row.column_type(0) != SQLITE_INTEGER) return std::nullopt;
  const int sim_type = row.column_type(1);
  if (sim_type != SQLITE_FLOAT && sim_type != SQLITE_INTEGER) return std::nullopt;
  auto question = row.column_utf8(2);
  if (!question) return std::nullopt;
  auto content = row.column_utf8(3);
  if (!content) return std::nullopt;
  InferenceRecord r;
  r.time = local_record_time(row.column_int64(0));
  r.similarity = static_cast<float>(row.column_double(1));
  r.question = std::move(*question);
  r.content = std::move(*content);
  r.simhash = row.column_type(4) == SQLITE_INTEGER ? static_cast<std::uint64_t>(row.column_int64(4)) : 0;
  // A blob in provider, model or content_hash is not read as text, so it takes the default just as
  // NULL does.
  r.provider = row.column_utf8(5).value_or("OpenAI");
  r.model = row.column_utf8(6).value_or(std::string(FALLBACK_MODEL));
  r.content_hash = row.column_utf8(7).value_or("");
  // A flag is set only when stored as a non-zero integer, so text such as 'yes' reads as false.
  const auto flag = [&](int col) { return row.column_type(col) == SQLITE_INTEGER && row.column_int64(col) != 0; };
  r.is_swarm = flag(8);
  const int loc_type = row.column_type(9);
  r.locality = (loc_type == SQLITE_FLOAT || loc_type == SQLITE_INTEGER) ? static_cast<float>(row.column_double(9)) : 0.0f;
  r.is_truncated = flag(10);
  r.publish_candidate = flag(11);
  return r;
}

// Unreadable rows are skipped without a trace, and a step that returns an error ends the loop just
// like the end of rows.
std::vector<InferenceRecord> read_inference_rows(Statement& query) {
  std::vector<InferenceRecord> out;
  while (query.step() == SQLITE_ROW)
    if (auto r = read_inference_row(query)) out.push_back(std::move(*r));
  return out;
}

// The `!= ''` term makes an empty hash match no row, so a record stored with an empty hash never
// counts as a duplicate.
util::Result<std::int64_t> content_hash_exists(sqlite3* db, std::string_view content_hash) {
  Statement st(db, "SELECT COUNT(*) FROM inferences WHERE content_hash = ?1 AND content_hash != ''");
  if (!st.ok()) return util::fail(sqlite3_errmsg(db));
  st.bind(1, content_hash);
  if (st.step() != SQLITE_ROW) return util::fail(sqlite3_errmsg(db));
  return st.column_int64(0);
}

std::string insert_failure_line(std::string_view message) {
  return "[Kelvo DB] inference insert failed: " + std::string(message) + " \xE2\x80\x94 record dropped\n";
}

namespace {

// Builds a write failure (refused false) and logs it. It reads sqlite3_errmsg, so it must run
// before a later call on the connection, such as ROLLBACK, replaces the message.
InsertError insert_failure(sqlite3* db) {
  InsertError e{false, sqlite3_errmsg(db)};
  std::fputs(insert_failure_line(e.message).c_str(), stderr);
  return e;
}

}  // namespace

std::expected<InferenceRecord, InsertError> store_inference(StoreRef at, std::string_view question, std::string_view content,
                                                            std::uint64_t simhash, std::string_view provider,
                                                            std::string_view model,
                                                            std::optional<std::string_view> expected_hash,
                                                            bool is_swarm, bool is_truncated, std::string_view author,
                                                            const util::Clock& clock) {
  // A refusal carries InsertError's defaults, refused true with an empty message, and prints
  // nothing.
  const auto refused = [] { return std::unexpected(InsertError{}); };
  InferenceRecord r;
  r.question = sanitize_terminal_text(question);
  r.content = sanitize_terminal_text(content);
  r.provider = sanitize_terminal_text(provider);
  r.model = sanitize_terminal_text(model);
  // Lengths are measured after sanitising and trimming, but the stored texts keep their white
  // space. For example, "   abcdefghi   " trims to 9 bytes and is refused.
  if (util::trim_white_space(r.content).size() < MIN_CONTENT_BYTES ||
      util::trim_white_space(r.question).size() < MIN_QUESTION_BYTES)
    return refused();
  // The hash is taken over the sanitised texts, which are exactly what gets stored.
  r.content_hash = compute_content_hash(r.question, r.content, r.provider, r.model);
  if (is_tombstoned(at, r.content_hash)) return refused();
  if (!author.empty() && is_peer_banned(at, author)) return refused();
  // The comparison is byte-exact: an empty expected hash, or one that differs only in letter case,
  // is refused.
  if (expected_hash && (expected_hash->empty() || *expected_hash != r.content_hash)) return refused();
  // Read before the write lock is taken: the profile has its own connection.
  r.locality = locality_of(simhash, load_profile_simhashes(at));

  Database db = open_store(at);
  // The timeout applies to this connection only. It lets the insert wait out another writer's lock
  // instead of failing at once as busy.
  sqlite3_busy_timeout(db, INSERT_BUSY_TIMEOUT_MS);
  // The duplicate test and the insert share one write transaction, so two processes
  // storing the same swarm record store it once.
  if (!exec(db, "BEGIN IMMEDIATE")) return std::unexpected(insert_failure(db));
  // Only calls with an expected hash are deduplicated. If the count itself fails, `existing` holds
  // no value and the insert goes ahead.
  if (expected_hash) {
    const auto existing = content_hash_exists(db, r.content_hash);
    if (existing && *existing > 0) {
      exec(db, "ROLLBACK");
      return refused();
    }
  }
  // The same instant is both stored and converted for the returned record, so the record equals
  // what a later read of this row gives.
  const std::int64_t now = clock.now_unix();
  Statement st(db,
               "INSERT INTO inferences (timestamp, similarity, question, content, simhash, provider, model, "
               "content_hash, is_swarm, locality, is_truncated, publish_candidate, author_peer_id) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  // Similarity is always 100, and a record is a publish candidate exactly when it is not from the
  // swarm. The author is bound even when empty, so an own answer stores an empty string rather
  // than NULL.
  st.bind(1, now)
      .bind(2, 100.0)
      .bind(3, std::string_view(r.question))
      .bind(4, std::string_view(r.content))
      .bind(5, static_cast<std::int64_t>(simhash))
      .bind(6, std::string_view(r.provider))
      .bind(7, std::string_view(r.model))
      .bind(8, std::string_view(r.content_hash))
      .bind(9, std::int64_t{is_swarm})
      .bind(10, static_cast<double>(r.locality))
      .bind(11, std::int64_t{is_truncated})
      .bind(12, std::int64_t{!is_swarm})
      .bind(13, author);
  // A failed COMMIT also lands here. The failure is captured before ROLLBACK, because ROLLBACK
  // would overwrite SQLite's message.
  if (!st.run() || !exec(db, "COMMIT")) {
    auto failure = insert_failure(db);
    exec(db, "ROLLBACK");
    return std::unexpected(std::move(failure));
  }
  r.simhash = simhash;
  r.similarity = 100.0f;
  r.time = local_record_time(now);
  r.is_swarm = is_swarm;
  r.is_truncated = is_truncated;
  r.publish_candidate = !is_swarm;
  return r;
}

// Folds both kinds of InsertError into none. Use store_inference to tell a refusal from a failed
// write.
std::optional<InferenceRecord> insert_inference(StoreRef at, std::string_view question, std::string_view content,
                                                std::uint64_t simhash, std::string_view provider,
                                                std::string_view model, std::optional<std::string_view> expected_hash,
                                                bool is_swarm, bool is_truncated, std::string_view author,
                                                const util::Clock& clock) {
  auto stored = store_inference(at, question, content, simhash, provider, model, expected_hash, is_swarm, is_truncated,
                                author, clock);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

namespace {

// A row with an empty hash is never hidden, not even by a tombstone whose hash is also empty.
constexpr const char* NOT_TOMBSTONED =
    "NOT EXISTS (SELECT 1 FROM tombstones WHERE tombstones.content_hash = inferences.content_hash "
    "AND inferences.content_hash != '')";

}  // namespace

std::uint64_t count_live_inferences(StoreRef at) {
  Database db = open_store(at);
  const auto n = query_int64(db, std::string("SELECT COUNT(*) FROM inferences WHERE ") + NOT_TOMBSTONED);
  // A failed query also gives 0, so 0 does not prove the store is empty.
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

namespace {

// Live rows whose hash is tombstoned, found from the (few) tombstones through the hash
// index; the listing leaves them out.
constexpr const char* HIDDEN_IDS =
    "SELECT hidden.id FROM tombstones CROSS JOIN inferences AS hidden ON hidden.content_hash = tombstones.content_hash "
    "WHERE tombstones.content_hash != ''";

// The page's ids are chosen from an index alone, so skipping rows costs a few
// nanoseconds each and no answer is read but the page's own. Testing each skipped row
// against the hidden ids (or looking up its recomputed locality) would cost ten times
// that, so those tests join only when the store needs them.
std::string memory_page_sql(std::uint8_t sharding_mode, bool any_hidden, bool any_recomputed) {
  // The inner query picks ids in page order and applies LIMIT and OFFSET. IN does not keep that
  // order, so the outer query repeats the same ORDER BY. The final id DESC makes every key a total
  // order, so consecutive pages neither overlap nor skip rows that tie.
  std::string key;
  if (sharding_mode != 0) key = "timestamp DESC, id DESC";                    // idx_inferences_listing_time
  else if (!any_recomputed) key = "locality DESC, timestamp DESC, id DESC";  // idx_inferences_listing_locality
  else key = std::string(LOCALITY_OF_ROW) + " DESC, timestamp DESC, id DESC";
  const std::string order = " ORDER BY " + key;
  // For example, mode 0 with hidden rows and no recomputed ones gives "SELECT … WHERE id IN
  // (SELECT id FROM inferences WHERE id NOT IN (…) ORDER BY locality DESC, timestamp DESC, id DESC
  // LIMIT ?1 OFFSET ?2) ORDER BY locality DESC, timestamp DESC, id DESC".
  const std::string live = any_hidden ? std::string(" WHERE id NOT IN (") + HIDDEN_IDS + ")" : std::string();
  return "SELECT " + std::string(INFERENCE_COLUMNS) + " FROM inferences WHERE id IN (SELECT id FROM inferences" +
         live + order + " LIMIT ?1 OFFSET ?2)" + order;
}

bool any_row(sqlite3* db, const std::string& sql) {
  const auto n = query_int64(db, "SELECT EXISTS (" + sql + ")");
  // Whatever the store holds, the statement that includes the join gives the right page, only more
  // slowly.
  return !n || *n != 0;  // unknown: take the general statement
}

}  // namespace

std::vector<InferenceRecord> load_memory_page(StoreRef at, std::uint64_t offset, std::uint64_t limit, std::uint8_t sharding_mode) {
  Database db = open_store(at);
  // One read transaction: the tests below and the page see the same store.
  const bool in_txn = exec(db, "BEGIN");
  const bool any_hidden = any_row(db, HIDDEN_IDS);
  // Recomputed localities matter only to the locality order, so other modes skip this query.
  const bool any_recomputed = sharding_mode == 0 && any_row(db, "SELECT 1 FROM localities");
  std::vector<InferenceRecord> out;
  {
    Statement st(db, memory_page_sql(sharding_mode, any_hidden, any_recomputed));
    if (!st.ok()) throw util::FatalError(std::string("failed to prepare bounded inference query: ") + sqlite3_errmsg(db));
    constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Both values are bound as signed 64-bit integers, so larger requests are clamped. A limit of
    // UINT64_MAX becomes INT64_MAX and lists every row.
    st.bind(1, static_cast<std::int64_t>(std::min(limit, MAX))).bind(2, static_cast<std::int64_t>(std::min(offset, MAX)));
    int rc = st.step();
    // Only the first step's error is fatal. A later failing step just ends the page, and
    // unreadable rows are skipped, so a page can be shorter than `limit`.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      throw util::FatalError(std::string("failed to query bounded inferences: ") + sqlite3_errmsg(db));
    for (; rc == SQLITE_ROW; rc = st.step())
      if (auto r = read_inference_row(st)) out.push_back(std::move(*r));
  }
  if (in_txn) exec(db, "COMMIT");
  return out;
}

}  // namespace kelvo::store
