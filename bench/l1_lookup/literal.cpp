#include "literal.h"

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/lookup.h"
#include "store/sql.h"
#include "util/text.h"

namespace kelvo::bench {

using store::InferenceRecord;

namespace {
constexpr const char* LIVE =
    " NOT EXISTS (SELECT 1 FROM tombstones WHERE tombstones.content_hash = inferences.content_hash"
    " AND inferences.content_hash != '')";
}

std::optional<InferenceRecord> literal_find_cached_answer(std::string_view question, std::optional<std::int64_t> cutoff,
                                                          float threshold) {
  const std::uint64_t f = store::simhash64(question);
  store::Database db = store::open_store();
  std::string sql = "SELECT " + std::string(store::INFERENCE_COLUMNS) + " FROM inferences WHERE ";
  if (cutoff) sql += "timestamp >= ?1 AND ";
  sql += std::string("is_truncated = 0 AND") + LIVE + " ORDER BY similarity DESC, id DESC";
  store::Statement st(db, sql);
  if (!st.ok()) return std::nullopt;
  if (cutoff) st.bind(1, *cutoff);
  std::optional<InferenceRecord> best;
  const std::string_view q = util::trim_white_space(question);
  while (st.step() == SQLITE_ROW) {
    auto r = store::read_inference_row(st);
    if (!r) continue;
    const std::string_view c = util::trim_white_space(r->question);
    if (q.empty() || c.empty()) continue;
    if (store::simhash_similarity(store::simhash64(q), store::simhash64(c)) < threshold) continue;
    if (!store::questions_match(q, c)) continue;
    const float score = store::simhash_similarity(f, r->simhash != 0 ? r->simhash : store::simhash64(r->question));
    if (score < threshold) continue;
    if (!best || score > best->similarity) {
      r->similarity = score;
      best = std::move(r);
    }
  }
  return best;
}

std::optional<InferenceRecord> literal_best_local_answer(std::uint64_t simhash, float min_similarity) {
  store::Database db = store::open_store();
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

}  // namespace kelvo::bench
