#include "store/lookup.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/sql.h"
#include "util/text.h"

namespace kelvo::store {

QuestionMatcher::QuestionMatcher(std::string_view q)
    : is_short_(util::utf8_char_count(q) < SHORT_QUESTION_CHARS), lowered_(util::to_lower_full(q)) {
  for (auto& k : extract_keywords(q)) {
    ++keyword_count_;
    auto it = std::find_if(words_.begin(), words_.end(), [&](const auto& w) { return w.first == k; });
    if (it != words_.end()) ++it->second;
    else words_.emplace_back(std::move(k), 1);
  }
}

bool QuestionMatcher::matches(std::string_view c) const {
  if (is_short_ || util::utf8_char_count(c) < SHORT_QUESTION_CHARS) return lowered_ == util::to_lower_full(c);
  if (keyword_count_ == 0) return true;
  const auto kc = extract_keywords(c);
  if (kc.empty()) return true;
  // Each occurrence of a question keyword counts; the candidate's extra words do not.
  int found = 0;
  for (const auto& [word, times] : words_)
    if (std::find(kc.begin(), kc.end(), word) != kc.end()) found += times;
  return static_cast<float>(found) / static_cast<float>(keyword_count_) >= KEYWORD_SHARE;
}

bool questions_match(std::string_view q, std::string_view c) { return QuestionMatcher(q).matches(c); }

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

// Whether a stored fingerprint can still give a score that reaches the threshold; a
// value that is not an integer counts as 0, which the question's own fingerprint replaces.
struct FingerprintFilter {
  std::uint64_t question;
  float threshold;
};

void near_fingerprint(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* filter = static_cast<const FingerprintFilter*>(sqlite3_user_data(ctx));
  const std::uint64_t s =
      sqlite3_value_type(argv[0]) == SQLITE_INTEGER ? static_cast<std::uint64_t>(sqlite3_value_int64(argv[0])) : 0;
  sqlite3_result_int(ctx, s == 0 || simhash_similarity(filter->question, s) >= filter->threshold);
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
  const SmallPageCache cache(db, LOOKUP_CACHE_PAGES);
  const QuestionMatcher matcher(q);

  // The score is taken against the stored fingerprint (the question's own when that is
  // 0) and must reach the threshold, so a stored fingerprint far from f rules its row
  // out without reading it. The narrow scan is answered from the fingerprint index.
  struct Near {
    std::int64_t id;
    std::uint64_t simhash;
    int distance;  // from f, of the fingerprint the score is taken on; -1 until known
  };
  std::vector<Near> near;
  {
    // The filter runs inside SQLite, so the many rows it rules out never surface.
    FingerprintFilter filter{f, threshold};
    sqlite3_create_function(db, "kelvo_near_fingerprint", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &filter,
                            near_fingerprint, nullptr, nullptr);
    Statement st(db, "SELECT id, simhash FROM inferences WHERE kelvo_near_fingerprint(simhash)");
    if (!st.ok()) return std::nullopt;
    while (st.step() == SQLITE_ROW) {
      const std::uint64_t s = st.column_type(1) == SQLITE_INTEGER ? static_cast<std::uint64_t>(st.column_int64(1)) : 0;
      if (s == 0) near.push_back({st.column_int64(0), 0, -1});
      else if (simhash_similarity(f, s) >= threshold) near.push_back({st.column_int64(0), s, simhash_distance(f, s)});
    }
  }

  // Only the columns the decision needs, and first those stored ahead of the answer
  // text: a row's flags sit behind it, so they are read only for rows that fit.
  Statement head(db, "SELECT timestamp, similarity, question FROM inferences INDEXED BY idx_inferences_question_head "
                     "WHERE id = ?1");
  // Without the index (it could not be made) the rows themselves are read.
  if (!head.ok()) head = Statement(db, "SELECT timestamp, similarity, question FROM inferences WHERE id = ?1");
  Statement live(db, std::string("SELECT 1 FROM inferences WHERE id = ?1 AND is_truncated = 0 AND ") + LIVE);
  if (!head.ok() || !live.ok()) return std::nullopt;
  // A row without a stored fingerprint is scored on its question's, so its question
  // is read first to learn which score it has; a row that cannot have one is dropped.
  for (Near& n : near) {
    if (n.distance >= 0) continue;
    head.reset();
    head.bind(1, n.id);
    if (head.step() != SQLITE_ROW) continue;
    const auto stored_q = head.column_utf8(2);
    if (!stored_q) continue;
    const std::uint64_t fs = simhash64(*stored_q);
    if (simhash_similarity(f, fs) >= threshold) n.distance = simhash_distance(f, fs);
  }
  std::erase_if(near, [](const Near& n) { return n.distance < 0; });
  // The score is the first key of the order, and it is a function of the distance
  // alone: the near rows are taken one distance at a time, nearest first, and the
  // farther ones are never read once a nearer one fits and reads whole. Within a
  // distance, in row order, so neighbouring rows share the pages read.
  std::sort(near.begin(), near.end(),
            [](const Near& a, const Near& b) { return a.distance != b.distance ? a.distance < b.distance : a.id < b.id; });
  std::vector<Candidate> cands;
  for (std::size_t at = 0; at < near.size();) {
    std::size_t end = at;
    while (end < near.size() && near[end].distance == near[at].distance) ++end;
    cands.clear();
    for (; at < end; ++at) {
      const Near& n = near[at];
      head.reset();
      head.bind(1, n.id);
      if (head.step() != SQLITE_ROW) continue;
      const int sim_type = head.column_type(1);
      if (head.column_type(0) != SQLITE_INTEGER || (sim_type != SQLITE_FLOAT && sim_type != SQLITE_INTEGER)) continue;
      if (cutoff && head.column_int64(0) < *cutoff) continue;
      const auto stored_q = head.column_utf8(2);
      if (!stored_q) continue;
      const std::string_view c = util::trim_white_space(*stored_q);
      if (c.empty()) continue;
      // Both tests must pass and neither has effects; the cheaper one goes first.
      if (!matcher.matches(c)) continue;
      const std::uint64_t fc = simhash64(c);
      if (simhash_similarity(fq, fc) < threshold) continue;
      live.reset();
      live.bind(1, n.id);
      if (live.step() != SQLITE_ROW) continue;
      cands.push_back({n.id, head.column_double(1), similarity_of_distance(n.distance)});
    }
    auto best = pick(db, cands, [](const Candidate& a, const Candidate& b) {
      if (a.stored_similarity != b.stored_similarity) return a.stored_similarity > b.stored_similarity;
      return a.id > b.id;
    });
    if (best) return best;
  }
  return std::nullopt;
}

std::optional<InferenceRecord> best_local_answer(std::uint64_t simhash, float min_similarity) {
  Database db = open_store();
  const SmallPageCache cache(db, LOOKUP_CACHE_PAGES);
  std::vector<Candidate> cands;
  {
    // Answered from idx_inferences_own_recent alone, walked backwards; the row id
    // settles rows stored in the same second: the newer row first.
    Statement st(db, std::string("SELECT id, simhash FROM inferences WHERE is_swarm = 0 AND is_truncated = 0 AND ") +
                         LIVE + " ORDER BY timestamp DESC, id DESC LIMIT ?1");
    if (!st.ok()) return std::nullopt;
    st.bind(1, std::int64_t{PEER_ANSWER_WINDOW});
    // Only a row whose fingerprint was never filled in needs its question.
    std::optional<Statement> question;
    std::int64_t rank = 0;
    while (st.step() == SQLITE_ROW) {
      ++rank;
      const std::int64_t id = st.column_int64(0);
      std::uint64_t s = st.column_type(1) == SQLITE_INTEGER ? static_cast<std::uint64_t>(st.column_int64(1)) : 0;
      if (s == 0) {
        if (!question) question.emplace(db, "SELECT question FROM inferences WHERE id = ?1");
        if (!question->ok()) continue;
        question->reset();
        question->bind(1, id);
        if (question->step() != SQLITE_ROW) continue;
        const auto q = question->column_utf8(0);
        if (!q) continue;  // the row reader would skip it
        s = simhash64(*q);
      }
      const float sim = simhash_similarity(simhash, s);
      if (sim < min_similarity) continue;
      // stored_similarity holds the negated rank, so "higher first" means "newer first".
      cands.push_back({id, static_cast<double>(-rank), sim});
    }
  }
  return pick(db, cands, [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.stored_similarity > b.stored_similarity;
  });
}

}  // namespace kelvo::store
