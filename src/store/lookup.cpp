#include "store/lookup.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/fingerprint_blocks.h"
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
  int max_distance;  // the most differing bits whose score still reaches the threshold; -1: none
};

// The score falls as the distance grows, so "the score reaches the threshold" is
// "the distance is at most this"; worked out on the scores themselves.
int max_distance_for(float threshold) {
  int most = -1;
  for (int d = 0; d <= 64; ++d)
    if (similarity_of_distance(d) >= threshold) most = d;
  return most;
}

void near_fingerprint(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* filter = static_cast<const FingerprintFilter*>(sqlite3_user_data(ctx));
  const std::uint64_t s =
      sqlite3_value_type(argv[0]) == SQLITE_INTEGER ? static_cast<std::uint64_t>(sqlite3_value_int64(argv[0])) : 0;
  sqlite3_result_int(ctx, s == 0 || simhash_distance(filter->question, s) <= filter->max_distance);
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

std::optional<InferenceRecord> find_cached_answer(StoreRef at, std::string_view question, std::optional<std::int64_t> cutoff,
                                                  float threshold) {
  const std::uint64_t f = simhash64(question);
  const std::string_view q = util::trim_white_space(question);
  // The fingerprint ignores white space at either end, so this equals f; kept apart
  // because the gate is defined on the trimmed texts.
  const std::uint64_t fq = simhash64(q);
  Database db = open_store(at);
  if (q.empty()) return std::nullopt;
  const SmallPageCache cache(db, LOOKUP_CACHE_PAGES);
  const QuestionMatcher matcher(q);

  // The score is taken against the stored fingerprint (the question's own when that is
  // 0) and must reach the threshold, so a stored fingerprint far from f rules its row
  // out without reading it. The narrow scan reads the fingerprint blocks.
  using Near = NearRow;  // distance -1 until known, for a row that stores no fingerprint
  const int max_distance = max_distance_for(threshold);
  std::vector<Near> near;
  if (auto from_blocks = near_rows_from_blocks(db, f, max_distance)) {
    near = std::move(*from_blocks);
  } else {
    // Without the blocks, the fingerprint index; the filter runs inside SQLite, so the
    // many rows it rules out never surface.
    FingerprintFilter filter{f, max_distance};
    sqlite3_create_function(db, "kelvo_near_fingerprint", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &filter,
                            near_fingerprint, nullptr, nullptr);
    Statement st(db, "SELECT id, simhash FROM inferences WHERE kelvo_near_fingerprint(simhash)");
    if (!st.ok()) return std::nullopt;
    while (st.step() == SQLITE_ROW) {
      const std::uint64_t s = st.column_type(1) == SQLITE_INTEGER ? static_cast<std::uint64_t>(st.column_int64(1)) : 0;
      if (s == 0) {
        near.push_back({st.column_int64(0), -1});
      } else if (const int d = simhash_distance(f, s); d <= filter.max_distance) {
        near.push_back({st.column_int64(0), d});
      }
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
  if (near.empty()) return std::nullopt;
  // Whether a near row passes every gate; if so, it becomes a candidate.
  std::vector<Candidate> cands;
  auto consider = [&](const Near& n) {
    head.reset();
    head.bind(1, n.id);
    if (head.step() != SQLITE_ROW) return;
    const int sim_type = head.column_type(1);
    if (head.column_type(0) != SQLITE_INTEGER || (sim_type != SQLITE_FLOAT && sim_type != SQLITE_INTEGER)) return;
    if (cutoff && head.column_int64(0) < *cutoff) return;
    const auto stored_q = head.column_utf8(2);
    if (!stored_q) return;
    const std::string_view c = util::trim_white_space(*stored_q);
    if (c.empty()) return;
    // Both tests must pass and neither has effects; the cheaper one goes first.
    if (!matcher.matches(c)) return;
    const std::uint64_t fc = simhash64(c);
    if (simhash_similarity(fq, fc) < threshold) return;
    live.reset();
    live.bind(1, n.id);
    if (live.step() != SQLITE_ROW) return;
    cands.push_back({n.id, head.column_double(1), similarity_of_distance(n.distance)});
  };
  auto by_order = [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.stored_similarity != b.stored_similarity) return a.stored_similarity > b.stored_similarity;
    return a.id > b.id;
  };
  // The score is the first key of the order and a function of the distance alone, so
  // a row at the nearest distance that fits and reads whole is the answer, and the
  // farther rows need not be read. A hit usually finds it there: its near siblings,
  // many at the larger distances, are then never read. Visited in row order, so
  // neighbouring rows share the pages read.
  std::sort(near.begin(), near.end(),
            [](const Near& a, const Near& b) { return a.distance != b.distance ? a.distance < b.distance : a.id < b.id; });
  const auto farther = std::find_if(near.begin(), near.end(), [&](const Near& n) { return n.distance != near[0].distance; });
  std::for_each(near.begin(), farther, consider);
  if (auto best = pick(db, cands, by_order)) return best;
  // Otherwise the rest in one pass in row order (a pass per distance would read the
  // shared pages again); the nearest rows have had their turn and are left out.
  cands.clear();
  std::sort(farther, near.end(), [](const Near& a, const Near& b) { return a.id < b.id; });
  std::for_each(farther, near.end(), consider);
  return pick(db, cands, by_order);
}

std::optional<InferenceRecord> best_local_answer(StoreRef at, std::uint64_t simhash, float min_similarity) {
  Database db = open_store(at);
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
