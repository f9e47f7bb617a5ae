#pragma once
// Named text settings in the `meta` table: terms acceptance, the active provider's
// index and each provider's chosen model. Provider API keys are not stored here any
// more (they live in the env file); `apikey:<Provider>` rows of older stores are
// only read, as the last fallback.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/sql.h"
#include "store/database.h"
#include "util/result.h"

namespace kelvo::store {

// Prefix of the legacy key rows, which meta_set refuses to write.
inline constexpr std::string_view META_API_KEY_PREFIX = "apikey:";
inline constexpr std::string_view META_MODEL_PREFIX = "model:";

// The row's value unchanged; nothing when there is no row or the query fails.
// Opens and closes its own connection.
std::optional<std::string> meta_get(StoreRef at, std::string_view key);

// INSERT OR REPLACE of one row; SQLite's error on a failure (callers that cannot
// report it may drop it). A key beginning with "apikey:" is refused so that no secret
// lands in the database.
util::Status meta_set(StoreRef at, std::string_view key, std::string_view value);

// Deletes every `meta` row on the given connection (inside the caller's transaction,
// when there is one); the number of rows deleted.
util::Result<std::int64_t> delete_all_meta(sqlite3* db);

// One row of "SELECT key, val FROM meta" as (key, val); an error when a column is not text.
util::Result<std::pair<std::string, std::string>> read_meta_row(const Statement& row);

// Every `meta` row, read with read_meta_row; the first unreadable row's error instead.
util::Result<std::vector<std::pair<std::string, std::string>>> read_all_meta(sqlite3* db);

// Number of `inferences` rows, tombstoned and swarm rows included.
util::Result<std::int64_t> count_all_inferences(sqlite3* db);

}  // namespace kelvo::store
