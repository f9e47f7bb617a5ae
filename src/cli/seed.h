#pragma once
// `--seed`: replaces the whole answer cache with the built-in rows of seed_rows.h.
#include "store/store.h"

namespace kelvo::cli {

// Deletes every row of the store's `inferences` and inserts SEED_ROWS in one transaction, newest
// first from 2026-01-20 20:00:00 local time, then prints the count to standard output.
// When the cache holds any row that is not a built-in one, the database is first copied
// with SQLite's online backup to <database>.bak-<unix time> (0600) and one line on
// standard error names the copy. Every failure throws util::FatalError with the
// transaction rolled back (or nothing deleted, when the copy failed), so the cache
// keeps the rows it had.
void seed_database(const store::Store& store);

}  // namespace kelvo::cli
