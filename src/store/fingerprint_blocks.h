#pragma once
// The answers' stored fingerprints packed 512 to a row of their own table, by row id, so
// the cached lookup reads about half the pages of the fingerprint index and SQLite
// hands out one value per 512 answers instead of decoding every index entry. Triggers
// on the answers table keep the blocks true for every writer: this program, its older
// builds and any other tool that writes the file.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::store {

// 512 answers a block: 5,632 characters, a page and a half, nearly all of it used.
inline constexpr int FINGERPRINT_BLOCK_SHIFT = 9;
inline constexpr int FINGERPRINT_BLOCK_SLOTS = 1 << FINGERPRINT_BLOCK_SHIFT;
// A fingerprint as 11 characters of 6 bits each (4 in the first), each 0x40 | bits, so
// two slots differ in exactly the bits their fingerprints differ in; an empty slot is
// 11 spaces. A stored value that is not an integer is held as 0, as the lookup reads it.
inline constexpr int FINGERPRINT_SLOT_CHARS = 11;
inline constexpr int FINGERPRINT_BLOCK_CHARS = FINGERPRINT_BLOCK_SLOTS * FINGERPRINT_SLOT_CHARS;

// Makes the blocks and their triggers where any of them is missing, and fills the blocks
// from the answers in the same transaction; replaces triggers of another text alone;
// leaves everything as it is when the file cannot be written now (the lookup then scans
// the index).
void ensure_fingerprint_blocks(sqlite3* db);

// The statements that make the blocks and their triggers (and clear the blocks), for
// the schema's stamp: a build whose blocks differ never takes another's stamp.
std::vector<std::string> fingerprint_blocks_schema();

// Whether the blocks and all of their triggers are in the file.
bool fingerprint_blocks_ready(sqlite3* db);
// The same, with every trigger in this build's text (an older build's differ only in
// how long they take to parse): what the schema's stamp vouches for.
bool fingerprint_blocks_current(sqlite3* db);

struct NearRow {
  std::int64_t id;
  int distance;  // bits from the question's fingerprint; -1: the row stores none (0)
};

// The answers whose stored fingerprint is within max_distance bits of f, and those that
// store none, in row-id order; nothing when the blocks cannot be trusted (a trigger
// missing, a block of the wrong shape).
std::optional<std::vector<NearRow>> near_rows_from_blocks(sqlite3* db, std::uint64_t f, int max_distance);

// Every (row id, fingerprint) the blocks hold, in row-id order; nothing as above.
std::optional<std::vector<std::pair<std::int64_t, std::uint64_t>>> read_fingerprint_blocks(sqlite3* db);

// The 11 characters of a slot holding f.
std::string fingerprint_slot(std::uint64_t f);

}  // namespace kelvo::store
