#pragma once
// Guards that keep unwanted answers out of the store: tombstones (content hashes
// excluded for good), the authorship of received records, local bans of publishers,
// and the integrity sweep that a restore runs over the rows it brought back.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/sql.h"
#include "store/database.h"
#include "util/clock.h"
#include "util/result.h"

namespace kelvo::store {

// The oldest tombstones beyond this many are dropped, so the table stays bounded.
inline constexpr std::int64_t TOMBSTONE_LIMIT = 10'000;

// The reason stored when the user deletes an answer in the viewer.
inline constexpr std::string_view LOCAL_DELETE_REASON = "User deleted answer via viewer";

// True for exactly 64 characters of "0"-"9" and "a"-"f" (upper case fails).
bool is_content_hash_form(std::string_view hash);

// Records the tombstone (the first reason and time stay), deletes every answer with
// this hash and trims the table to TOMBSTONE_LIMIT, oldest first. A hash of another
// form is ignored without touching the database. The reason is stored sanitised.
// SQLite's error when the store cannot be opened or a statement fails.
util::Status add_tombstone(StoreRef at, std::string_view content_hash, std::uint64_t simhash, std::string_view reason,
                           const util::Clock& clock = util::system_clock());

// On db, inside the caller's transaction: records the tombstone (sanitised reason; an
// existing one keeps its first reason and time) and trims the table to TOMBSTONE_LIMIT.
util::Status insert_tombstone(sqlite3* db, std::string_view content_hash, std::uint64_t simhash, std::string_view reason,
                              std::int64_t now);

// Exact-text lookups; false (or none) on an empty key or any database error.
bool is_tombstoned(StoreRef at, std::string_view content_hash);
bool has_authored_record(StoreRef at, std::string_view content_hash, std::string_view peer_id);
// The publisher of the first row with this hash (lowest row id); none when that row
// has no author.
std::optional<std::string> record_author(StoreRef at, std::string_view content_hash);
// The id is looked up untrimmed; an empty or all-white-space id is never banned.
bool is_peer_banned(StoreRef at, std::string_view peer_id);

struct BannedPeerRow {
  std::string peer_id;
  std::string reason;
  std::int64_t banned_at = 0;
  bool operator==(const BannedPeerRow&) const = default;
};

// Steps the running query of the ban list (peer_id, reason, banned_at) to its next
// readable row; rows of other types are passed over, the end or a step error gives none.
std::optional<BannedPeerRow> read_banned_peer_row(Statement& query);

// In one transaction on db (which must have none open): deletes rows whose stored hash
// is malformed or does not match their sanitised texts, and rewrites rows whose texts
// change under the sanitiser. Rows whose texts cannot be read are left alone.
void verify_record_integrity(sqlite3* db);

}  // namespace kelvo::store
