#include "cli/seed.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "cli/seed_rows.h"
#include "store/database.h"
#include "store/providers.h"
#include "store/fingerprint.h"
#include "store/sql.h"
#include "util/result.h"
#include "util/text.h"

namespace kelvo::cli {
namespace {

// Rows step back about eleven hours each, so the seed spreads over some 55 days.
constexpr std::int64_t SEED_ROW_SPACING_S = 39637;
constexpr std::uint32_t SEED_MIX_STEP = 0x9E3779B9u;
// Similarities land in 1.000 .. 99.998 with three decimals.
constexpr std::uint32_t SEED_SIMILARITY_BUCKETS = 98999;

// Backup names tried when the same second's name is already taken.
constexpr int SEED_BACKUP_ATTEMPTS = 100;

constexpr const char* SEED_INSERT_SQL =
    "INSERT INTO inferences (timestamp, similarity, question, content, simhash, provider, model) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// mktime for 2026-01-20 20:00:00 local with the given daylight-saving hint, kept only
// when converting back gives that same wall-clock time (mktime normalises a time that
// falls into a gap instead of failing).
std::optional<std::time_t> local_seed_time(int isdst) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 20;
  tm.tm_hour = 20;
  tm.tm_isdst = isdst;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  std::tm back{};
  if (!localtime_r(&t, &back)) return std::nullopt;
  if (back.tm_year != 2026 - 1900 || back.tm_mon != 0 || back.tm_mday != 20 || back.tm_hour != 20 ||
      back.tm_min != 0 || back.tm_sec != 0)
    return std::nullopt;
  return t;
}

// The base time t0, or nothing when 20:00 that day is skipped or repeated by a clock change.
std::optional<std::int64_t> seed_base_time() {
  ::tzset();
  const auto chosen = local_seed_time(-1);
  if (!chosen) return std::nullopt;
  // A repeated hour round-trips under both hints with two different instants.
  const auto standard = local_seed_time(0);
  const auto daylight = local_seed_time(1);
  if (standard && daylight && *standard != *daylight) return std::nullopt;
  return static_cast<std::int64_t>(*chosen);
}

// The 32-bit finaliser that turns the running key into a row's similarity; its first
// shift is 15, which the stored demo values depend on.
std::uint32_t mix_seed_key(std::uint32_t k) {
  std::uint32_t h = k ^ (k >> 15);
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// Rolls back the open transaction unless it was committed, so a failed seed leaves
// the cache as it was.
class SeedTransaction {
 public:
  explicit SeedTransaction(sqlite3* db) : db_(db) {}
  SeedTransaction(const SeedTransaction&) = delete;
  SeedTransaction& operator=(const SeedTransaction&) = delete;
  ~SeedTransaction() {
    if (open_) store::exec(db_, "ROLLBACK");
  }
  void begin() {
    if (!store::exec(db_, "BEGIN DEFERRED")) fail("failed to begin seed tx");
    open_ = true;
  }
  void commit() {
    if (!store::exec(db_, "COMMIT")) fail("failed to commit seed tx");
    open_ = false;
  }
  [[noreturn]] void fail(const std::string& message) const {
    throw util::FatalError(message + ": " + sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace

namespace {

// Whether the cache holds an answer that --seed would lose: any row that is not one of
// the built-in rows (told by content hash, which covers question, answer, provider
// and model; a row without a hash counts as the user's).
bool holds_own_answers(sqlite3* db) {
  std::set<std::string> built_in;
  for (const SeedRow& row : SEED_ROWS)
    built_in.insert(store::compute_content_hash(row.question, row.answer, "OpenAI", store::FALLBACK_MODEL));
  store::Statement st(db, "SELECT content_hash FROM inferences");
  while (st.step() == SQLITE_ROW)
    if (!built_in.contains(st.column_text(0))) return true;
  return false;
}

// kelvo.db.bak-<unix time> beside the database (a further "-<n>" when that name is taken).
void back_up_before_seeding(sqlite3* db) {
  const char* main_file = sqlite3_db_filename(db, "main");
  if (!main_file || !*main_file) throw util::FatalError("failed to back up the cache before seeding: no file name");
  const std::string base = std::string(main_file) + ".bak-" + std::to_string(std::time(nullptr));
  std::string path = base;
  struct stat st {};
  for (int n = 2; n <= SEED_BACKUP_ATTEMPTS && ::lstat(path.c_str(), &st) == 0; ++n) path = base + "-" + std::to_string(n);
  const auto copied = store::backup_database(db, path);
  if (!copied) throw util::FatalError("failed to back up the cache before seeding: " + copied.error());
  std::fprintf(stderr, "Your stored answers were copied to %s before seeding.\n",
               store::sanitize_terminal_text(util::lossy_utf8(path)).c_str());
}

}  // namespace

void seed_database(const store::Store& store) {
  store::Database db = store::open_database_at(store.path());
  store::ensure_schema(db);
  if (holds_own_answers(db)) back_up_before_seeding(db);
  {
    SeedTransaction tx(db.get());
    tx.begin();
    if (!store::exec(db.get(), "DELETE FROM inferences")) tx.fail("failed to clear inferences");
    {
      store::Statement insert(db.get(), SEED_INSERT_SQL);
      if (!insert.ok()) tx.fail("failed to prepare insert");
      const auto t0 = seed_base_time();
      if (!t0) throw util::FatalError("valid seed date");
      std::uint32_t key = SEED_MIX_STEP;
      for (std::size_t i = 0; i < SEED_ROWS.size(); ++i) {
        const SeedRow& row = SEED_ROWS[i];
        const std::uint32_t h = mix_seed_key(key);
        const double similarity = static_cast<double>(h % SEED_SIMILARITY_BUCKETS) / 1000.0 + 1.0;
        const std::int64_t timestamp = *t0 - SEED_ROW_SPACING_S * static_cast<std::int64_t>(i);
        const auto simhash = static_cast<std::int64_t>(store::simhash64(row.question));
        insert.reset();
        insert.bind(1, timestamp)
            .bind(2, similarity)
            .bind(3, row.question)
            .bind(4, row.answer)
            .bind(5, simhash)
            .bind(6, std::string_view("OpenAI"))
            .bind(7, store::FALLBACK_MODEL);
        if (insert.bind_failed() || !insert.run()) tx.fail("failed to insert seed row");
        key += SEED_MIX_STEP;
      }
    }
    tx.commit();
  }
  // The content hashes filled in, then the log written back: kelvo.db alone is the
  // seeded store, whoever copies it.
  store::ensure_schema(db);
  (void)store::checkpoint_log(db);
  db = store::Database(nullptr);
  std::printf("Seeded %zu inference records into SQLite.\n", SEED_ROWS.size());
  std::fflush(stdout);
}

}  // namespace kelvo::cli
