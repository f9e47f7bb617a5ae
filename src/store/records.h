#pragma once
// Answer records: the in-memory form of a stored answer, the one row reader, the
// insert with every gate a record must pass, and the plain reads behind the MEMORY list.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sql.h"
#include "store/database.h"
#include "util/clock.h"
#include "util/result.h"

namespace kelvo::store {

// Local calendar time to the minute.
struct RecordTime {
  std::uint16_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool operator==(const RecordTime&) const = default;
};

// The local time of a unix instant, seconds dropped. An instant whose local year does
// not fit the 16-bit field (or that the C library cannot convert) gives local
// midnight of 1970-01-01.
RecordTime local_record_time(std::int64_t unix_seconds);

// One stored answer as the program holds it: no row id, unix time or author.
struct InferenceRecord {
  std::string question;
  std::string content;
  std::string provider;
  std::string model;
  std::string content_hash;
  std::uint64_t simhash = 0;
  float similarity = 0.0f;
  float locality = 0.0f;
  RecordTime time;
  bool is_swarm = false;
  bool is_truncated = false;
  bool publish_candidate = false;

  InferenceRecord clone() const { return *this; }
  bool operator==(const InferenceRecord&) const = default;
};

// A row's current locality, for a query over `inferences`: the recomputed value of
// `localities` when there is one, else the value the row was stored with.
inline constexpr std::string_view LOCALITY_OF_ROW =
    "COALESCE((SELECT localities.matched_bits * 1.5625 FROM localities WHERE localities.id = inferences.id), "
    "inferences.locality)";

// The twelve columns every read of records selects, in the reader's order.
inline constexpr std::string_view INFERENCE_COLUMNS =
    "timestamp, similarity, question, content, simhash, provider, model, content_hash, is_swarm, "
    "COALESCE((SELECT localities.matched_bits * 1.5625 FROM localities WHERE localities.id = inferences.id), "
    "inferences.locality), is_truncated, publish_candidate";

// The current row of a query selecting INFERENCE_COLUMNS, or none when the row cannot
// be read: timestamp not an integer, similarity not a number, question or content not
// valid UTF-8 text. The other columns fall back to their defaults.
std::optional<InferenceRecord> read_inference_row(const Statement& row);

// Steps the query to its end (or its first failing step), keeping the readable rows.
std::vector<InferenceRecord> read_inference_rows(Statement& query);

// Gates of the insert, on the sanitised texts trimmed of white space, in UTF-8 bytes.
inline constexpr std::size_t MIN_CONTENT_BYTES = 10;
inline constexpr std::size_t MIN_QUESTION_BYTES = 3;

// How long storing an answer waits for the write lock (SQLite backs off between
// tries): an answer the provider was paid for is worth a long wait.
inline constexpr int INSERT_BUSY_TIMEOUT_MS = 60'000;

// Why an answer was not stored: a gate refused it, or the write itself failed (then
// `message` is SQLite's diagnostic).
struct InsertError {
  bool refused = true;
  std::string message;
};

// The line a failed write prints to standard error (line feed included), in the
// process that wrote and in a client that asked through the daemon.
std::string insert_failure_line(std::string_view message);

// Stores one answer after the gates (length, tombstone, ban, expected hash and, with
// an expected hash, the duplicate test) and returns it. A failed write also prints
// one "[Kelvo DB] " line to standard error.
std::expected<InferenceRecord, InsertError> store_inference(StoreRef at, std::string_view question, std::string_view content,
                                                            std::uint64_t simhash, std::string_view provider,
                                                            std::string_view model,
                                                            std::optional<std::string_view> expected_hash,
                                                            bool is_swarm, bool is_truncated, std::string_view author,
                                                            const util::Clock& clock = util::system_clock());

// store_inference for callers that need only the stored record; none when refused or
// when the write fails.
std::optional<InferenceRecord> insert_inference(StoreRef at, std::string_view question, std::string_view content,
                                                std::uint64_t simhash, std::string_view provider,
                                                std::string_view model, std::optional<std::string_view> expected_hash,
                                                bool is_swarm, bool is_truncated, std::string_view author,
                                                const util::Clock& clock = util::system_clock());

// Rows with this non-empty hash, on the given connection.
util::Result<std::int64_t> content_hash_exists(sqlite3* db, std::string_view content_hash);

// Rows that are not tombstoned; 0 on any failure.
std::uint64_t count_live_inferences(StoreRef at);

// One page of the non-tombstoned records: sharding_mode 0 lists the most local first
// (then the newest), any other mode the newest first. A query that cannot be prepared
// or started is fatal.
std::vector<InferenceRecord> load_memory_page(StoreRef at, std::uint64_t offset, std::uint64_t limit, std::uint8_t sharding_mode);

}  // namespace kelvo::store
