#pragma once
// Backup of the live store into a snapshot file, and restore from one. Both are made
// to run on a worker thread: they publish their progress and stop when asked, and a
// stopped copy leaves neither a partial snapshot nor a changed live store.
//
// A restore never takes a snapshot's schema: it builds a new database with the
// store's own schema and page size, copies into it only the rows of the tables the
// store knows (each value checked against what a record may hold), keeps the live
// settings, tombstones and bans, sweeps it, and swaps it in as one transaction.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "store/database.h"
#include "util/result.h"

struct sqlite3;

namespace kelvo::util {
class FileSystem;
}

namespace kelvo::store {

enum class CopyPhase : std::uint8_t { Checking, CopyingRows, Sweeping, CopyingPages };

// Shared by the copy and whoever shows it; `done` of `total` counts rows while
// CopyingRows and pages while CopyingPages.
struct CopyProgress {
  std::atomic<CopyPhase> phase{CopyPhase::Checking};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> cancel{false};
  // Pages per online-backup step: each step is one chance to publish and to stop.
  int pages_per_step = 1024;
  // Called on the copying thread after each published step (tests watch it).
  std::function<void(const CopyProgress&)> on_step;
};

// The error text of a copy stopped through `cancel`.
inline constexpr std::string_view COPY_CANCELLED = "cancelled by the user";

// A restore source larger than this is refused before it is read.
inline constexpr std::uint64_t RESTORE_SOURCE_MAX_BYTES = 64ull << 30;

// What a restored row may hold, in UTF-8 bytes: the swarm's answer bound, the
// pipeline's question bound, and room for any provider, model or peer name.
inline constexpr std::size_t RESTORE_CONTENT_MAX_BYTES = 131'072;
inline constexpr std::size_t RESTORE_QUESTION_MAX_BYTES = 512;
inline constexpr std::size_t RESTORE_NAME_MAX_BYTES = 256;
inline constexpr std::size_t RESTORE_REASON_MAX_BYTES = 256;
// Bans brought back from a snapshot, newest first.
inline constexpr std::int64_t RESTORE_BAN_LIMIT = 10'000;

struct BackupReport {
  std::string path;  // the snapshot written
  std::uint64_t bytes = 0;
};

// The snapshot name "kelvo_backup_<local time>.db" in dir.
std::string backup_file_name(const std::string& dir);

// Copies the live store into backup_file_name(dir), through a hidden temporary file
// beside it that is renamed into place when complete (a name that is a symbolic link
// or not a regular file of this user is refused). The snapshot is one file without a
// log and keeps no legacy `apikey:` row, not even in its free pages. On an error or a
// cancel no file is left; the error names the path tried.
util::Result<BackupReport> backup_store(StoreRef at, const std::string& dir, CopyProgress& progress);
// The same into the snapshot path given (its folder must exist).
util::Result<BackupReport> backup_store_as(StoreRef at, const std::string& path, CopyProgress& progress);
// The same through `fs` for the syncs and the rename: a sync that fails fails the
// backup and leaves no snapshot.
util::Result<BackupReport> backup_store_as(StoreRef at, const std::string& path, CopyProgress& progress,
                                           util::FileSystem& fs);

struct RestoreReport {
  std::uint64_t restored = 0;  // answers in the live store after the restore
  std::uint64_t refused = 0;   // rows of the snapshot left out by the value checks
  std::uint64_t retracted = 0;    // dropped: tombstoned, or by a banned publisher
  std::uint64_t failed_hash = 0;  // removed: their stored hash does not match their texts
  std::uint64_t screened = 0;     // removed by the screening sweep
};

// Run over the new database before it is swapped in (the screening sweep lives above
// the store).
using RestoreSweep = std::function<void(sqlite3*)>;

// The restore builds its copy under this name (and six random characters) beside the
// live store, and holds a lock on it while in use.
inline constexpr std::string_view RESTORE_TEMP_PREFIX = ".kelvo-restore-";

// Removes, with their -wal, -shm and -journal files, the copies that killed restores
// left in dir: names of exactly that pattern, regular files of this user that no one
// holds locked. Nothing else is touched. The number of files removed.
std::size_t remove_dead_restore_copies(const std::string& dir);
// In the folder of the store at.
std::size_t remove_dead_restore_copies(StoreRef at);

// Opens the restore source for reading without blocking and without following a
// symbolic link, and checks on the descriptor that it is a regular file within
// RESTORE_SOURCE_MAX_BYTES. The descriptor, which the caller closes.
util::Result<int> open_restore_source(const std::string& path);

// Replaces the live store by the snapshot at path as described above. The snapshot is
// read-only and immutable to SQLite: no lock, no log beside it, none of its triggers,
// views or virtual-table modules run. On any error or a cancel the live store is
// unchanged; after a restore its log is checkpointed and the file holds no free pages
// left by the rows the checks removed.
util::Result<RestoreReport> restore_store(StoreRef at, const std::string& path, CopyProgress& progress,
                                          const RestoreSweep& sweep = {});

}  // namespace kelvo::store
