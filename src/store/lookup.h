#pragma once
// The two read-only searches for the stored answer that best fits a question: the L1
// cache of the question pipeline, and the answer this node offers to a peer's query.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records.h"

namespace kelvo::store {

// Below this many characters on either side, questions must be equal ignoring case.
inline constexpr std::size_t SHORT_QUESTION_CHARS = 12;
// The share of the question's keywords that the candidate must contain.
inline constexpr float KEYWORD_SHARE = 0.6f;
// A peer's query is answered from this many of the newest own answers.
inline constexpr int PEER_ANSWER_WINDOW = 500;
// The page cache of a lookup, in pages. A lookup reads most pages once, in file order
// within each index; a cache that grows a fresh buffer (a fresh page of memory) for
// each of them cost a cached ask at 100,000 rows about a third of its time, against a
// small one whose buffers are reused. Not for reads that come back to pages at random
// (the locality pass looks rows up by id: it thrashed a small cache).
inline constexpr int LOOKUP_CACHE_PAGES = 32;

// The stored answer whose question fits best: its recomputed fingerprint must reach the
// threshold, its wording must pass the text test, and its score (against the stored
// fingerprint) must reach the threshold too. Rows stored before the cutoff, cut short
// or tombstoned are never returned. The record carries its score as its similarity.
std::optional<InferenceRecord> find_cached_answer(StoreRef at, std::string_view question, std::optional<std::int64_t> cutoff,
                                                  float threshold);

// The most similar of the newest own, complete, live answers whose fingerprint reaches
// min_similarity; on equal similarity the newer one.
std::optional<InferenceRecord> best_local_answer(StoreRef at, std::uint64_t simhash, float min_similarity);

// The text test of the cache, on trimmed questions: equality ignoring case when either
// is short, otherwise the keyword share.
bool questions_match(std::string_view question, std::string_view candidate);

// The same test with the question's side worked out once, for a scan over many rows.
class QuestionMatcher {
 public:
  explicit QuestionMatcher(std::string_view question);
  bool matches(std::string_view candidate) const;

 private:
  bool is_short_;
  std::string lowered_;                             // for the short rule
  std::vector<std::pair<std::string, int>> words_;  // distinct keywords and how often each occurs
  int keyword_count_ = 0;
};

}  // namespace kelvo::store
