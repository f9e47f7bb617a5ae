#include "store/profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/records.h"
#include "store/sql.h"
#include "util/cpu.h"

namespace kelvo::store {

namespace {
std::string profile_mark(sqlite3* db, std::vector<std::uint64_t> profile);
bool localities_current(sqlite3* db, const std::string& mark);
void recompute_from(sqlite3* db, const std::vector<std::uint64_t>& profile, const std::string& mark);
}  // namespace

void record_query_profile(StoreRef at, std::uint64_t simhash, const util::Clock& clock) {
  if (simhash == 0) return;
  Database db = open_store(at);
  std::vector<std::uint64_t> profile;
  std::string mark;
  bool current = true;
  {
    // The use, the trim and the look at what the localities were computed from in one
    // short write: one lock and one snapshot instead of one per statement.
    const bool together = exec(db, "BEGIN IMMEDIATE");
    Statement up(db,
                 "INSERT INTO profile (simhash, last_used) VALUES (?1, ?2) "
                 "ON CONFLICT(simhash) DO UPDATE SET last_used = excluded.last_used");
    up.bind(1, static_cast<std::int64_t>(simhash)).bind(2, clock.now_unix());
    up.run();
    // Only a profile over its bound has anything to trim (the trim builds and sorts the
    // whole profile to find out).
    if (query_int64(db, "SELECT count(*) FROM profile").value_or(PROFILE_LIMIT + 1) > PROFILE_LIMIT) {
      Statement trim(db,
                     "DELETE FROM profile WHERE simhash NOT IN "
                     "(SELECT simhash FROM profile ORDER BY last_used DESC, simhash ASC LIMIT ?1)");
      trim.bind(1, PROFILE_LIMIT);
      trim.run();
    }
    profile = load_profile_simhashes(db);
    if (!profile.empty()) {
      mark = profile_mark(db, profile);
      current = localities_current(db, mark);
    }
    if (together && !exec(db, "COMMIT")) {
      exec(db, "ROLLBACK");
      // Nothing was recorded; the recompute's own write checks the profile again.
    }
  }
  if (!current) recompute_from(db, profile, mark);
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

std::vector<std::uint64_t> load_profile_simhashes(StoreRef at) {
  Database db = open_store(at);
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

// The kernels' common body: for each fingerprint the fewest differing bits to any
// profile fingerprint, which gives the highest similarity. Inlined into each kernel so
// the popcount and the loop are compiled for that kernel's instructions; the loop over
// the profile has no early exit so it can run eight fingerprints per vector step.
[[gnu::always_inline]] inline void nearest_localities(const std::uint64_t* fps, std::size_t n,
                                                      const std::uint64_t* profile, std::size_t m, float* out) {
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t s = fps[r];
    std::uint64_t fewest = 64;
    for (std::size_t i = 0; i < m; ++i) {
      const auto d = static_cast<std::uint64_t>(std::popcount(s ^ profile[i]));
      fewest = d < fewest ? d : fewest;
    }
    out[r] = s == 0 ? 0.0f : similarity_of_distance(static_cast<int>(fewest));
  }
}

[[gnu::target("avx512f,avx512vpopcntdq")]] void localities_avx512(const std::uint64_t* fps, std::size_t n,
                                                                   const std::uint64_t* profile, std::size_t m,
                                                                   float* out) {
  nearest_localities(fps, n, profile, m, out);
}

[[gnu::target("popcnt")]] void localities_popcnt(const std::uint64_t* fps, std::size_t n,
                                                 const std::uint64_t* profile, std::size_t m, float* out) {
  nearest_localities(fps, n, profile, m, out);
}

void localities_plain(const std::uint64_t* fps, std::size_t n, const std::uint64_t* profile, std::size_t m,
                      float* out) {
  nearest_localities(fps, n, profile, m, out);
}

}  // namespace

std::vector<LocalityKernel> locality_kernels() {
  std::vector<LocalityKernel> out;
  if (util::cpu_has_avx512f() && util::cpu_has_avx512_vpopcntdq())
    out.push_back({"avx512-vpopcntdq", localities_avx512});
  if (util::cpu_has_popcnt()) out.push_back({"popcnt", localities_popcnt});
  out.push_back({"plain", localities_plain});
  return out;
}

namespace {

// Chosen once per process: the processor does not change under it.
decltype(LocalityKernel::run) chosen_kernel() {
  static const auto run = locality_kernels().front().run;
  return run;
}

}  // namespace

void localities_of(std::span<const std::uint64_t> fps, std::span<const std::uint64_t> profile, std::span<float> out) {
  chosen_kernel()(fps.data(), std::min(fps.size(), out.size()), profile.data(), profile.size(), out.data());
}

namespace {

// One recompute pass over the rows, fed by SQLite itself: an aggregate step per row
// costs far less than handing every row out through sqlite3_step and reading its
// columns one call at a time. Rows go to the kernel in batches.
class LocalityPass {
 public:
  explicit LocalityPass(const std::vector<std::uint64_t>& profile)
      : profile_(profile), run_(chosen_kernel()) {}

  static void step(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto& pass = *static_cast<LocalityPass*>(sqlite3_user_data(ctx));
    if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER) return;
    const std::size_t at = pass.pending_++;
    pass.ids_[at] = sqlite3_value_int64(argv[0]);
    // A fingerprint that is not an integer counts as 0.
    pass.fps_[at] = sqlite3_value_type(argv[1]) == SQLITE_INTEGER
                        ? static_cast<std::uint64_t>(sqlite3_value_int64(argv[1]))
                        : 0;
    const int t = sqlite3_value_type(argv[2]);
    // A value that is not a number never equals a computed one: it is rewritten.
    pass.stored_[at] = t == SQLITE_FLOAT || t == SQLITE_INTEGER ? sqlite3_value_double(argv[2]) : std::nan("");
    if (pass.pending_ == BATCH) pass.flush();
  }
  static void finish(sqlite3_context* ctx) { sqlite3_result_null(ctx); }

  // Runs the kernel on the rows not yet computed.
  void flush() {
    run_(fps_.data(), pending_, profile_.data(), profile_.size(), computed_.data());
    for (std::size_t i = 0; i < pending_; ++i)
      if (stored_[i] != static_cast<double>(computed_[i])) changed_.emplace_back(ids_[i], computed_[i]);
    pending_ = 0;
  }

  const std::vector<std::pair<std::int64_t, float>>& changed() const { return changed_; }

 private:
  static constexpr std::size_t BATCH = 256;
  const std::vector<std::uint64_t>& profile_;
  decltype(LocalityKernel::run) run_;
  std::size_t pending_ = 0;
  std::array<std::int64_t, BATCH> ids_{};
  std::array<std::uint64_t, BATCH> fps_{};
  std::array<double, BATCH> stored_{};
  std::array<float, BATCH> computed_{};
  std::vector<std::pair<std::int64_t, float>> changed_;
};

}  // namespace

namespace {

// The bits a locality stands for: every computed locality is a whole number of 1.5625 steps.
std::int64_t matched_bits(float locality) { return static_cast<std::int64_t>(locality / 1.5625f); }

}  // namespace

namespace {

// What the stored localities were last computed from: the profile's fingerprints as a
// set (their order of use changes no locality) and the newest row then stored (a row
// written later, by any means, is looked at once).
std::string profile_mark(sqlite3* db, std::vector<std::uint64_t> profile) {
  std::sort(profile.begin(), profile.end());
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over the sorted fingerprints
  for (const std::uint64_t fp : profile)
    for (int b = 0; b < 64; b += 8) h = (h ^ ((fp >> b) & 0xff)) * 0x100000001b3ULL;
  const auto newest = query_int64(db, "SELECT MAX(id) FROM inferences");
  return std::to_string(profile.size()) + ":" + std::to_string(h) + ":" + std::to_string(newest.value_or(0));
}

bool localities_current(sqlite3* db, const std::string& mark) {
  Statement st(db, "SELECT val FROM meta WHERE key = ?1");
  st.bind(1, LOCALITY_MARK_KEY);
  return st.step() == SQLITE_ROW && st.column_text(0) == mark;
}

}  // namespace

void recompute_locality(StoreRef at) {
  Database db = open_store(at);
  const auto profile = load_profile_simhashes(db);
  if (profile.empty()) return;
  // Rows get their locality when stored; only a change of the profile's fingerprints
  // makes a stored one stale, so an unchanged profile needs no scan.
  const std::string mark = profile_mark(db, profile);
  if (localities_current(db, mark)) return;
  recompute_from(db, profile, mark);
}

namespace {

// The pass over the rows for a profile whose mark the stored localities do not carry.
void recompute_from(sqlite3* db, const std::vector<std::uint64_t>& profile, const std::string& mark) {
  // The reading needs no write lock: one read transaction gives a consistent view
  // while other processes go on storing answers.
  LocalityPass pass(profile);
  if (!exec(db, "BEGIN")) return;
  {
    sqlite3_create_function(db, "kelvo_locality_pass", 3, SQLITE_UTF8, &pass, nullptr, LocalityPass::step,
                            LocalityPass::finish);
    // One narrow read, answered from the (simhash, locality) index and the narrow
    // table of recomputed values, instead of a pass over rows that carry whole answers.
    Statement st(db, "SELECT kelvo_locality_pass(id, simhash, " + std::string(LOCALITY_OF_ROW) + ") FROM inferences");
    if (!st.ok()) {
      exec(db, "ROLLBACK");
      return;
    }
    // A step error ends the reading; the rows read so far are still brought up to date.
    st.step();
  }
  exec(db, "COMMIT");
  pass.flush();
  // In row order, so the narrow table stays packed and neighbouring changes share pages.
  auto changed = pass.changed();
  std::sort(changed.begin(), changed.end());

  // A short write: only the changed rows, and only while the profile they were
  // computed from still holds (a newer question's recompute writes its own values).
  if (!exec(db, "BEGIN IMMEDIATE")) return;
  if (load_profile_simhashes(db) != profile) {
    exec(db, "ROLLBACK");
    return;
  }
  // Rows stored since the reading are not covered by it: the mark stays as it was.
  const bool covered = profile_mark(db, profile) == mark;
  {
    // A row deleted meanwhile gets no entry.
    Statement up(db,
                 "INSERT INTO localities (id, matched_bits) SELECT ?1, ?2 WHERE EXISTS "
                 "(SELECT 1 FROM inferences WHERE id = ?1) "
                 "ON CONFLICT(id) DO UPDATE SET matched_bits = excluded.matched_bits");
    if (!up.ok()) {
      exec(db, "ROLLBACK");
      return;
    }
    for (const auto& [id, value] : changed) {
      up.reset();
      up.bind(1, id).bind(2, matched_bits(value));
      up.run();
    }
    if (covered) {
      Statement done(db,
                     "INSERT INTO meta (key, val) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET val = excluded.val");
      done.bind(1, LOCALITY_MARK_KEY).bind(2, std::string_view(mark));
      done.run();
    }
  }
  if (!exec(db, "COMMIT")) exec(db, "ROLLBACK");
}

}  // namespace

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
  // Without the page figures, the database file is all there is to go by.
  if (!pages || !free_pages || !page_size || *pages < *free_pages || *page_size <= 0) return file_length(path);
  return static_cast<std::uint64_t>(*pages - *free_pages) * static_cast<std::uint64_t>(*page_size);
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

bool compact_free_pages(sqlite3* db, const std::function<bool(sqlite3*)>& checkpoint) {
  if (query_int64(db, "PRAGMA auto_vacuum").value_or(0) != 2) {
    // The mode takes effect only through a full rewrite, paid once.
    exec(db, "PRAGMA auto_vacuum = INCREMENTAL");
    return exec(db, "VACUUM") && checkpoint(db);
  }
  const std::string step = "PRAGMA incremental_vacuum(" + std::to_string(COMPACT_STEP_PAGES) + ")";
  auto free_pages = query_int64(db, "PRAGMA freelist_count");
  while (free_pages && *free_pages > 0) {
    if (!exec(db, step.c_str()) || !checkpoint(db)) return false;
    const auto left = query_int64(db, "PRAGMA freelist_count");
    if (!left || *left >= *free_pages) return left.has_value();  // nothing more to give back
    free_pages = left;
  }
  return free_pages.has_value();
}

QuotaHooks default_quota_hooks() {
  return QuotaHooks{
      checkpoint_truncate,
      [](sqlite3* db) { return compact_free_pages(db, checkpoint_truncate); },
      database_disk_size,
      database_bytes_in_use,
  };
}

void enforce_storage_quota(StoreRef at, std::uint64_t reserved_gb, bool locality_order) {
  enforce_storage_quota(at, reserved_gb, locality_order, default_quota_hooks());
}

namespace {

// Deletes rows in the given order until no more than `keep` are left, 500 per
// statement, writing the log back between statements (each rewrites a page or so per
// row); returns how many went. Each batch counts the rows inside its own write
// transaction, so trimmers running at once (two threads, the daemon and the terminal
// UI, two processes) together delete what one would: the second finds the first's
// deletions already made.
std::uint64_t delete_rows(sqlite3* db, const char* sql, std::uint64_t keep, const QuotaHooks& hooks) {
  Statement st(db, sql);
  std::uint64_t deleted = 0;
  while (st.ok()) {
    if (!exec(db, "BEGIN IMMEDIATE")) break;
    const auto rows = query_int64(db, "SELECT COUNT(*) FROM inferences");
    const std::uint64_t now = rows && *rows > 0 ? static_cast<std::uint64_t>(*rows) : 0;
    const std::uint64_t batch = now > keep ? std::min<std::uint64_t>(now - keep, QUOTA_DELETE_BATCH) : 0;
    if (batch == 0) {
      exec(db, "COMMIT");
      break;
    }
    st.reset();
    st.bind(1, static_cast<std::int64_t>(batch));
    const bool ran = st.run();
    const auto gone = static_cast<std::uint64_t>(sqlite3_changes64(db));
    if (!ran || !exec(db, "COMMIT")) {
      exec(db, "ROLLBACK");
      break;
    }
    if (gone == 0) break;
    deleted += gone;
    // A reader holding the log back only lets it grow; the compaction then stops.
    if (now - gone > keep) hooks.checkpoint(db);
  }
  return deleted;
}

// The bytes in use and the row count, from one snapshot of the store.
struct Measure {
  std::uint64_t size = 0;
  std::int64_t count = 0;
};
Measure measure(sqlite3* db, const std::string& path, const QuotaHooks& hooks) {
  const bool snapshot = exec(db, "BEGIN");
  Measure m;
  m.size = hooks.bytes_in_use(db, path);
  m.count = query_int64(db, "SELECT COUNT(*) FROM inferences").value_or(0);
  if (snapshot) exec(db, "COMMIT");
  return m;
}

bool compact(sqlite3* db, const QuotaHooks& hooks) {
  const bool first = hooks.checkpoint(db);
  const bool vacuumed = first && hooks.vacuum(db);
  return vacuumed && hooks.checkpoint(db);
}

}  // namespace

void enforce_storage_quota(StoreRef at, std::uint64_t reserved_gb, bool locality_order, const QuotaHooks& hooks) {
  const std::uint64_t quota = storage_quota_bytes(reserved_gb);
  Database db = open_store(at);
  const std::string path = at.path();
  if (hooks.file_size(path) <= quota) return;
  // The row id settles rows that tie on every other key.
  const std::string sql =
      locality_order ? "DELETE FROM inferences WHERE id IN (SELECT id FROM inferences ORDER BY " +
                           std::string(LOCALITY_OF_ROW) + " ASC, timestamp ASC, id ASC LIMIT ?1)"
                     : "DELETE FROM inferences WHERE id IN "
                       "(SELECT id FROM inferences ORDER BY timestamp ASC, id ASC LIMIT ?1)";
  // A log that readers keep from being written back is no reason to delete an answer:
  // only the pages the rows occupy are weighed against the quota.
  const bool written_back = hooks.checkpoint(db);
  Measure m = measure(db, path, hooks);
  if (m.size <= quota) {
    // The rows fit; when free pages still hold the file over the quota, give them back
    // (not while readers hold the log: the compaction could not finish either).
    if (written_back && hooks.file_size(path) > quota) compact(db, hooks);
    return;
  }
  for (int pass = 0; pass < QUOTA_MAX_PASSES && m.size > quota; ++pass) {
    if (m.count <= 0) return;
    const auto count = static_cast<std::uint64_t>(m.count);
    // The pass aims at a number of rows left, not a number to delete: what is still
    // due is worked out batch by batch from the store as it then is.
    delete_rows(db, sql.c_str(), count - quota_pass_share(m.size, count, quota), hooks);
    // Space that cannot be given back now is not worth more deletions: stop here.
    if (!compact(db, hooks)) return;
    const Measure after = measure(db, path, hooks);
    if (after.size >= m.size) return;
    m = after;
  }
}

}  // namespace kelvo::store
