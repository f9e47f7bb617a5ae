#include "store/profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/sql.h"

namespace kelvo::store {

void record_query_profile(std::uint64_t simhash, const util::Clock& clock) {
  if (simhash == 0) return;
  {
    Database db = open_store();
    Statement up(db,
                 "INSERT INTO profile (simhash, last_used) VALUES (?1, ?2) "
                 "ON CONFLICT(simhash) DO UPDATE SET last_used = excluded.last_used");
    up.bind(1, static_cast<std::int64_t>(simhash)).bind(2, clock.now_unix());
    up.run();
    Statement trim(db,
                   "DELETE FROM profile WHERE simhash NOT IN "
                   "(SELECT simhash FROM profile ORDER BY last_used DESC, simhash ASC LIMIT ?1)");
    trim.bind(1, PROFILE_LIMIT);
    trim.run();
  }
  recompute_locality();
}

std::vector<std::uint64_t> load_profile_simhashes(sqlite3* db) {
  std::vector<std::uint64_t> out;
  Statement st(db, "SELECT simhash FROM profile ORDER BY last_used DESC, simhash ASC");
  if (!st.ok()) return out;
  while (st.step() == SQLITE_ROW) {
    if (st.column_type(0) != SQLITE_INTEGER) continue;
    out.push_back(static_cast<std::uint64_t>(st.column_int64(0)));
  }
  return out;
}

std::vector<std::uint64_t> load_profile_simhashes() {
  Database db = open_store();
  return load_profile_simhashes(db);
}

float locality_of(std::uint64_t simhash, const std::vector<std::uint64_t>& profile) {
  float best = 0.0f;
  if (simhash == 0) return best;
  for (std::uint64_t p : profile) {
    const float s = simhash_similarity(simhash, p);
    if (s > best) best = s;
  }
  return best;
}

namespace {

// The stored localities by row id. Row ids are handed out in increasing order, so they
// are nearly dense and a plain table indexed by id serves; a sparse set of ids falls
// back to a sorted list. Either is far cheaper than a hash map of every row.
class LocalityById {
 public:
  explicit LocalityById(std::vector<std::pair<std::int64_t, double>> rows) {
    if (rows.empty()) return;
    std::int64_t lo = rows.front().first, hi = lo;
    for (const auto& r : rows) {
      lo = std::min(lo, r.first);
      hi = std::max(hi, r.first);
    }
    const auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span < 4 * static_cast<std::uint64_t>(rows.size()) + 1024) {
      first_id_ = lo;
      table_.assign(span + 1, 0.0);
      present_.assign(span + 1, false);
      for (const auto& [id, v] : rows) {
        table_[static_cast<std::size_t>(id - lo)] = v;
        present_[static_cast<std::size_t>(id - lo)] = true;
      }
      return;
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    sorted_ = std::move(rows);
  }

  std::optional<double> find(std::int64_t id) const {
    if (!present_.empty()) {
      if (id < first_id_) return std::nullopt;
      const auto at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_id_);
      if (at >= present_.size() || !present_[at]) return std::nullopt;
      return table_[at];
    }
    const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), id,
                                     [](const auto& r, std::int64_t key) { return r.first < key; });
    if (it == sorted_.end() || it->first != id) return std::nullopt;
    return it->second;
  }

 private:
  std::int64_t first_id_ = 0;
  std::vector<double> table_;
  std::vector<bool> present_;
  std::vector<std::pair<std::int64_t, double>> sorted_;
};

}  // namespace

void recompute_locality() {
  Database db = open_store();
  const auto profile = load_profile_simhashes(db);
  if (profile.empty()) return;
  // IMMEDIATE: the rows read are the rows written, with no other writer in between.
  if (!exec(db, "BEGIN IMMEDIATE")) return;
  // Two narrow reads (each answered from an index) instead of one pass over rows that
  // carry whole answers.
  std::vector<std::pair<std::int64_t, double>> rows;
  std::vector<std::pair<std::int64_t, float>> changed;
  {
    Statement loc(db, "SELECT id, locality FROM inferences");
    Statement fps(db, "SELECT id, simhash FROM inferences");
    if (!loc.ok() || !fps.ok()) {
      exec(db, "ROLLBACK");
      return;
    }
    while (loc.step() == SQLITE_ROW) {
      if (loc.column_type(0) != SQLITE_INTEGER) continue;
      const int t = loc.column_type(1);
      // A value that is not a number never equals a computed one: it is rewritten.
      const double v = (t == SQLITE_FLOAT || t == SQLITE_INTEGER) ? loc.column_double(1) : std::nan("");
      rows.emplace_back(loc.column_int64(0), v);
    }
    const LocalityById stored(std::move(rows));
    while (fps.step() == SQLITE_ROW) {
      if (fps.column_type(0) != SQLITE_INTEGER) continue;
      const std::int64_t id = fps.column_int64(0);
      const std::uint64_t fp =
          fps.column_type(1) == SQLITE_INTEGER ? static_cast<std::uint64_t>(fps.column_int64(1)) : 0;
      const float value = locality_of(fp, profile);
      const auto old = stored.find(id);
      if (!old || *old != static_cast<double>(value)) changed.emplace_back(id, value);
    }
  }
  if (changed.empty()) {
    exec(db, "ROLLBACK");
    return;
  }
  {
    Statement up(db, "UPDATE inferences SET locality = ?1 WHERE id = ?2");
    if (!up.ok()) {
      exec(db, "ROLLBACK");
      return;
    }
    for (const auto& [id, value] : changed) {
      up.reset();
      up.bind(1, static_cast<double>(value)).bind(2, id);
      up.run();
    }
  }
  if (!exec(db, "COMMIT")) exec(db, "ROLLBACK");
}

namespace {

std::uint64_t file_length(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool checkpoint_truncate(sqlite3* db) {
  Statement st(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  // Its row is (busy, log frames, checkpointed frames); busy means a reader held it back.
  return st.step() == SQLITE_ROW && st.column_int64(0) == 0;
}

}  // namespace

std::uint64_t database_disk_size(const std::string& path) { return file_length(path) + file_length(path + "-wal"); }

std::uint64_t database_bytes_in_use(sqlite3* db, const std::string& path) {
  const auto pages = query_int64(db, "PRAGMA page_count");
  const auto free_pages = query_int64(db, "PRAGMA freelist_count");
  const auto page_size = query_int64(db, "PRAGMA page_size");
  // Without the page figures, the files are all there is to go by.
  if (!pages || !free_pages || !page_size || *pages < *free_pages || *page_size <= 0) return database_disk_size(path);
  return static_cast<std::uint64_t>(*pages - *free_pages) * static_cast<std::uint64_t>(*page_size) +
         file_length(path + "-wal");
}

std::uint64_t storage_quota_bytes(std::uint64_t reserved_gb) {
  constexpr std::uint64_t GB = 1'000'000'000;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bytes = reserved_gb > MAX / GB ? MAX : reserved_gb * GB;
  return bytes < MIN_QUOTA_BYTES ? MIN_QUOTA_BYTES : bytes;
}

std::uint64_t quota_pass_share(std::uint64_t size, std::uint64_t count, std::uint64_t quota) {
  if (count == 0) return 0;
  std::uint64_t average = size / count;
  if (average == 0) average = 1;
  const double target = 0.9 * static_cast<double>(quota);
  const double keep_d = std::floor(target / static_cast<double>(average));
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // 2^64 as a double: anything at or above it saturates.
  const std::uint64_t keep = keep_d <= 0 ? 0 : keep_d >= 18446744073709551616.0 ? MAX : static_cast<std::uint64_t>(keep_d);
  const std::uint64_t excess = keep >= count ? 0 : count - keep;
  const std::uint64_t with_margin = excess > MAX - 10 ? MAX : excess + 10;
  return with_margin < count ? with_margin : count;
}

QuotaHooks default_quota_hooks() {
  return QuotaHooks{
      checkpoint_truncate,
      [](sqlite3* db) { return exec(db, "VACUUM"); },
      database_disk_size,
      database_bytes_in_use,
  };
}

void enforce_storage_quota(std::uint64_t reserved_gb, bool locality_order) {
  enforce_storage_quota(reserved_gb, locality_order, default_quota_hooks());
}

namespace {

// Deletes up to n rows in the given order, 500 per statement; returns how many went.
std::uint64_t delete_rows(sqlite3* db, const char* sql, std::uint64_t n) {
  Statement st(db, sql);
  std::uint64_t deleted = 0;
  while (st.ok() && deleted < n) {
    const std::uint64_t batch = std::min<std::uint64_t>(n - deleted, QUOTA_DELETE_BATCH);
    st.reset();
    st.bind(1, static_cast<std::int64_t>(batch));
    if (!st.run()) break;
    const auto gone = static_cast<std::uint64_t>(sqlite3_changes64(db));
    if (gone == 0) break;
    deleted += gone;
  }
  return deleted;
}

bool compact(sqlite3* db, const QuotaHooks& hooks) {
  const bool first = hooks.checkpoint(db);
  const bool vacuumed = first && hooks.vacuum(db);
  return vacuumed && hooks.checkpoint(db);
}

}  // namespace

void enforce_storage_quota(std::uint64_t reserved_gb, bool locality_order, const QuotaHooks& hooks) {
  const std::uint64_t quota = storage_quota_bytes(reserved_gb);
  Database db = open_store();
  const std::string path = database_path();
  if (hooks.file_size(path) <= quota) return;
  // The row id settles rows that tie on every other key.
  const char* sql = locality_order
                        ? "DELETE FROM inferences WHERE id IN "
                          "(SELECT id FROM inferences ORDER BY locality ASC, timestamp ASC, id ASC LIMIT ?1)"
                        : "DELETE FROM inferences WHERE id IN "
                          "(SELECT id FROM inferences ORDER BY timestamp ASC, id ASC LIMIT ?1)";
  hooks.checkpoint(db);
  std::uint64_t size = hooks.bytes_in_use(db, path);
  if (size <= quota) {
    // The rows fit; when free pages still hold the file over the quota, give them back.
    if (hooks.file_size(path) > quota) compact(db, hooks);
    return;
  }
  for (int pass = 0; pass < QUOTA_MAX_PASSES && size > quota; ++pass) {
    const auto count = query_int64(db, "SELECT COUNT(*) FROM inferences").value_or(0);
    if (count <= 0) return;
    delete_rows(db, sql, quota_pass_share(size, static_cast<std::uint64_t>(count), quota));
    // Space that cannot be given back now is not worth more deletions: stop here.
    if (!compact(db, hooks)) return;
    const std::uint64_t after = hooks.bytes_in_use(db, path);
    if (after >= size) return;
    size = after;
  }
}

}  // namespace kelvo::store
