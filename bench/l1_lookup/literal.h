#pragma once
// The lookups written the plain way, as a yardstick: every candidate row read whole,
// both fingerprints computed for every row. Same rules and tie order as the store's.
#include <cstdint>
#include <optional>
#include <string_view>

#include "store/database.h"
#include "store/records.h"

namespace kelvo::bench {

std::optional<store::InferenceRecord> literal_find_cached_answer(store::StoreRef at, std::string_view question,
                                                                 std::optional<std::int64_t> cutoff, float threshold);
std::optional<store::InferenceRecord> literal_best_local_answer(store::StoreRef at, std::uint64_t simhash, float min_similarity);

// The fair straightforward versions: the same SQL order and rules, but only the narrow
// columns the decision needs are read, the question's fingerprint and matcher are made
// once, and only the winner is read whole.
std::optional<store::InferenceRecord> fair_find_cached_answer(store::StoreRef at, std::string_view question,
                                                              std::optional<std::int64_t> cutoff, float threshold);
std::optional<store::InferenceRecord> fair_best_local_answer(store::StoreRef at, std::uint64_t simhash, float min_similarity);

}  // namespace kelvo::bench
