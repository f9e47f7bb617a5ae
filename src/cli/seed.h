#pragma once
// `--seed`: replaces the whole answer cache with the built-in rows of seed_rows.h.
namespace kelvo::cli {

// Deletes every row of `inferences` and inserts SEED_ROWS in one transaction, newest
// first from 2026-01-20 20:00:00 local time, then prints the count to standard output.
// Every failure throws util::FatalError with the transaction rolled back, so the cache
// keeps the rows it had.
void seed_database();

}  // namespace kelvo::cli
