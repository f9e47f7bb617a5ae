#pragma once
// The MEMORY tab's listing of stored answers, for the terminal UI: one page of the
// rows that are not tombstoned, in the order of the sharding mode, and their count.
// Errors come back as values.
#include <cstdint>
#include <vector>

#include "store/records.h"
#include "util/result.h"

namespace kelvo::store {

// sharding_mode 0 lists the most local first (a recomputed locality where there is
// one), then the newest; any other mode the newest first. Ties go to the higher row id.
util::Result<std::vector<InferenceRecord>> memory_page(StoreRef at, std::uint64_t offset, std::uint64_t limit, std::uint8_t sharding_mode);

// Rows that are not tombstoned.
util::Result<std::uint64_t> count_memory_rows(StoreRef at);

}  // namespace kelvo::store
