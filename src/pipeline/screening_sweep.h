#pragma once
// The screening sweep: applies the data-loss detector and the content-safety patterns
// to every stored answer at once and deletes the rows in which they find something.
// The restore runs it on a restored database after the schema upgrade and the
// integrity sweep.
#include <sqlite3.h>

namespace kelvo::pipeline {

// Walks `inferences` once inside one deferred transaction on the caller's connection
// and deletes every row whose content or question holds sensitive data or whose
// content matches a safety category. Rows with a NULL question or content stay; a
// text that is not valid UTF-8 is screened decoded lossily. No tombstone is written
// and no other table is touched. Every failure is silent: a failed begin changes
// nothing, a failed walk or commit is rolled back, a failed single delete keeps
// only that row.
void purge_unsafe_records(sqlite3* db);

}  // namespace kelvo::pipeline
