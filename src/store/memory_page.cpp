#include "store/memory_page.h"

#include "store/database.h"
#include "util/result.h"

namespace kelvo::store {

util::Result<std::vector<InferenceRecord>> memory_page(std::uint64_t offset, std::uint64_t limit, std::uint8_t sharding_mode) {
  try {
    return load_memory_page(offset, limit, sharding_mode);
  } catch (const util::FatalError& e) {
    return util::fail(e.what());
  }
}

util::Result<std::uint64_t> count_memory_rows() {
  auto db = try_open_store();
  if (!db) return util::fail(db.error());
  try {
    return count_live_inferences();
  } catch (const util::FatalError& e) {
    return util::fail(e.what());
  }
}

}  // namespace kelvo::store
