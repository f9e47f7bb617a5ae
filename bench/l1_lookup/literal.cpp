/*
 * Two plain versions of each lookup, used as references for the store's own. The literal ones
 * select every column of every candidate row and decode each into a record. The fair ones select
 * only id, question and simhash, make the question's fingerprint and matcher once, and read a
 * whole row only for a candidate that would beat the best so far. Both kinds share the LIVE filter
 * and the store's SQL order, and both replace the best only on a strictly higher score, so on a
 * tie the first row in that order wins.
 */
#include "literal.h"

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/lookup.h"
#include "store/sql.h"
#include "util/text.h"

namespace kelvo::bench {

using store::InferenceRecord;

namespace {
// Starts with a space and follows "AND" directly. Rows whose content_hash is empty are never
// hidden.
constexpr const char* LIVE =
    " NOT EXISTS (SELECT 1 FROM tombstones WHERE tombstones.content_hash = inferences.content_hash"
    " AND inferences.content_hash != '')";
}

// Two fingerprints are used: one of the trimmed texts for the first filter, and f, of the question
// as given, for the score that is kept.
std::optional<InferenceRecord> literal_find_cached_answer(store::StoreRef at, std::string_view question, std::optional<std::int64_t> cutoff,
                                                          float threshold) {
  const std::uint64_t f = store::simhash64(question);
  store::Database db = store::open_store(at);
  std::string sql = "SELECT " + std::string(store::INFERENCE_COLUMNS) + " FROM inferences WHERE ";
  if (cutoff) sql += "timestamp >= ?1 AND ";
  sql += std::string("is_truncated = 0 AND") + LIVE + " ORDER BY similarity DESC, id DESC";
  store::Statement st(db, sql);
  if (!st.ok()) return std::nullopt;
  if (cutoff) st.bind(1, *cutoff);
  std::optional<InferenceRecord> best;
  // An empty trimmed question skips every row, so the result is empty after the full scan.
  const std::string_view q = util::trim_white_space(question);
  while (st.step() == SQLITE_ROW) {
    auto r = store::read_inference_row(st);
    if (!r) continue;
    const std::string_view c = util::trim_white_space(r->question);
    if (q.empty() || c.empty()) continue;
    // Filtering on the trimmed texts, then questions_match, then the score, in this order.
    if (store::simhash_similarity(store::simhash64(q), store::simhash64(c)) < threshold) continue;
    if (!store::questions_match(q, c)) continue;
    // A stored fingerprint of 0 counts as missing and is made again from the stored question.
    const float score = store::simhash_similarity(f, r->simhash != 0 ? r->simhash : store::simhash64(r->question));
    if (score < threshold) continue;
    if (!best || score > best->similarity) {
      // Only the kept record has its similarity replaced by the score.
      r->similarity = score;
      best = std::move(r);
    }
  }
  return best;
}

// The window: the 500 newest complete, live, non-swarm rows, newest first.
std::optional<InferenceRecord> literal_best_local_answer(store::StoreRef at, std::uint64_t simhash, float min_similarity) {
  store::Database db = store::open_store(at);
  store::Statement st(db, "SELECT " + std::string(store::INFERENCE_COLUMNS) +
                              " FROM inferences WHERE is_truncated = 0 AND is_swarm = 0 AND" + LIVE +
                              " ORDER BY timestamp DESC, id DESC LIMIT 500");
  if (!st.ok()) return std::nullopt;
  std::optional<InferenceRecord> best;
  while (st.step() == SQLITE_ROW) {
    auto r = store::read_inference_row(st);
    if (!r) continue;
    const float sim =
        store::simhash_similarity(simhash, r->simhash != 0 ? r->simhash : store::simhash64(r->question));
    if (sim < min_similarity) continue;
    if (!best || sim > best->similarity) {
      r->similarity = sim;
      best = std::move(r);
    }
  }
  return best;
}

namespace {

// Reads one row again by id. It is empty when the row is gone or the reader refuses it; otherwise
// the given score is set as its similarity.
std::optional<InferenceRecord> whole_row(sqlite3* db, std::int64_t id, float score) {
  store::Statement st(db, "SELECT " + std::string(store::INFERENCE_COLUMNS) + " FROM inferences WHERE id = ?1");
  st.bind(1, id);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  auto r = store::read_inference_row(st);
  if (r) r->similarity = score;
  return r;
}

}  // namespace

std::optional<InferenceRecord> fair_find_cached_answer(store::StoreRef at, std::string_view question, std::optional<std::int64_t> cutoff,
                                                       float threshold) {
  const std::uint64_t f = store::simhash64(question);
  const std::string_view q = util::trim_white_space(question);
  // The literal version yields nothing here too, only after a full scan.
  if (q.empty()) return std::nullopt;
  const std::uint64_t fq = store::simhash64(q);
  const store::QuestionMatcher matcher(q);
  store::Database db = store::open_store(at);
  std::string sql = "SELECT id, question, simhash FROM inferences WHERE ";
  if (cutoff) sql += "timestamp >= ?1 AND ";
  sql += std::string("is_truncated = 0 AND") + LIVE + " ORDER BY similarity DESC, id DESC";
  store::Statement st(db, sql);
  if (!st.ok()) return std::nullopt;
  if (cutoff) st.bind(1, *cutoff);
  std::int64_t best_id = 0;
  float best_score = -1.0f;
  // The rows the whole-row reader would skip (a question that is not UTF-8 text) are
  // skipped here too; the winner's full read below applies its other rules.
  while (st.step() == SQLITE_ROW) {
    // An empty result (a question that is not UTF-8 text) is skipped.
    const auto stored_q = st.column_utf8(1);
    if (!stored_q) continue;
    const std::string_view c = util::trim_white_space(*stored_q);
    if (c.empty()) continue;
    if (store::simhash_similarity(fq, store::simhash64(c)) < threshold) continue;
    if (!matcher.matches(c)) continue;
    // A simhash column that is not an integer counts as 0, so the score uses the question's
    // fingerprint.
    const std::uint64_t s = st.column_type(2) == SQLITE_INTEGER ? static_cast<std::uint64_t>(st.column_int64(2)) : 0;
    const float score = store::simhash_similarity(f, s != 0 ? s : store::simhash64(*stored_q));
    // A score at or below the best can never replace it, as in the literal version's strict >.
    if (score < threshold || score <= best_score) continue;
    // A row the reader refuses is passed over, as the plain version passes it over.
    if (!whole_row(db, st.column_int64(0), score)) continue;
    best_score = score;
    best_id = st.column_int64(0);
  }
  // best_score starts at -1, so it stays below zero only when no row qualified.
  if (best_score < 0) return std::nullopt;
  return whole_row(db, best_id, best_score);
}

std::optional<InferenceRecord> fair_best_local_answer(store::StoreRef at, std::uint64_t simhash, float min_similarity) {
  store::Database db = store::open_store(at);
  store::Statement st(db, "SELECT id, simhash, question FROM inferences WHERE is_truncated = 0 AND is_swarm = 0 AND" +
                              std::string(LIVE) + " ORDER BY timestamp DESC, id DESC LIMIT 500");
  if (!st.ok()) return std::nullopt;
  std::int64_t best_id = 0;
  float best = -1.0f;
  while (st.step() == SQLITE_ROW) {
    // Only when the stored fingerprint is 0 or absent is the question read and hashed.
    std::uint64_t s = st.column_type(1) == SQLITE_INTEGER ? static_cast<std::uint64_t>(st.column_int64(1)) : 0;
    if (s == 0) {
      const auto q = st.column_utf8(2);
      if (!q) continue;
      s = store::simhash64(*q);
    }
    const float sim = store::simhash_similarity(simhash, s);
    if (sim < min_similarity || sim <= best) continue;
    // A row the reader refuses is passed over, as the literal version passes it over.
    if (!whole_row(db, st.column_int64(0), sim)) continue;
    best = sim;
    best_id = st.column_int64(0);
  }
  if (best < 0) return std::nullopt;
  return whole_row(db, best_id, best);
}

}  // namespace kelvo::bench
