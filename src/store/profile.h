#pragma once
// The question profile (fingerprints of the user's latest questions), the locality
// score it gives every stored answer, and the storage quota that trims the least
// local (or oldest) answers when the database outgrows the user's reservation.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "util/clock.h"

namespace kelvo::store {

// The profile keeps this many of the most recently asked fingerprints.
inline constexpr std::int64_t PROFILE_LIMIT = 100;

// Upserts the fingerprint as used now, trims the profile to PROFILE_LIMIT and then
// recomputes every locality. Fingerprint 0 does nothing at all.
void record_query_profile(StoreRef at, std::uint64_t simhash, const util::Clock& clock = util::system_clock());

// The profile, most recently used first (ties: lower fingerprint bits first).
std::vector<std::uint64_t> load_profile_simhashes(StoreRef at);
std::vector<std::uint64_t> load_profile_simhashes(sqlite3* db);

// The highest similarity of simhash to any profile fingerprint; 0 for fingerprint 0
// or an empty profile.
float locality_of(std::uint64_t simhash, const std::vector<std::uint64_t>& profile);

// One way of finding, for each of n fingerprints, its locality against a profile of m
// fingerprints. Every kernel gives exactly the values of locality_of; they differ only
// in the instructions they need.
struct LocalityKernel {
  std::string_view name;
  void (*run)(const std::uint64_t* fps, std::size_t n, const std::uint64_t* profile, std::size_t m, float* out);
};

// The kernels this processor can run, the one localities_of uses first; the plain
// one, which runs anywhere, is always last.
std::vector<LocalityKernel> locality_kernels();

// out[i] = locality_of(fps[i], profile) for every i; out has the size of fps.
void localities_of(std::span<const std::uint64_t> fps, std::span<const std::uint64_t> profile, std::span<float> out);

// Brings every row's locality up to date: computed in a read transaction, then only
// the changed values written (to the narrow `localities` table) in one short IMMEDIATE
// transaction, provided the profile is still the one they came from. The `meta` row
// LOCALITY_MARK_KEY names what the stored values come from (the profile's set of
// fingerprints and the newest row); while it still does, nothing is read at all. With an empty profile every row
// keeps its stored value.
inline constexpr std::string_view LOCALITY_MARK_KEY = "locality_profile";
void recompute_locality(StoreRef at);

// Length of the database file plus its "-wal" file; a missing file counts 0.
std::uint64_t database_disk_size(const std::string& path);

// What the trim measures: the pages in use (page count less free pages) times the
// page size. Freed pages count as soon as rows are deleted; the "-wal" file never
// counts: a log that readers keep from being written back takes no answer's place.
std::uint64_t database_bytes_in_use(sqlite3* db, const std::string& path);

// reserved_gb x 10^9 bytes, saturating, and never below MIN_QUOTA_BYTES.
inline constexpr std::uint64_t MIN_QUOTA_BYTES = 10'000'000;
std::uint64_t storage_quota_bytes(std::uint64_t reserved_gb);

// One trim pass deletes at most this many rows per statement.
inline constexpr std::uint64_t QUOTA_DELETE_BATCH = 500;
inline constexpr int QUOTA_MAX_PASSES = 3;

// The rows one pass deletes: enough to bring the average-sized rows to 90% of the
// quota, plus 10, and never more than count.
std::uint64_t quota_pass_share(std::uint64_t size, std::uint64_t count, std::uint64_t quota);

// A compaction step gives back at most this many free pages, and the log is written
// back and emptied between steps: one VACUUM used to copy the whole store through the
// log (875 MB of log for a 1.09 GB store).
inline constexpr int COMPACT_STEP_PAGES = 256;

// Gives the free pages back to the file system: on a store in incremental auto-vacuum
// mode (every store made since it existed) in steps of COMPACT_STEP_PAGES with the
// `checkpoint` between them; a store made before converts once with a full VACUUM.
// false when a step or a checkpoint fails.
bool compact_free_pages(sqlite3* db, const std::function<bool(sqlite3*)>& checkpoint);

// The file operations of the trim, replaceable so tests can make them fail.
struct QuotaHooks {
  // true when the log was written back and truncated in full.
  std::function<bool(sqlite3*)> checkpoint;
  // Gives free pages back (compact_free_pages with `checkpoint`).
  std::function<bool(sqlite3*)> vacuum;
  // The two measurements, given the database path.
  std::function<std::uint64_t(const std::string&)> file_size;
  std::function<std::uint64_t(sqlite3*, const std::string&)> bytes_in_use;
};
QuotaHooks default_quota_hooks();

// Trims `inferences` until the bytes in use fit the quota, in at most
// QUOTA_MAX_PASSES passes, compacting after each. The log is checkpointed first and
// never weighed. A pass whose checkpoint or VACUUM
// fails, or that did not shrink the measured size, ends the trim, so a busy file is
// never emptied for space it cannot give back. locality_order: least local first,
// then oldest; otherwise oldest first.
void enforce_storage_quota(StoreRef at, std::uint64_t reserved_gb, bool locality_order);
void enforce_storage_quota(StoreRef at, std::uint64_t reserved_gb, bool locality_order, const QuotaHooks& hooks);

}  // namespace kelvo::store
