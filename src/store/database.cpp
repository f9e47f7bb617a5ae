#include "store/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/fingerprint.h"
#include "store/fingerprint_blocks.h"
#include "store/sql.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/result.h"
#include "util/text.h"

namespace kelvo::store {

namespace {

std::uint64_t log_length(sqlite3* db) {
  const char* main = sqlite3_db_filename(db, "main");
  if (!main || !*main) return 0;  // a memory or temporary database has no log file
  const char* wal = sqlite3_filename_wal(main);
  struct stat st {};
  if (!wal || ::stat(wal, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// A checkpoint that restarts the log, taken only past its bound: keeping the log
// between connections spares most closes a sync.
void restart_long_log(sqlite3* db) {
  if (!db || log_length(db) <= LOG_RESTART_BYTES) return;
  sqlite3_busy_timeout(db, LOG_RESTART_WAIT_MS);
  sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

}  // namespace

void Database::release() {
  if (!db_) return;
  if (!lender_) {
    restart_long_log(db_);
    sqlite3_close_v2(db_);
  } else if (--lender_->lent_ == 0) {
    // The last handle back leaves the connection as a fresh open would find it.
    if (!sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK");
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
  }
  db_ = nullptr;
  lender_ = nullptr;
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    lender_ = o.lender_;
    o.db_ = nullptr;
  }
  return *this;
}

Database::~Database() { release(); }

void configure_sqlite(bool map_head) {
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  // Nothing reads SQLite's memory figures, and keeping them takes a global mutex around
  // every allocation: a tenth of a cached ask's instructions went to that.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // The head of the file is read through a mapping: a small store is read without a
  // page-cache buffer, and so a fresh heap page, for each page (a page the log holds
  // newer is still read into the cache). Past the head, reads stay reads: faulting in
  // a large store's scattered pages costs more than the reads they would replace.
  if (map_head)
    sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, static_cast<sqlite3_int64>(MAPPED_HEAD_BYTES),
                   static_cast<sqlite3_int64>(MAPPED_HEAD_BYTES));
}

std::string data_directory() {
  const auto home = util::home_dir();
  if (!home) return {};
  const std::string dir = home->empty() ? std::string(".kelvo") : *home + "/.kelvo";
  // Made 0700 directly, so the folder is never briefly readable by others; an existing
  // one only loses group and other bits (never through a link, never another user's).
  (void)util::make_dirs(dir, 0700);
  (void)util::tighten_private_dir(dir);
  return dir;
}

std::string resolve_database_path() {
  if (auto db = util::env_utf8("KELVO_DB")) return *db;
  const std::string dir = data_directory();
  if (dir.empty()) return "kelvo.db";
  return dir + "/kelvo.db";
}

void harden_file_mode(const std::string& path) {
  // An O_PATH descriptor: closing an ordinary one would drop every POSIX lock this
  // process holds on the file, SQLite's included; this kind takes no part in locking.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    // The descriptor's own file, whatever happens to the name meanwhile.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ::chmod(self.c_str(), st.st_mode & 07700);
  }
  ::close(fd);
}

util::Status backup_database(sqlite3* db, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return util::fail("cannot create " + path + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);  // whatever the umask
  ::close(fd);
  sqlite3* copy = nullptr;
  std::string why;
  if (sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_backup* b = sqlite3_backup_init(copy, "main", db, "main");
    if (!b) why = sqlite3_errmsg(copy);
    else if (const int rc = sqlite3_backup_step(b, -1); rc != SQLITE_DONE) why = sqlite3_errstr(rc);
    if (b && sqlite3_backup_finish(b) != SQLITE_OK && why.empty()) why = sqlite3_errmsg(copy);
  } else {
    why = copy ? sqlite3_errmsg(copy) : "cannot open the copy";
  }
  if (sqlite3_close(copy) != SQLITE_OK && why.empty()) why = "cannot close the copy";
  if (why.empty()) return {};
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  return util::fail("cannot copy the database to " + path + ": " + why);
}

Database open_database_at(const std::string& path) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // A NUL inside the path would silently cut it short; it fails like any other bad path.
  const int rc = path.find('\0') != std::string::npos ? SQLITE_CANTOPEN : sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    throw util::FatalError("failed to open the Kelvo sqlite database: " + why);
  }
  Database db(raw);
  sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
  // The -wal file outlives each connection: creating and deleting it on every one of
  // the short-lived connections costs more than keeping it.
  int persist = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // Nor does the last connection to close write the log back (and sync the file) each
  // time: a close writes it back only once it outgrew LOG_RESTART_BYTES.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // A file may come from elsewhere (a restore, a copy): its schema's functions are not
  // trusted and plain SQL cannot corrupt the file (writable_schema, shadow tables).
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // Modes are tightened only on a file that proved to be a database (reading its header
  // fails on anything else), so a wrong KELVO_DB is reported, not changed.
  if (query_int64(raw, "PRAGMA schema_version")) {
    harden_file_mode(path);
    harden_file_mode(path + "-wal");
    harden_file_mode(path + "-shm");
  }
  return db;
}

namespace {

// The path with the file's device and inode: a file put in its place is another.
std::string file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path;
  return path + "#" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

Database open_own(const std::string& path) {
  Database db = open_database_at(path);
  ensure_schema(db);
  return db;
}

}  // namespace

Database SharedConnection::lend(const std::string& path) {
  std::string file = file_identity(path);
  if (db_ && file_ != file && lent_ == 0) db_.reset();
  if (!db_) {
    Database db = open_own(path);
    file = file_ = file_identity(path);  // the file may be new
    db_.emplace(std::move(db));
  }
  // A handle of the old file is still out: the new one gets a connection of its own.
  if (file_ != file) return open_own(path);
  Database lent(db_->get());
  lent.lender_ = this;
  ++lent_;
  return lent;
}

SharedConnection::~SharedConnection() { db_.reset(); }

Database open_store(StoreRef at) {
  if (at.shared()) return at.shared()->lend(at.path());
  return open_own(at.path());
}

util::Result<Database> try_open_store(StoreRef at) {
  try {
    return open_store(at);
  } catch (const util::FatalError& e) {
    return util::fail(e.what());
  }
}

util::Result<Database> try_open_database(const std::string& path) {
  try {
    return open_database_at(path);
  } catch (const util::FatalError& e) {
    return util::fail(e.what());
  }
}

util::Status try_ensure_schema(sqlite3* db) {
  try {
    ensure_schema(db);
    return {};
  } catch (const util::FatalError& e) {
    return util::fail(e.what());
  }
}

namespace {

void set_cache_size(sqlite3* db, std::int64_t pages) {
  exec(db, ("PRAGMA cache_size = " + std::to_string(pages)).c_str());
}

}  // namespace

SmallPageCache::SmallPageCache(sqlite3* db, int pages) : db_(db), before_(query_int64(db, "PRAGMA cache_size")) {
  if (before_) set_cache_size(db_, pages);
}

SmallPageCache::~SmallPageCache() {
  if (before_) set_cache_size(db_, *before_);
}

util::Status checkpoint_log(sqlite3* db) {
  int frames = 0, written = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, &written);
  if (rc != SQLITE_OK) return util::fail(std::string("cannot write the log back: ") + sqlite3_errmsg(db));
  return {};
}

util::Status checkpoint_log(const std::string& path) {
  try {
    Database db = open_database_at(path);
    return checkpoint_log(db);
  } catch (const util::FatalError& e) {
    return util::fail(e.what());
  }
}

namespace {

constexpr const char* SCHEMA_BATCH = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  val TEXT NOT NULL
);
-- similarity: a percentage, 1.0 to 99.999; question: the concise query (at most 80 characters).
CREATE TABLE IF NOT EXISTS inferences (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp INTEGER NOT NULL,
  similarity REAL NOT NULL,
  question TEXT NOT NULL,
  content TEXT NOT NULL,
  simhash INTEGER NOT NULL DEFAULT 0,
  provider TEXT NOT NULL DEFAULT 'OpenAI',
  model TEXT NOT NULL DEFAULT 'gpt-4o',
  is_truncated INTEGER NOT NULL DEFAULT 0
);
-- SimHashes only, never question texts: drives the "Query locality" ordering.
CREATE TABLE IF NOT EXISTS profile (
  simhash INTEGER PRIMARY KEY,
  last_used INTEGER NOT NULL
);
-- Permanently excluded from L1 cache hits, dropped on inbound swarm receipt, never served.
CREATE TABLE IF NOT EXISTS tombstones (
  content_hash TEXT PRIMARY KEY,
  simhash INTEGER NOT NULL,
  timestamp INTEGER NOT NULL,
  reason TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tombstones_hash ON tombstones (content_hash);
CREATE INDEX IF NOT EXISTS idx_tombstones_simhash ON tombstones (simhash);
)sql";

struct ColumnMigration {
  const char* name;
  const char* alter;
};

// In the order the columns were added over the store's history.
constexpr ColumnMigration COLUMN_MIGRATIONS[] = {
    {"question", "ALTER TABLE inferences ADD COLUMN question TEXT NOT NULL DEFAULT ''"},
    {"simhash", "ALTER TABLE inferences ADD COLUMN simhash INTEGER NOT NULL DEFAULT 0"},
    {"provider", "ALTER TABLE inferences ADD COLUMN provider TEXT NOT NULL DEFAULT 'OpenAI'"},
    {"model", "ALTER TABLE inferences ADD COLUMN model TEXT NOT NULL DEFAULT 'gpt-4o'"},
    {"content_hash", "ALTER TABLE inferences ADD COLUMN content_hash TEXT NOT NULL DEFAULT ''"},
    {"is_swarm", "ALTER TABLE inferences ADD COLUMN is_swarm INTEGER NOT NULL DEFAULT 0"},
    {"locality", "ALTER TABLE inferences ADD COLUMN locality REAL NOT NULL DEFAULT 0"},
    {"is_truncated", "ALTER TABLE inferences ADD COLUMN is_truncated INTEGER NOT NULL DEFAULT 0"},
    {"publish_candidate", "ALTER TABLE inferences ADD COLUMN publish_candidate INTEGER NOT NULL DEFAULT 0"},
    {"published_at", "ALTER TABLE inferences ADD COLUMN published_at INTEGER DEFAULT NULL"},
    {"author_peer_id", "ALTER TABLE inferences ADD COLUMN author_peer_id TEXT NOT NULL DEFAULT ''"},
};

// A row's locality as recomputed from the profile, kept apart from its answer: a
// change then writes a few bytes of this narrow table instead of the whole row. The
// value is the number of fingerprint bits matched (0-64), the locality being that times
// 1.5625; a row without an entry keeps the locality it was stored with.
constexpr const char* LOCALITY_TABLE =
    "CREATE TABLE IF NOT EXISTS localities (id INTEGER PRIMARY KEY, matched_bits INTEGER NOT NULL)";
constexpr const char* LOCALITY_CLEANUP =
    "CREATE TRIGGER IF NOT EXISTS localities_follow_deletes AFTER DELETE ON inferences "
    "BEGIN DELETE FROM localities WHERE id = old.id; END";

constexpr const char* BANNED_PEERS_TABLE =
    "CREATE TABLE IF NOT EXISTS banned_peers (peer_id TEXT PRIMARY KEY, reason TEXT NOT NULL DEFAULT '', "
    "banned_at INTEGER NOT NULL)";

constexpr const char* INFERENCE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_inferences_ts_sim ON inferences (timestamp DESC, similarity DESC)",
    "CREATE INDEX IF NOT EXISTS idx_inferences_simhash ON inferences (simhash)",
    "CREATE INDEX IF NOT EXISTS idx_inferences_locality ON inferences (locality DESC, timestamp DESC)",
    "CREATE INDEX IF NOT EXISTS idx_inferences_content_hash ON inferences (content_hash)",
    // Holds every column the locality recompute reads, so it scans this small index
    // once instead of rows that carry whole answers.
    "CREATE INDEX IF NOT EXISTS idx_inferences_simhash_locality ON inferences (simhash, locality)",
    // The peer lookup walks this backwards, newest own complete answer first, and
    // decides from it alone: in the table the flags and fingerprint sit behind each
    // row's answer text. The flags are listed too, or SQLite does not see the index
    // as covering and reads every row anyway.
    "CREATE INDEX IF NOT EXISTS idx_inferences_own_recent ON inferences "
    "(timestamp, id, simhash, content_hash, is_swarm, is_truncated) WHERE is_swarm = 0 AND is_truncated = 0",
    // The cached lookup's candidates by row id with just what its text test reads: some
    // forty questions to a page instead of one row with its answer.
    "CREATE INDEX IF NOT EXISTS idx_inferences_question_head ON inferences (id, timestamp, similarity, question)",
    // The MEMORY listing's two orders, row id last (SQLite appends it), walked backwards:
    // a page deep in the listing skips its rows in the index instead of sorting the store.
    "CREATE INDEX IF NOT EXISTS idx_inferences_listing_time ON inferences (timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_inferences_listing_locality ON inferences (locality, timestamp)",
};

// The names of the columns of `inferences`; empty when the table cannot be examined
// (then every column counts as missing and its ALTER runs, failing harmlessly).
std::unordered_set<std::string> inference_columns(sqlite3* db) {
  std::unordered_set<std::string> names;
  Statement st(db, "SELECT name FROM pragma_table_info('inferences')");
  if (!st.ok()) return names;
  while (st.step() == SQLITE_ROW) names.insert(st.column_text(0));
  return names;
}

struct Update {
  std::int64_t id;
  std::string text;   // content-hash backfill
  std::int64_t hash;  // SimHash backfill
};

// Writes the changed values in one IMMEDIATE transaction, so a concurrent writer makes
// it wait on the busy timeout; opens no transaction when nothing changes.
void apply_updates(sqlite3* db, const char* sql, const std::vector<Update>& updates, bool text_value) {
  if (updates.empty()) return;
  if (!exec(db, "BEGIN IMMEDIATE")) return;
  Statement st(db, sql);
  if (!st.ok()) {
    exec(db, "ROLLBACK");
    return;
  }
  for (const auto& u : updates) {
    st.reset();
    if (text_value) st.bind(1, std::string_view(u.text));
    else st.bind(1, u.hash);
    st.bind(2, u.id);
    st.run();
  }
  if (!exec(db, "COMMIT")) exec(db, "ROLLBACK");
}

void backfill_content_hashes(sqlite3* db) {
  const auto missing = query_int64(db, "SELECT COUNT(*) FROM inferences WHERE content_hash = '' LIMIT 1");
  if (!missing || *missing == 0) return;
  std::vector<Update> updates;
  {
    Statement st(db, "SELECT id, question, content, provider, model FROM inferences WHERE content_hash = ''");
    if (!st.ok()) return;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      if (st.column_type(0) != SQLITE_INTEGER) continue;
      auto q = st.column_utf8(1), c = st.column_utf8(2), p = st.column_utf8(3), m = st.column_utf8(4);
      if (!q || !c || !p || !m) continue;
      updates.push_back({st.column_int64(0), sanitized_content_hash(*q, *c, *p, *m), 0});
    }
  }
  apply_updates(db, "UPDATE inferences SET content_hash = ?1 WHERE id = ?2 AND content_hash = ''", updates, true);
}

void backfill_simhashes(sqlite3* db) {
  const auto missing = query_int64(db, "SELECT COUNT(*) FROM inferences WHERE simhash = 0 LIMIT 1");
  if (!missing || *missing == 0) return;
  std::vector<Update> updates;
  {
    Statement st(db, "SELECT id, question FROM inferences WHERE simhash = 0");
    if (!st.ok()) return;
    while (st.step() == SQLITE_ROW) {
      if (st.column_type(0) != SQLITE_INTEGER) continue;
      auto q = st.column_utf8(1);
      if (!q) continue;
      const std::uint64_t h = simhash64(*q);
      // A question without letters or digits keeps 0: nothing to write.
      if (h != 0) updates.push_back({st.column_int64(0), {}, static_cast<std::int64_t>(h)});
    }
  }
  apply_updates(db, "UPDATE inferences SET simhash = ?1 WHERE id = ?2 AND simhash = 0", updates, false);
}

}  // namespace

namespace {

// The schema cookie of each file this process has brought up to date: while the same
// file (device and inode: a file put in its place is another) keeps its cookie, no one
// has altered its schema and the checks need not run again.
std::mutex ensured_mutex;
std::map<std::string, std::int64_t>& ensured_files() {
  static std::map<std::string, std::int64_t> files;
  return files;
}

std::string main_file_name(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  struct stat st {};
  if (!name || !*name || ::stat(name, &st) != 0) return "";
  return std::string(name) + "#" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv1a(std::uint64_t h, std::string_view text) {
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return h;
}

// Every statement the checks below can run, so a program whose schema differs in any
// of them never takes another's stamp for its own.
constexpr std::uint64_t schema_definition_hash() {
  std::uint64_t h = fnv1a(FNV_OFFSET, SCHEMA_BATCH);
  for (const auto& col : COLUMN_MIGRATIONS) h = fnv1a(fnv1a(h, col.name), col.alter);
  for (const char* sql : {BANNED_PEERS_TABLE, LOCALITY_TABLE, LOCALITY_CLEANUP}) h = fnv1a(h, sql);
  for (const char* sql : INFERENCE_INDEXES) h = fnv1a(h, sql);
  return h;
}
// With the fingerprint blocks' statements, which are built from their slot layout.
std::uint64_t schema_definition() {
  static const std::uint64_t definition = [] {
    std::uint64_t h = schema_definition_hash();
    for (const std::string& sql : fingerprint_blocks_schema()) h = fnv1a(h, sql);
    return h;
  }();
  return definition;
}

// The file's user_version once this program has brought it up to date: this schema's
// definition mixed with the schema cookie the file had then. Any later CREATE, DROP or
// ALTER (an older program, a restore's index rebuild, a hand edit) moves the cookie and
// voids it, so a new process may skip the checks while the two still agree.
std::int64_t schema_stamp(std::int64_t cookie) {
  std::uint64_t h = schema_definition();
  for (int i = 0; i < 8; ++i) h = (h ^ ((static_cast<std::uint64_t>(cookie) >> (8 * i)) & 0xff)) * 0x100000001b3ULL;
  const auto v = static_cast<std::int64_t>((h ^ (h >> 31)) & 0x7fffffff);
  return v == 0 ? 1 : v;  // 0 is every new file's
}

// What the checks maintain outside the schema, so a stamp cannot vouch for it: the
// journal mode lives in the file's header (another tool or a backup may have set
// DELETE), the meta row is data (a reset deletes every meta row), and the per-connection
// settings; then the rows that may still arrive without a hash or fingerprint (an older
// program, an import).
void ensure_outside_schema(sqlite3* db, bool journal) {
  exec(db, journal ? "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = NORMAL");
  // INSERT OR IGNORE writes nothing when the row exists, but still takes the write
  // lock; test first so an up-to-date open stays read-only.
  if (query_int64(db, "SELECT COUNT(*) FROM meta WHERE key = 'last_blog_export_id'").value_or(0) == 0)
    exec(db, "INSERT OR IGNORE INTO meta (key, val) VALUES ('last_blog_export_id', '0')");
  backfill_content_hashes(db);
  backfill_simhashes(db);
}

}  // namespace

void ensure_schema(sqlite3* db) {
  const std::string file = main_file_name(db);
  const auto cookie = file.empty() ? std::nullopt : query_int64(db, "PRAGMA schema_version");
  bool known = false;
  if (cookie) {
    const std::lock_guard<std::mutex> lock(ensured_mutex);
    const auto it = ensured_files().find(file);
    known = it != ensured_files().end() && it->second == *cookie;
  }
  if (known) {
    // Per connection, not stored in the file.
    exec(db, "PRAGMA synchronous = NORMAL");
    // Rows can still arrive without a hash or fingerprint (an older program, an import).
    backfill_content_hashes(db);
    backfill_simhashes(db);
    return;
  }
  // A file this program left up to date and whose schema no one has touched since: no
  // need to parse and run every statement of the schema in each new process.
  if (cookie && *cookie != 0 && query_int64(db, "PRAGMA user_version") == schema_stamp(*cookie)) {
    ensure_outside_schema(db, true);
    const std::lock_guard<std::mutex> lock(ensured_mutex);
    ensured_files()[file] = *cookie;
    return;
  }
  // Only a file without pages can take this mode without a full rewrite: it lets the
  // quota's compaction give pages back in bounded steps (profile.h).
  if (query_int64(db, "PRAGMA page_count").value_or(1) == 0) exec(db, "PRAGMA auto_vacuum = INCREMENTAL");
  char* err = nullptr;
  if (sqlite3_exec(db, SCHEMA_BATCH, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw util::FatalError("failed to initialize the inferences schema and indexes: " + why);
  }
  // Every step must take before the file is stamped up to date; a failure is left for
  // the next open to try again.
  bool complete = true;
  const auto present = inference_columns(db);
  if (present.empty()) complete = false;
  for (const auto& col : COLUMN_MIGRATIONS) {
    if (present.count(col.name)) continue;
    complete &= exec(db, col.alter);
    if (std::string_view(col.name) == "publish_candidate")
      complete &= exec(db, "UPDATE inferences SET publish_candidate = 1 WHERE is_swarm = 0");
  }
  for (const char* sql : {BANNED_PEERS_TABLE, LOCALITY_TABLE, LOCALITY_CLEANUP}) complete &= exec(db, sql);
  for (const char* sql : INFERENCE_INDEXES) complete &= exec(db, sql);
  ensure_fingerprint_blocks(db);
  complete &= fingerprint_blocks_current(db);
  // The batch set the journal mode and synchronous already.
  ensure_outside_schema(db, false);
  if (file.empty()) return;
  const auto now = query_int64(db, "PRAGMA schema_version");
  if (!now) return;
  {
    const std::lock_guard<std::mutex> lock(ensured_mutex);
    ensured_files()[file] = *now;
  }
  // Writing the stamp needs the write lock: a read-only file or a writer that outlasts
  // the busy timeout leaves it to a later open.
  if (complete && query_int64(db, "PRAGMA user_version") != schema_stamp(*now))
    exec(db, ("PRAGMA user_version = " + std::to_string(schema_stamp(*now))).c_str());
}

}  // namespace kelvo::store
