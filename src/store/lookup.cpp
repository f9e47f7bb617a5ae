#include "store/lookup.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/sql.h"
#include "util/text.h"

namespace kelvo::store {

bool questions_match(std::string_view q, std::string_view c) {
  if (util::utf8_char_count(q) < SHORT_QUESTION_CHARS || util::utf8_char_count(c) < SHORT_QUESTION_CHARS)
    return util::to_lower_full(q) == util::to_lower_full(c);
  const auto kq = extract_keywords(q);
  const auto kc = extract_keywords(c);
  if (kq.empty() || kc.empty()) return true;
  const std::unordered_set<std::string> have(kc.begin(), kc.end());
  std::size_t found = 0;
  for (const auto& k : kq) found += have.count(k);
  return static_cast<float>(found) / static_cast<float>(kq.size()) >= KEYWORD_SHARE;
}

namespace {

constexpr const char* LIVE =
    "NOT EXISTS (SELECT 1 FROM tombstones WHERE tombstones.content_hash = inferences.content_hash "
    "AND inferences.content_hash != '')";

// The full record of one row, read last and only for the winner.
std::optional<InferenceRecord> read_record(sqlite3* db, std::int64_t id) {
  Statement st(db, "SELECT " + std::string(INFERENCE_COLUMNS) + " FROM inferences WHERE id = ?1");
  st.bind(1, id);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  return read_inference_row(st);
}

struct Candidate {
  std::int64_t id;
  double stored_similarity;  // the visiting order: highest first, then the newest row
  float score;
};

// The first candidate, in order of score and then visiting order, whose whole row reads.
template <class Better>
std::optional<InferenceRecord> pick(sqlite3* db, std::vector<Candidate>& cands, Better better) {
  std::sort(cands.begin(), cands.end(), better);
  for (const Candidate& c : cands) {
    if (auto r = read_record(db, c.id)) {
      r->similarity = c.score;
      return r;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<InferenceRecord> find_cached_answer(std::string_view question, std::optional<std::int64_t> cutoff,
                                                  float threshold) {
  const std::uint64_t f = simhash64(question);
  const std::string_view q = util::trim_white_space(question);
  // The fingerprint ignores white space at either end, so this equals f; kept apart
  // because the gate is defined on the trimmed texts.
  const std::uint64_t fq = simhash64(q);
  Database db = open_store();
  if (q.empty()) return std::nullopt;

  // The score is taken against the stored fingerprint (the question's own when that is
  // 0) and must reach the threshold, so a stored fingerprint far from f rules its row
  // out without reading it. The narrow scan is answered from the fingerprint index.
  std::vector<std::int64_t> near;
  {
    Statement st(db, "SELECT id, simhash FROM inferences");
    if (!st.ok()) return std::nullopt;
    while (st.step() == SQLITE_ROW) {
      const std::uint64_t s = st.column_type(1) == SQLITE_INTEGER ? static_cast<std::uint64_t>(st.column_int64(1)) : 0;
      if (s == 0 || simhash_similarity(f, s) >= threshold) near.push_back(st.column_int64(0));
    }
  }
  std::vector<Candidate> cands;
  {
    // Only the columns the decision needs; the answer itself is read for the winner.
    Statement st(db, std::string("SELECT timestamp, similarity, question, simhash FROM inferences WHERE id = ?1 "
                                 "AND is_truncated = 0 AND (?2 IS NULL OR timestamp >= ?2) AND ") +
                         LIVE);
    if (!st.ok()) return std::nullopt;
    for (std::int64_t id : near) {
      st.reset();
      st.bind(1, id);
      if (cutoff) st.bind(2, *cutoff);
      else st.bind_null(2);
      if (st.step() != SQLITE_ROW) continue;
      const int sim_type = st.column_type(1);
      if (st.column_type(0) != SQLITE_INTEGER || (sim_type != SQLITE_FLOAT && sim_type != SQLITE_INTEGER)) continue;
      const auto stored_q = st.column_utf8(2);
      if (!stored_q) continue;
      const std::string_view c = util::trim_white_space(*stored_q);
      if (c.empty()) continue;
      const std::uint64_t fc = simhash64(c);
      if (simhash_similarity(fq, fc) < threshold) continue;
      if (!questions_match(q, c)) continue;
      const std::uint64_t s = st.column_type(3) == SQLITE_INTEGER ? static_cast<std::uint64_t>(st.column_int64(3)) : 0;
      // The question as stored, untrimmed; its fingerprint equals fc.
      const float score = simhash_similarity(f, s != 0 ? s : simhash64(*stored_q));
      if (score < threshold) continue;
      cands.push_back({id, st.column_double(1), score});
    }
  }
  return pick(db, cands, [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.stored_similarity != b.stored_similarity) return a.stored_similarity > b.stored_similarity;
    return a.id > b.id;
  });
}

std::optional<InferenceRecord> best_local_answer(std::uint64_t simhash, float min_similarity) {
  Database db = open_store();
  std::vector<Candidate> cands;
  {
    // The row id settles rows stored in the same second: the newer row first.
    Statement st(db, std::string("SELECT id, simhash, question FROM inferences WHERE is_truncated = 0 AND is_swarm = 0 "
                                 "AND ") +
                         LIVE + " ORDER BY timestamp DESC, id DESC LIMIT ?1");
    if (!st.ok()) return std::nullopt;
    st.bind(1, std::int64_t{PEER_ANSWER_WINDOW});
    std::int64_t rank = 0;
    while (st.step() == SQLITE_ROW) {
      ++rank;
      std::uint64_t s = st.column_type(1) == SQLITE_INTEGER ? static_cast<std::uint64_t>(st.column_int64(1)) : 0;
      if (s == 0) {
        const auto q = st.column_utf8(2);
        if (!q) continue;  // the row reader would skip it
        s = simhash64(*q);
      }
      const float sim = simhash_similarity(simhash, s);
      if (sim < min_similarity) continue;
      // stored_similarity holds the negated rank, so "higher first" means "newer first".
      cands.push_back({st.column_int64(0), static_cast<double>(-rank), sim});
    }
  }
  return pick(db, cands, [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.stored_similarity > b.stored_similarity;
  });
}

}  // namespace kelvo::store
