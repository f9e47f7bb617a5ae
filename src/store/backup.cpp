#include "store/backup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/meta.h"
#include "store/profile.h"
#include "store/sql.h"
#include "store/tombstones.h"
#include "util/file_system.h"
#include "util/text.h"

namespace kelvo::store {

namespace {

// Statements between two looks at the cancel flag while SQLite works on its own
// (the snapshot's check, the sweeps).
constexpr int CANCEL_CHECK_OPS = 10'000;
// Rows copied between two progress reports.
constexpr std::uint64_t ROWS_PER_REPORT = 256;

std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d_%H%M%S", &tm);
  return out;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One connection of our own, closed when dropped.
struct Connection {
  sqlite3* db = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }
  void close() {
    sqlite3_close_v2(db);
    db = nullptr;
  }
  util::Status open(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
      sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
      sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
      return {};
    }
    return util::fail(db ? sqlite3_errmsg(db) : "out of memory");
  }
};

// A file and its side files, removed when dropped unless kept.
constexpr const char* TEMP_SUFFIXES[] = {"", "-wal", "-shm", "-journal"};

// A temporary file of ours, locked (flock, which SQLite's own locks never meet) for as
// long as it is in use: a file of our name that nobody locks was left by a run that died.
struct TempFile {
  std::string path;
  int lock_fd = -1;
  TempFile() = default;
  TempFile(TempFile&& o) noexcept : path(std::move(o.path)), lock_fd(std::exchange(o.lock_fd, -1)) { o.path.clear(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path.empty())
      for (const char* suffix : TEMP_SUFFIXES) ::unlink((path + suffix).c_str());
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

util::Result<TempFile> make_temp(const std::string& dir, const std::string& prefix) {
  std::string pattern = join_path(dir, prefix + "XXXXXX");
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return util::fail(std::string("cannot create a temporary file in ") + dir + ": " + std::strerror(errno));
  ::flock(fd, LOCK_EX | LOCK_NB);  // just made, so no one else holds it
  TempFile t;
  t.path = std::move(pattern);
  t.lock_fd = fd;
  return t;
}

util::Status exec_or_fail(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
  std::string why = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  return util::fail(why);
}

int stop_when_cancelled(void* progress) { return static_cast<CopyProgress*>(progress)->cancel.load() ? 1 : 0; }

// The error of a failed step: the cancel when that was why, else SQLite's text.
std::unexpected<std::string> failed(sqlite3* db, const CopyProgress& p) {
  if (p.cancel.load()) return util::fail(std::string(COPY_CANCELLED));
  return util::fail(sqlite3_errmsg(db));
}

void report(CopyProgress& p, CopyPhase phase, std::uint64_t done, std::uint64_t total) {
  p.phase = phase;
  p.total = total;
  p.done = done;
  if (p.on_step) p.on_step(p);
}

// The online backup from `from` into `to` in steps, publishing pages copied of pages
// total. A cancel finishes the backup unfinished, which rolls the destination back.
util::Status stepped_copy(sqlite3* to, sqlite3* from, CopyProgress& p) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (!b) return util::fail(sqlite3_errmsg(to));
  const int step = p.pages_per_step > 0 ? p.pages_per_step : 1;
  // Shown before the first step, which may wait for the destination's lock.
  report(p, CopyPhase::CopyingPages, 0, static_cast<std::uint64_t>(query_int64(from, "PRAGMA page_count").value_or(0)));
  int rc;
  for (;;) {
    if (p.cancel.load()) {
      sqlite3_backup_finish(b);
      return util::fail(std::string(COPY_CANCELLED));
    }
    rc = sqlite3_backup_step(b, step);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    const auto total = static_cast<std::uint64_t>(sqlite3_backup_pagecount(b));
    report(p, CopyPhase::CopyingPages, total - static_cast<std::uint64_t>(sqlite3_backup_remaining(b)), total);
  }
  if (rc == SQLITE_DONE) {
    const auto total = static_cast<std::uint64_t>(sqlite3_backup_pagecount(b));
    report(p, CopyPhase::CopyingPages, total, total);
  }
  const int finish = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return util::fail(sqlite3_errstr(rc));
  if (finish != SQLITE_OK) return util::fail(sqlite3_errmsg(to));
  return {};
}

// The name must be free, or a regular file of this user: never a link followed.
util::Status check_snapshot_name(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::fail(std::string("cannot examine the snapshot name: ") + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return util::fail("refusing to write through a symbolic link at the snapshot name");
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return util::fail("the snapshot name is taken by something that is not a regular file of this user");
  return {};
}

// Writes a file's data (or a folder's entries) to the disk; the system's reason when
// it cannot, since a snapshot that may not survive a crash is no backup.
util::Status sync_path(util::FileSystem& fs, const std::string& path, bool folder) {
  const int fd = fs.open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC, 0);
  if (fd < 0) return util::fail(std::string("cannot open ") + path + " to sync it: " + std::strerror(errno));
  const int synced = folder ? fs.fsync_dir(fd) : fs.fsync(fd);
  const int why = errno;
  fs.close(fd);
  if (synced != 0) return util::fail(std::string("cannot sync ") + path + ": " + std::strerror(why));
  return {};
}

// The directory that holds the live database, where the restore builds its copy.
std::string live_directory(const std::string& path) {
  if (!path.starts_with("file:") && path.find('/') != std::string::npos) return parent_of(path);
  const std::string data = data_directory();
  return data.empty() ? std::string(".") : data;
}

// ---- reading the snapshot --------------------------------------------------------

// A table of the snapshot that the restore may read: a plain table with pages of its
// own (no view, no virtual table, whose module would run).
util::Result<bool> plain_table(sqlite3* db, std::string_view name) {
  Statement st(db, "SELECT type, rootpage, sql FROM snapshot.sqlite_schema WHERE lower(name) = ?1");
  if (!st.ok()) return util::fail(sqlite3_errmsg(db));
  st.bind(1, name);
  int rc, found = 0;
  bool plain = false;
  while ((rc = st.step()) == SQLITE_ROW) {
    ++found;
    const std::string sql = util::to_lower_full(st.column_text(2));
    plain = st.column_text(0) == "table" && st.column_int64(1) > 0 && !sql.starts_with("create virtual");
  }
  if (rc != SQLITE_DONE) return util::fail(sqlite3_errmsg(db));
  if (found > 1) return false;
  if (found == 1 && !plain) return util::fail("the file's " + std::string(name) + " is not a plain table");
  return found == 1;
}

std::unordered_set<std::string> snapshot_columns(sqlite3* db, std::string_view table) {
  std::unordered_set<std::string> names;
  Statement st(db, "SELECT lower(name) FROM pragma_table_info(?1, 'snapshot')");
  if (!st.ok()) return names;
  st.bind(1, table);
  while (st.step() == SQLITE_ROW) names.insert(st.column_text(0));
  return names;
}

// "name" when the snapshot has the column, else the literal the store's schema
// defaults it to.
std::string column_or(const std::unordered_set<std::string>& have, const char* name, const char* fallback) {
  return have.contains(name) ? std::string("\"") + name + "\"" : std::string(fallback);
}

std::optional<std::string> text_within(const Statement& st, int col, std::size_t max_bytes) {
  auto t = st.column_utf8(col);
  if (!t || t->size() > max_bytes) return std::nullopt;
  return t;
}

std::optional<std::int64_t> integer(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) return std::nullopt;
  return st.column_int64(col);
}

std::optional<double> number_within(const Statement& st, int col, double lo, double hi) {
  const int t = st.column_type(col);
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return std::nullopt;
  const double v = st.column_double(col);
  if (!(v >= lo && v <= hi)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> flag(const Statement& st, int col) {
  auto v = integer(st, col);
  if (!v || (*v != 0 && *v != 1)) return std::nullopt;
  return v;
}

struct RowCopy {
  std::uint64_t copied = 0;
  std::uint64_t refused = 0;
  std::unordered_map<std::int64_t, std::int64_t> new_ids;  // snapshot id to the copy's
};

constexpr const char* ANSWER_INSERT =
    "INSERT INTO main.inferences (timestamp, similarity, question, content, simhash, provider, model, content_hash, "
    "is_swarm, locality, is_truncated, publish_candidate, published_at, author_peer_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

// The answers, in the snapshot's order, each value checked; new row ids throughout,
// so the snapshot's counter never comes along.
util::Result<RowCopy> copy_answers(sqlite3* db, CopyProgress& p) {
  const auto have = snapshot_columns(db, "inferences");
  for (const char* needed : {"timestamp", "similarity", "question", "content"})
    if (!have.contains(needed)) return util::fail("the file's inferences table lacks columns Kelvo needs");
  const std::string id = column_or(have, "id", "NULL");
  const std::string select =
      "SELECT " + id + ", timestamp, similarity, question, content, " + column_or(have, "simhash", "0") + ", " +
      column_or(have, "provider", "'OpenAI'") + ", " + column_or(have, "model", "'gpt-4o'") + ", " +
      column_or(have, "content_hash", "''") + ", " + column_or(have, "is_swarm", "0") + ", " +
      column_or(have, "locality", "0") + ", " + column_or(have, "is_truncated", "0") + ", " +
      column_or(have, "publish_candidate", "0") + ", " + column_or(have, "published_at", "NULL") + ", " +
      column_or(have, "author_peer_id", "''") + " FROM snapshot.inferences" + (have.contains("id") ? " ORDER BY id" : "");
  const auto total = query_int64(db, "SELECT COUNT(*) FROM snapshot.inferences");
  if (!total) return failed(db, p);
  RowCopy out;
  Statement in(db, select);
  Statement ins(db, ANSWER_INSERT);
  if (!in.ok() || !ins.ok()) return failed(db, p);
  report(p, CopyPhase::CopyingRows, 0, static_cast<std::uint64_t>(*total));
  std::uint64_t seen = 0;
  int rc;
  while ((rc = in.step()) == SQLITE_ROW) {
    if (++seen % ROWS_PER_REPORT == 0) {
      if (p.cancel.load()) return util::fail(std::string(COPY_CANCELLED));
      report(p, CopyPhase::CopyingRows, seen, static_cast<std::uint64_t>(*total));
    }
    const auto ts = integer(in, 1);
    const auto sim = number_within(in, 2, 0.0, 100.0);
    const auto question = text_within(in, 3, RESTORE_QUESTION_MAX_BYTES);
    const auto content = text_within(in, 4, RESTORE_CONTENT_MAX_BYTES);
    const auto simhash = integer(in, 5);
    const auto provider = text_within(in, 6, RESTORE_NAME_MAX_BYTES);
    const auto model = text_within(in, 7, RESTORE_NAME_MAX_BYTES);
    const auto hash = text_within(in, 8, RESTORE_NAME_MAX_BYTES);
    const auto swarm = flag(in, 9);
    const auto locality = number_within(in, 10, 0.0, 100.0);
    const auto truncated = flag(in, 11);
    const auto candidate = flag(in, 12);
    const bool published_null = in.column_type(13) == SQLITE_NULL;
    const auto published = integer(in, 13);
    const auto author = text_within(in, 14, RESTORE_NAME_MAX_BYTES);
    if (!ts || !sim || !question || !content || !simhash || !provider || !model || !hash || !swarm || !locality ||
        !truncated || !candidate || (!published_null && !published) || !author) {
      ++out.refused;
      continue;
    }
    // What the schema routine fills in for older rows, filled here before the sweep.
    const std::string filled_hash = hash->empty() ? sanitized_content_hash(*question, *content, *provider, *model) : *hash;
    const std::int64_t filled_simhash = *simhash != 0 ? *simhash : static_cast<std::int64_t>(simhash64(*question));
    ins.reset();
    ins.bind(1, *ts).bind(2, *sim).bind(3, std::string_view(*question)).bind(4, std::string_view(*content));
    ins.bind(5, filled_simhash).bind(6, std::string_view(*provider)).bind(7, std::string_view(*model));
    ins.bind(8, std::string_view(filled_hash)).bind(9, *swarm).bind(10, *locality).bind(11, *truncated).bind(12, *candidate);
    if (published_null) ins.bind_null(13);
    else ins.bind(13, *published);
    ins.bind(14, std::string_view(*author));
    if (ins.bind_failed() || !ins.run()) return failed(db, p);
    ++out.copied;
    if (auto old = integer(in, 0)) out.new_ids.emplace(*old, sqlite3_last_insert_rowid(db));
  }
  if (rc != SQLITE_DONE) return failed(db, p);
  report(p, CopyPhase::CopyingRows, seen, static_cast<std::uint64_t>(*total));
  return out;
}

// The recomputed localities of the rows copied, under their new ids.
util::Status copy_localities(sqlite3* db, const RowCopy& rows, CopyProgress& p) {
  auto plain = plain_table(db, "localities");
  if (!plain) return util::fail(plain.error());
  const auto have = snapshot_columns(db, "localities");
  if (!*plain || !have.contains("id") || !have.contains("matched_bits")) return {};
  Statement in(db, "SELECT id, matched_bits FROM snapshot.localities");
  Statement ins(db, "INSERT OR REPLACE INTO main.localities (id, matched_bits) VALUES (?1, ?2)");
  if (!in.ok() || !ins.ok()) return failed(db, p);
  int rc;
  while ((rc = in.step()) == SQLITE_ROW) {
    const auto id = integer(in, 0), bits = integer(in, 1);
    if (!id || !bits || *bits < 0 || *bits > 64) continue;
    const auto it = rows.new_ids.find(*id);
    if (it == rows.new_ids.end()) continue;
    ins.reset();
    if (!ins.bind(1, it->second).bind(2, *bits).run()) return failed(db, p);
  }
  if (rc != SQLITE_DONE) return failed(db, p);
  return {};
}

// The snapshot's query profile (fingerprints only), its newest PROFILE_LIMIT.
util::Status copy_profile(sqlite3* db, CopyProgress& p) {
  auto plain = plain_table(db, "profile");
  if (!plain) return util::fail(plain.error());
  const auto have = snapshot_columns(db, "profile");
  if (!*plain || !have.contains("simhash") || !have.contains("last_used")) return {};
  Statement in(db, "SELECT simhash, last_used FROM snapshot.profile ORDER BY last_used DESC LIMIT ?1");
  Statement ins(db, "INSERT OR REPLACE INTO main.profile (simhash, last_used) VALUES (?1, ?2)");
  if (!in.ok() || !ins.ok()) return failed(db, p);
  in.bind(1, PROFILE_LIMIT);
  int rc;
  while ((rc = in.step()) == SQLITE_ROW) {
    const auto h = integer(in, 0), used = integer(in, 1);
    if (!h || !used) continue;
    ins.reset();
    if (!ins.bind(1, *h).bind(2, *used).run()) return failed(db, p);
  }
  if (rc != SQLITE_DONE) return failed(db, p);
  return {};
}

// The snapshot's tombstones (newest TOMBSTONE_LIMIT) and bans (newest
// RESTORE_BAN_LIMIT); their reasons are shown in the terminal, so they are sanitised.
util::Status copy_guards(sqlite3* db, CopyProgress& p) {
  auto plain = plain_table(db, "tombstones");
  if (!plain) return util::fail(plain.error());
  auto have = snapshot_columns(db, "tombstones");
  if (*plain && have.contains("content_hash") && have.contains("simhash") && have.contains("timestamp") &&
      have.contains("reason")) {
    Statement in(db, "SELECT content_hash, simhash, timestamp, reason FROM snapshot.tombstones ORDER BY timestamp DESC LIMIT ?1");
    Statement ins(db, "INSERT OR IGNORE INTO main.tombstones (content_hash, simhash, timestamp, reason) VALUES (?1, ?2, ?3, ?4)");
    if (!in.ok() || !ins.ok()) return failed(db, p);
    in.bind(1, TOMBSTONE_LIMIT);
    int rc;
    while ((rc = in.step()) == SQLITE_ROW) {
      const auto hash = text_within(in, 0, RESTORE_NAME_MAX_BYTES);
      const auto h = integer(in, 1), ts = integer(in, 2);
      const auto reason = text_within(in, 3, RESTORE_REASON_MAX_BYTES);
      if (!hash || !is_content_hash_form(*hash) || !h || !ts || !reason) continue;
      ins.reset();
      if (!ins.bind(1, std::string_view(*hash)).bind(2, *h).bind(3, *ts).bind(4, sanitize_terminal_text(*reason)).run())
        return failed(db, p);
    }
    if (rc != SQLITE_DONE) return failed(db, p);
  }
  plain = plain_table(db, "banned_peers");
  if (!plain) return util::fail(plain.error());
  have = snapshot_columns(db, "banned_peers");
  if (*plain && have.contains("peer_id") && have.contains("reason") && have.contains("banned_at")) {
    Statement in(db, "SELECT peer_id, reason, banned_at FROM snapshot.banned_peers ORDER BY banned_at DESC LIMIT ?1");
    Statement ins(db, "INSERT OR IGNORE INTO main.banned_peers (peer_id, reason, banned_at) VALUES (?1, ?2, ?3)");
    if (!in.ok() || !ins.ok()) return failed(db, p);
    in.bind(1, RESTORE_BAN_LIMIT);
    int rc;
    while ((rc = in.step()) == SQLITE_ROW) {
      const auto peer = text_within(in, 0, RESTORE_NAME_MAX_BYTES);
      const auto reason = text_within(in, 1, RESTORE_REASON_MAX_BYTES);
      const auto at = integer(in, 2);
      if (!peer || util::trim_white_space(*peer).empty() || !reason || !at) continue;
      ins.reset();
      if (!ins.bind(1, std::string_view(*peer)).bind(2, sanitize_terminal_text(*reason)).bind(3, *at).run())
        return failed(db, p);
    }
    if (rc != SQLITE_DONE) return failed(db, p);
  }
  return {};
}

// ---- what the live store keeps ---------------------------------------------------

struct LiveGuards {
  std::vector<std::pair<std::string, std::string>> meta;
  struct Tombstone {
    std::string hash;
    std::int64_t simhash;
    std::int64_t timestamp;
    std::string reason;
  };
  std::vector<Tombstone> tombstones;
  struct Ban {
    std::string peer;
    std::string reason;
    std::int64_t banned_at;
  };
  std::vector<Ban> bans;
};

// The live store's settings, tombstones and bans, which a restore keeps.
util::Result<LiveGuards> read_live_guards(sqlite3* live) {
  LiveGuards g;
  auto meta = read_all_meta(live);
  if (!meta) return util::fail(meta.error());
  g.meta = std::move(*meta);
  Statement t(live, "SELECT content_hash, simhash, timestamp, reason FROM tombstones");
  if (!t.ok()) return util::fail(sqlite3_errmsg(live));
  int rc;
  while ((rc = t.step()) == SQLITE_ROW) g.tombstones.push_back({t.column_text(0), t.column_int64(1), t.column_int64(2), t.column_text(3)});
  if (rc != SQLITE_DONE) return util::fail(sqlite3_errmsg(live));
  Statement b(live, "SELECT peer_id, reason, banned_at FROM banned_peers");
  if (!b.ok()) return util::fail(sqlite3_errmsg(live));
  while ((rc = b.step()) == SQLITE_ROW) g.bans.push_back({b.column_text(0), b.column_text(1), b.column_int64(2)});
  if (rc != SQLITE_DONE) return util::fail(sqlite3_errmsg(live));
  return g;
}

// The live settings replace the snapshot's (it has none here: only known tables come
// along), the live tombstones and bans join the snapshot's.
util::Status merge_live_guards(sqlite3* db, const LiveGuards& g, CopyProgress& p) {
  if (auto n = delete_all_meta(db); !n) return util::fail(n.error());
  Statement m(db, "INSERT INTO main.meta (key, val) VALUES (?1, ?2)");
  if (!m.ok()) return failed(db, p);
  for (const auto& [k, v] : g.meta) {
    m.reset();
    if (!m.bind(1, k).bind(2, v).run()) return failed(db, p);
  }
  Statement t(db, "INSERT OR IGNORE INTO main.tombstones (content_hash, simhash, timestamp, reason) VALUES (?1, ?2, ?3, ?4)");
  if (!t.ok()) return failed(db, p);
  for (const auto& x : g.tombstones) {
    t.reset();
    if (!t.bind(1, x.hash).bind(2, x.simhash).bind(3, x.timestamp).bind(4, x.reason).run()) return failed(db, p);
  }
  Statement b(db, "INSERT OR IGNORE INTO main.banned_peers (peer_id, reason, banned_at) VALUES (?1, ?2, ?3)");
  if (!b.ok()) return failed(db, p);
  for (const auto& x : g.bans) {
    b.reset();
    if (!b.bind(1, x.peer).bind(2, x.reason).bind(3, x.banned_at).run()) return failed(db, p);
  }
  return {};
}

// Answers the user deleted or whose publishers the user banned stay gone; the
// tombstone table keeps its bound, newest kept.
util::Status drop_retracted_rows(sqlite3* db, CopyProgress& p) {
  if (!exec(db, "DELETE FROM main.inferences WHERE content_hash IN (SELECT content_hash FROM main.tombstones)")) return failed(db, p);
  if (!exec(db, "DELETE FROM main.inferences WHERE author_peer_id <> '' AND author_peer_id IN "
                "(SELECT peer_id FROM main.banned_peers)"))
    return failed(db, p);
  const std::int64_t count = query_int64(db, "SELECT COUNT(*) FROM main.tombstones").value_or(0);
  if (count > TOMBSTONE_LIMIT) {
    Statement st(db, "DELETE FROM main.tombstones WHERE content_hash IN "
                     "(SELECT content_hash FROM main.tombstones ORDER BY timestamp ASC, rowid ASC LIMIT ?1)");
    if (!st.ok() || !st.bind(1, count - TOMBSTONE_LIMIT).run()) return failed(db, p);
  }
  return {};
}

util::Status check_snapshot_pages(sqlite3* db, CopyProgress& p) {
  Statement qc(db, "PRAGMA snapshot.quick_check");
  if (!qc.ok()) return failed(db, p);
  std::string first;
  int rows = 0, rc;
  while ((rc = qc.step()) == SQLITE_ROW)
    if (rows++ == 0) first = qc.column_text(0);
  if (rc != SQLITE_DONE) return failed(db, p);
  if (rows != 1 || first != "ok") return util::fail("the file failed its integrity check: " + first);
  return {};
}

// The indexes our schema put on the new file's answers table (ensure_schema makes
// them again).
util::Status drop_answer_indexes(sqlite3* db) {
  std::vector<std::string> names;
  {
    Statement st(db, "SELECT name FROM main.sqlite_schema WHERE type = 'index' AND tbl_name = 'inferences' AND sql IS NOT NULL");
    if (!st.ok()) return util::fail(sqlite3_errmsg(db));
    while (st.step() == SQLITE_ROW) names.push_back(st.column_text(0));
  }
  for (const auto& name : names)
    if (auto ok = exec_or_fail(db, ("DROP INDEX main.\"" + name + "\"").c_str()); !ok) return ok;
  return {};
}

}  // namespace

std::string backup_file_name(const std::string& dir) { return join_path(dir, "kelvo_backup_" + local_stamp() + ".db"); }

util::Result<BackupReport> backup_store(StoreRef at, const std::string& dir, CopyProgress& progress) {
  return backup_store_as(at, backup_file_name(dir), progress);
}

util::Result<BackupReport> backup_store_as(StoreRef at, const std::string& path, CopyProgress& progress) {
  return backup_store_as(at, path, progress, util::real_file_system());
}

util::Result<BackupReport> backup_store_as(StoreRef at, const std::string& path, CopyProgress& progress,
                                           util::FileSystem& fs) {
  BackupReport out;
  out.path = path;
  const std::string dir = parent_of(path);
  auto fail = [&](const std::string& why) { return util::fail(why); };
  if (auto ok = check_snapshot_name(out.path); !ok) return fail(ok.error());
  auto temp = make_temp(dir, ".kelvo_backup-");
  if (!temp) return fail(temp.error());
  {
    auto live = try_open_store(at);
    if (!live) return fail(live.error());
    // One read transaction for the whole copy: the snapshot is of one moment, and a
    // writer elsewhere neither waits for it nor makes it start again.
    if (!exec(*live, "BEGIN") || !query_int64(*live, "SELECT COUNT(*) FROM sqlite_schema")) return fail(sqlite3_errmsg(*live));
    Connection target;
    if (auto ok = target.open(temp->path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW); !ok) return fail(ok.error());
    if (auto ok = stepped_copy(target.db, *live, progress); !ok) return fail(ok.error());
    exec(*live, "COMMIT");
    // A snapshot carries no secret: old stores kept provider keys in `meta`, and
    // secure_delete leaves none of their bytes in the free pages. One file, no log, so
    // it can be read where it lies.
    if (auto ok = exec_or_fail(target.db, "PRAGMA secure_delete = ON"); !ok) return fail(ok.error());
    if (auto ok = exec_or_fail(target.db, "DELETE FROM meta WHERE substr(key, 1, 7) = 'apikey:'"); !ok) return fail(ok.error());
    if (auto ok = exec_or_fail(target.db, "PRAGMA journal_mode = DELETE"); !ok) return fail(ok.error());
    if (sqlite3_close(target.db) != SQLITE_OK) return fail(sqlite3_errmsg(target.db));
    target.db = nullptr;
  }
  if (progress.cancel.load()) return fail(std::string(COPY_CANCELLED));
  if (auto ok = sync_path(fs, temp->path, false); !ok) return fail(ok.error());
  if (auto ok = check_snapshot_name(out.path); !ok) return fail(ok.error());
  if (fs.rename(temp->path.c_str(), out.path.c_str()) != 0) return fail(std::string("cannot name the snapshot: ") + std::strerror(errno));
  if (auto ok = sync_path(fs, dir, true); !ok) {
    // The name may not survive a crash: no snapshot is better than one that may vanish.
    fs.unlink(out.path.c_str());
    temp->path.clear();
    return fail(ok.error());
  }
  temp->path.clear();
  struct stat st {};
  if (::stat(out.path.c_str(), &st) == 0) out.bytes = static_cast<std::uint64_t>(st.st_size);
  return out;
}

util::Result<int> open_restore_source(const std::string& path) {
  // Non-blocking, so a FIFO or a device can never hold the caller at open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return util::fail("refusing to read a snapshot through a symbolic link");
    return util::fail(std::string("cannot open the file: ") + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return util::fail(std::string("cannot examine the file: ") + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::fail("the file is not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > RESTORE_SOURCE_MAX_BYTES) {
    ::close(fd);
    return util::fail("the file is larger than a Kelvo snapshot can be (" + std::to_string(RESTORE_SOURCE_MAX_BYTES >> 30) + " GiB)");
  }
  return fd;
}

util::Result<RestoreReport> restore_store(StoreRef at, const std::string& path, CopyProgress& progress,
                                          const RestoreSweep& sweep) {
  report(progress, CopyPhase::Checking, 0, 0);
  auto source = open_restore_source(path);
  if (!source) return util::fail(source.error());
  Fd fd(*source);

  auto live = try_open_store(at);
  if (!live) return util::fail(live.error());
  const auto page_size = query_int64(*live, "PRAGMA page_size");
  if (!page_size) return util::fail(sqlite3_errmsg(*live));
  auto guards = read_live_guards(*live);
  if (!guards) return util::fail(guards.error());
  live = std::unexpected(std::string("closed while the copy is built"));

  auto temp = make_temp(live_directory(at.path()), std::string(RESTORE_TEMP_PREFIX));
  if (!temp) return util::fail(temp.error());
  Connection copy;
  if (auto ok = copy.open(temp->path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI); !ok) return util::fail(ok.error());
  sqlite3_progress_handler(copy.db, CANCEL_CHECK_OPS, stop_when_cancelled, &progress);
  // Our own page size and schema, before anything of the snapshot is read.
  if (auto ok = exec_or_fail(copy.db, ("PRAGMA page_size = " + std::to_string(*page_size)).c_str()); !ok) return util::fail(ok.error());
  if (auto ok = try_ensure_schema(copy.db); !ok) return util::fail(ok.error());
  // The copy is private and thrown away on any failure: no log, no sync while it is
  // built (the swap into the live store is what must be durable).
  if (auto ok = exec_or_fail(copy.db, "PRAGMA journal_mode = MEMORY"); !ok) return util::fail(ok.error());
  if (auto ok = exec_or_fail(copy.db, "PRAGMA synchronous = OFF"); !ok) return util::fail(ok.error());

  // The snapshot through our own descriptor (the file checked above, whatever its name
  // points to now), read-only and immutable: no lock taken, no log opened beside it.
  const std::string uri = "file:/proc/self/fd/" + std::to_string(fd.fd) + "?mode=ro&immutable=1";
  {
    Statement attach(copy.db, "ATTACH DATABASE ?1 AS snapshot");
    if (!attach.ok() || !attach.bind(1, std::string_view(uri)).run()) return failed(copy.db, progress);
  }
  if (auto ok = check_snapshot_pages(copy.db, progress); !ok) return util::fail(ok.error());
  auto answers = plain_table(copy.db, "inferences");
  if (!answers) return util::fail(answers.error());
  if (!*answers) return util::fail("the file holds no Kelvo answers table (inferences)");

  // The answers go in without their secondary indexes, which are built once afterwards
  // (a sort each) instead of growing row by row in random key order.
  if (auto ok = drop_answer_indexes(copy.db); !ok) return util::fail(ok.error());
  if (auto ok = exec_or_fail(copy.db, "BEGIN IMMEDIATE"); !ok) return util::fail(ok.error());
  auto rows = copy_answers(copy.db, progress);
  if (!rows) return util::fail(rows.error());
  if (auto ok = copy_localities(copy.db, *rows, progress); !ok) return util::fail(ok.error());
  if (auto ok = copy_profile(copy.db, progress); !ok) return util::fail(ok.error());
  if (auto ok = copy_guards(copy.db, progress); !ok) return util::fail(ok.error());
  if (auto ok = merge_live_guards(copy.db, *guards, progress); !ok) return util::fail(ok.error());
  const auto copied = query_int64(copy.db, "SELECT COUNT(*) FROM main.inferences").value_or(0);
  if (auto ok = drop_retracted_rows(copy.db, progress); !ok) return util::fail(ok.error());
  const auto unretracted = query_int64(copy.db, "SELECT COUNT(*) FROM main.inferences").value_or(0);
  if (auto ok = exec_or_fail(copy.db, "COMMIT"); !ok) return failed(copy.db, progress);
  if (auto ok = exec_or_fail(copy.db, "DETACH DATABASE snapshot"); !ok) return util::fail(ok.error());
  if (auto ok = try_ensure_schema(copy.db); !ok) return util::fail(ok.error());
  if (progress.cancel.load()) return util::fail(std::string(COPY_CANCELLED));
  ::close(fd.fd);
  fd.fd = -1;

  report(progress, CopyPhase::Sweeping, 0, 0);
  verify_record_integrity(copy.db);
  const auto verified = query_int64(copy.db, "SELECT COUNT(*) FROM inferences").value_or(0);
  if (sweep) sweep(copy.db);
  const auto screened = query_int64(copy.db, "SELECT COUNT(*) FROM inferences").value_or(0);
  if (progress.cancel.load()) return util::fail(std::string(COPY_CANCELLED));
  // The rows the checks removed leave free pages, which the swap would copy into the
  // live file: a store of a hundred answers kept the size of the snapshot's thousands.
  if (query_int64(copy.db, "PRAGMA freelist_count").value_or(0) > 0) {
    if (auto ok = exec_or_fail(copy.db, "VACUUM"); !ok) return failed(copy.db, progress);
  }
  if (progress.cancel.load()) return util::fail(std::string(COPY_CANCELLED));
  sqlite3_progress_handler(copy.db, 0, nullptr, nullptr);

  // The swap: one write transaction on the live store, held from the first step to the
  // last; a cancel or a failure rolls it back.
  auto target = try_open_database(at.path());
  if (!target) return util::fail(target.error());
  if (auto ok = stepped_copy(*target, copy.db, progress); !ok) return util::fail(ok.error());
  copy.close();
  (void)try_ensure_schema(*target);
  // The whole store went through the log: write it back and empty it now.
  exec(*target, "PRAGMA wal_checkpoint(TRUNCATE)");
  RestoreReport out;
  out.refused = rows->refused;
  const auto gone = [](std::int64_t before, std::int64_t after) {
    return before > after ? static_cast<std::uint64_t>(before - after) : 0;
  };
  out.retracted = gone(copied, unretracted);
  out.failed_hash = gone(unretracted, verified);
  out.screened = gone(verified, screened);
  if (const auto count = count_all_inferences(*target); count && *count > 0) out.restored = static_cast<std::uint64_t>(*count);
  return out;
}

std::size_t remove_dead_restore_copies(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> bases;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Our pattern exactly: the prefix and mkostemp's six characters, nothing more.
    if (name.starts_with(RESTORE_TEMP_PREFIX) && name.size() == RESTORE_TEMP_PREFIX.size() + 6)
      bases.emplace_back(name);
  }
  ::closedir(d);
  std::size_t removed = 0;
  for (const std::string& base : bases) {
    const std::string path = join_path(dir, base);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A regular file of this user that no live restore holds.
    const bool dead = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                      ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (dead) {
      for (const char* suffix : TEMP_SUFFIXES) {
        const std::string side = path + suffix;
        struct stat sst {};
        if (::lstat(side.c_str(), &sst) == 0 && S_ISREG(sst.st_mode) && sst.st_uid == ::geteuid() &&
            ::unlink(side.c_str()) == 0)
          ++removed;
      }
    }
    ::close(fd);
  }
  return removed;
}

std::size_t remove_dead_restore_copies(StoreRef at) { return remove_dead_restore_copies(live_directory(at.path())); }

}  // namespace kelvo::store
