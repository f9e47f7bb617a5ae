#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "pipeline/screening_sweep.h"
#include "store/database.h"
#include "store/meta.h"
#include "store/sql.h"
#include "store/tombstones.h"
#include "tui/app.h"
#include "tui/file_browser.h"
#include "tui/memory.h"
#include "tui/settings.h"
#include "util/text.h"

namespace kelvo::tui {

namespace {

constexpr std::string_view PARENT_LABEL = ".. (parent directory)";

std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string parent_of(const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const auto slash = d.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : d.substr(0, slash);
}

std::string last_component(const std::string& dir) {
  std::string d = dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  const auto slash = d.rfind('/');
  std::string name = slash == std::string::npos ? d : d.substr(slash + 1);
  if (name.empty() || !util::is_valid_utf8(name)) return "/";
  return name;
}

bool ends_with_database_name(std::string_view name) { return name.ends_with(".db") || name.ends_with(".sqlite"); }

// Lower-cased names compared byte by byte, the shorter first on a common prefix.
bool lower_name_less(const std::string& a, const std::string& b) { return util::to_lower_full(a) < util::to_lower_full(b); }

// One connection of our own on a file path, closed when dropped.
struct Connection {
  sqlite3* db = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close_v2(db); }
  util::Status open(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, store::BUSY_TIMEOUT_MS);
      return {};
    }
    return util::fail(db ? sqlite3_errmsg(db) : "out of memory");
  }
};

util::Status exec_or_fail(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
  std::string why = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  return util::fail(why);
}

// The online backup from `from` into `to`: pages per step (-1 for all at once) with
// the pause between steps; busy and locked steps are retried.
util::Status online_copy(sqlite3* to, sqlite3* from, int pages, std::chrono::milliseconds pause) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (!b) return util::fail(sqlite3_errmsg(to));
  int rc;
  do {
    rc = sqlite3_backup_step(b, pages);
    if ((rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && pause.count() > 0) std::this_thread::sleep_for(pause);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return util::fail(sqlite3_errmsg(to));
  return {};
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d_%H%M%S", &tm);
  return out;
}

// The snapshot's name must be a regular file of this user, never reached through a
// symbolic link: a name planted by someone else must not receive the store.
util::Status claim_snapshot_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return util::fail("refusing to write through a symbolic link at the snapshot name");
    return util::fail(std::string("cannot create the snapshot file: ") + std::strerror(errno));
  }
  struct stat st {};
  util::Status ok;
  if (::fstat(fd, &st) != 0) ok = util::fail(std::string("cannot examine the snapshot file: ") + std::strerror(errno));
  else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    ok = util::fail("the snapshot name is taken by something that is not a regular file of this user");
  else if ((st.st_mode & 0777) != 0600)
    ::fchmod(fd, 0600);
  ::close(fd);
  return ok;
}

// The directory that holds the live database, where the checked copy is made.
std::string live_directory() {
  const std::string path = store::database_path();
  if (!path.starts_with("file:")) {
    const std::string dir = parent_of(path.find('/') == std::string::npos ? "./" + path : path);
    if (!dir.empty()) return dir;
  }
  const std::string data = store::data_directory();
  return data.empty() ? std::string(".") : data;
}

// A private file beside the live database, removed with its side files when dropped.
struct TempDatabase {
  std::string path;
  ~TempDatabase() {
    if (path.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
  }
};

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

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

// What the live store keeps over a restore: its settings, tombstones and bans.
util::Result<LiveGuards> read_live_guards() {
  LiveGuards g;
  auto live = store::open_store();
  auto meta = store::read_all_meta(live);
  if (!meta) return util::fail(meta.error());
  g.meta = std::move(*meta);
  store::Statement t(live, "SELECT content_hash, simhash, timestamp, reason FROM tombstones");
  if (!t.ok()) return util::fail(sqlite3_errmsg(live));
  int rc;
  while ((rc = t.step()) == SQLITE_ROW) g.tombstones.push_back({t.column_text(0), t.column_int64(1), t.column_int64(2), t.column_text(3)});
  if (rc != SQLITE_DONE) return util::fail(sqlite3_errmsg(live));
  store::Statement b(live, "SELECT peer_id, reason, banned_at FROM banned_peers");
  if (!b.ok()) return util::fail(sqlite3_errmsg(live));
  while ((rc = b.step()) == SQLITE_ROW) g.bans.push_back({b.column_text(0), b.column_text(1), b.column_int64(2)});
  if (rc != SQLITE_DONE) return util::fail(sqlite3_errmsg(live));
  return g;
}

// In one transaction on the copy: the live settings replace the snapshot's, the live
// tombstones and bans join the snapshot's.
util::Status merge_live_guards(sqlite3* db, const LiveGuards& g) {
  if (auto ok = exec_or_fail(db, "BEGIN IMMEDIATE"); !ok) return ok;
  auto fail = [&]() -> util::Status {
    std::string why = sqlite3_errmsg(db);
    store::exec(db, "ROLLBACK");
    return util::fail(why);
  };
  if (auto n = store::delete_all_meta(db); !n) {
    store::exec(db, "ROLLBACK");
    return util::fail(n.error());
  }
  store::Statement m(db, "INSERT INTO meta (key, val) VALUES (?1, ?2)");
  if (!m.ok()) return fail();
  for (const auto& [k, v] : g.meta) {
    m.reset();
    if (!m.bind(1, k).bind(2, v).run()) return fail();
  }
  store::Statement t(db, "INSERT OR IGNORE INTO tombstones (content_hash, simhash, timestamp, reason) VALUES (?1, ?2, ?3, ?4)");
  if (!t.ok()) return fail();
  for (const auto& x : g.tombstones) {
    t.reset();
    if (!t.bind(1, x.hash).bind(2, x.simhash).bind(3, x.timestamp).bind(4, x.reason).run()) return fail();
  }
  store::Statement b(db, "INSERT OR IGNORE INTO banned_peers (peer_id, reason, banned_at) VALUES (?1, ?2, ?3)");
  if (!b.ok()) return fail();
  for (const auto& x : g.bans) {
    b.reset();
    if (!b.bind(1, x.peer).bind(2, x.reason).bind(3, x.banned_at).run()) return fail();
  }
  if (auto ok = exec_or_fail(db, "COMMIT"); !ok) {
    store::exec(db, "ROLLBACK");
    return ok;
  }
  return {};
}

// Answers the user deleted or whose publishers the user banned stay gone; the
// tombstone table keeps its bound, newest kept.
util::Status drop_retracted_rows(sqlite3* db) {
  if (auto ok = exec_or_fail(db, "DELETE FROM inferences WHERE content_hash IN (SELECT content_hash FROM tombstones)"); !ok)
    return ok;
  if (auto ok = exec_or_fail(db, "DELETE FROM inferences WHERE author_peer_id <> '' AND author_peer_id IN "
                                 "(SELECT peer_id FROM banned_peers)");
      !ok)
    return ok;
  const std::int64_t count = store::query_int64(db, "SELECT COUNT(*) FROM tombstones").value_or(0);
  if (count > store::TOMBSTONE_LIMIT) {
    store::Statement st(db, "DELETE FROM tombstones WHERE content_hash IN "
                            "(SELECT content_hash FROM tombstones ORDER BY timestamp ASC, rowid ASC LIMIT ?1)");
    if (!st.ok() || !st.bind(1, count - store::TOMBSTONE_LIMIT).run()) return util::fail(sqlite3_errmsg(db));
  }
  return {};
}

// The snapshot read as outside input: read-only, no functions from its schema, intact
// pages, and the answers table that makes it a Kelvo store.
util::Status check_snapshot(sqlite3* src) {
  if (auto ok = exec_or_fail(src, "PRAGMA trusted_schema = OFF"); !ok) return ok;
  store::Statement qc(src, "PRAGMA quick_check");
  if (!qc.ok()) return util::fail(sqlite3_errmsg(src));
  std::string first;
  int rows = 0, rc;
  while ((rc = qc.step()) == SQLITE_ROW)
    if (rows++ == 0) first = qc.column_text(0);
  if (rc != SQLITE_DONE) return util::fail(sqlite3_errmsg(src));
  if (rows != 1 || first != "ok") return util::fail("the file failed its integrity check: " + first);
  const auto tables = store::query_int64(src, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'inferences'");
  if (!tables) return util::fail(sqlite3_errmsg(src));
  if (*tables == 0) return util::fail("the file holds no Kelvo answers table (inferences)");
  return {};
}

// Columns the store reads from every answer; the schema routine adds the later ones to
// an older file, but a table without these cannot serve as the live store.
constexpr const char* ANSWER_COLUMNS_CHECK =
    "SELECT COUNT(*) FROM pragma_table_info('inferences') WHERE name IN ('id', 'timestamp', 'similarity', 'question', "
    "'content', 'simhash', 'provider', 'model', 'content_hash', 'is_swarm', 'locality', 'is_truncated', "
    "'publish_candidate', 'published_at', 'author_peer_id')";
constexpr std::int64_t ANSWER_COLUMN_COUNT = 15;

util::Status check_answer_columns(sqlite3* db) {
  const auto n = store::query_int64(db, ANSWER_COLUMNS_CHECK);
  if (!n) return util::fail(sqlite3_errmsg(db));
  if (*n != ANSWER_COLUMN_COUNT) return util::fail("the file's inferences table lacks columns Kelvo needs");
  return {};
}

util::Status drop_triggers_and_views(sqlite3* db) {
  std::vector<std::pair<std::string, std::string>> items;
  {
    store::Statement st(db, "SELECT type, name FROM sqlite_schema WHERE type IN ('trigger', 'view')");
    if (!st.ok()) return util::fail(sqlite3_errmsg(db));
    while (st.step() == SQLITE_ROW) items.emplace_back(st.column_text(0), st.column_text(1));
  }
  for (const auto& [type, name] : items) {
    const std::string sql = std::string(type == "trigger" ? "DROP TRIGGER IF EXISTS " : "DROP VIEW IF EXISTS ") + quote_identifier(name);
    if (auto ok = exec_or_fail(db, sql.c_str()); !ok) return ok;
  }
  return {};
}

Viewer report(std::string text) {
  Viewer v;
  v.content = std::move(text);
  return v;
}

std::string one_decimal(double v) {
  char out[64];
  std::snprintf(out, sizeof out, "%.1f", v);
  return out;
}

}  // namespace

FileBrowser FileBrowser::create(std::string title, BrowserMode mode) {
  FileBrowser b;
  b.title = std::move(title);
  b.mode = mode;
  char buf[PATH_MAX];
  b.current_dir = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
  b.list_entries();
  return b;
}

void FileBrowser::navigate(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  current_dir = real ? std::string(real) : path;
  std::free(real);
  list_entries();
}

void FileBrowser::list_entries() {
  entries.clear();
  selected = 0;
  scroll = 0;
  if (const std::string parent = parent_of(current_dir); !parent.empty() && parent != current_dir)
    entries.push_back({std::string(PARENT_LABEL), parent, 0, true, false});
  if (mode == BrowserMode::Backup)
    entries.push_back({"\xf0\x9f\x92\xbe [ BACKUP TO THIS DIRECTORY: " + last_component(current_dir) + " ]", current_dir, 0, false, true});
  DIR* dir = ::opendir(current_dir.c_str());
  if (!dir) return;
  std::vector<std::pair<std::string, BrowserEntry>> dirs, files;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    BrowserEntry entry{util::lossy_utf8(name), join_path(current_dir, name), 0, false, false};
    if (S_ISDIR(st.st_mode)) {
      entry.is_dir = true;
      dirs.emplace_back(name, std::move(entry));
    } else if (S_ISREG(st.st_mode)) {
      entry.size = static_cast<std::uint64_t>(st.st_size);
      files.emplace_back(name, std::move(entry));
    }
  }
  ::closedir(dir);
  std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return lower_name_less(a.first, b.first); });
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return backup_entry_order(a.first, b.first); });
  for (auto& d : dirs) entries.push_back(std::move(d.second));
  for (auto& f : files) entries.push_back(std::move(f.second));
}

bool backup_entry_order(std::string_view a, std::string_view b) {
  const bool da = ends_with_database_name(a), db = ends_with_database_name(b);
  if (da != db) return da;
  return util::to_lower_full(a) < util::to_lower_full(b);
}

BackupOutcome backup_database(const std::string& dir) {
  BackupOutcome out;
  out.path = join_path(dir, "kelvo_backup_" + local_stamp() + ".db");
  if (auto ok = claim_snapshot_file(out.path); !ok) {
    out.status = ok;
    return out;
  }
  auto done = [&]() -> util::Status {
    auto live = store::open_store();
    Connection target;
    // No URI names and no symbolic link, whatever the directory's name looks like.
    if (auto ok = target.open(out.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW); !ok) return ok;
    if (auto ok = online_copy(target.db, live.get(), BACKUP_PAGES_PER_STEP, std::chrono::milliseconds(BACKUP_STEP_PAUSE_MS)); !ok)
      return ok;
    // A snapshot carries no secret: old stores kept provider keys in `meta`, and
    // secure_delete leaves none of their bytes in the file's free pages. One file,
    // no write-ahead log, so it can be read where it lies.
    if (auto ok = exec_or_fail(target.db, "PRAGMA secure_delete = ON"); !ok) return ok;
    if (auto ok = exec_or_fail(target.db, "DELETE FROM meta WHERE substr(key, 1, 7) = 'apikey:'"); !ok) {
      sqlite3_close_v2(target.db);
      target.db = nullptr;
      ::unlink(out.path.c_str());
      return ok;
    }
    (void)exec_or_fail(target.db, "PRAGMA journal_mode = DELETE");
    return {};
  };
  try {
    out.status = done();
  } catch (const util::FatalError& e) {
    out.status = util::fail(e.what());
  }
  store::harden_file_mode(out.path);
  return out;
}

util::Result<std::uint64_t> restore_database(const std::string& path) {
  try {
    Connection src;
    if (auto ok = src.open(path, SQLITE_OPEN_READONLY); !ok) return util::fail(ok.error());
    if (auto ok = check_snapshot(src.db); !ok) return util::fail(ok.error());

    TempDatabase temp;
    std::string pattern = live_directory() + "/.kelvo-restore-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return util::fail(std::string("cannot create a temporary copy: ") + std::strerror(errno));
    ::close(fd);
    temp.path = pattern;

    Connection copy;
    if (auto ok = copy.open(temp.path, SQLITE_OPEN_READWRITE); !ok) return util::fail(ok.error());
    if (auto ok = exec_or_fail(copy.db, "PRAGMA trusted_schema = OFF"); !ok) return util::fail(ok.error());
    // Nobody else uses the copy, so it is made in one step.
    if (auto ok = online_copy(copy.db, src.db, -1, std::chrono::milliseconds(0)); !ok) return util::fail(ok.error());
    sqlite3_close_v2(src.db);
    src.db = nullptr;

    if (auto ok = drop_triggers_and_views(copy.db); !ok) return util::fail(ok.error());
    store::ensure_schema(copy.db);
    if (auto ok = check_answer_columns(copy.db); !ok) return util::fail(ok.error());
    auto guards = read_live_guards();
    if (!guards) return util::fail(guards.error());
    if (auto ok = merge_live_guards(copy.db, *guards); !ok) return util::fail(ok.error());
    store::verify_record_integrity(copy.db);
    if (auto ok = drop_retracted_rows(copy.db); !ok) return util::fail(ok.error());
    pipeline::purge_unsafe_records(copy.db);

    auto live = store::open_database();
    if (auto ok = online_copy(live.get(), copy.db, BACKUP_PAGES_PER_STEP, std::chrono::milliseconds(BACKUP_STEP_PAUSE_MS)); !ok)
      return util::fail(ok.error());
    store::ensure_schema(live);
    const auto count = store::count_all_inferences(live);
    return count ? static_cast<std::uint64_t>(*count) : 0;
  } catch (const util::FatalError& e) {
    return util::fail(e.what());
  }
}

void browser_go_up(App& app) {
  if (!app.browser) return;
  const std::string parent = parent_of(app.browser->current_dir);
  if (!parent.empty() && parent != app.browser->current_dir) app.browser->navigate(parent);
}

void run_backup_or_restore(App& app) {
  if (!app.browser || app.browser->selected >= app.browser->entries.size()) return;
  FileBrowser& b = *app.browser;
  const BrowserEntry e = b.entries[b.selected];
  if (b.mode == BrowserMode::Backup) {
    if (e.is_backup_target) {
      const BackupOutcome out = backup_database(b.current_dir);
      app.browser.reset();
      if (out.status) {
        struct stat st {};
        const double kb = ::stat(out.path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1024.0 : 0.0;
        app.viewer = report("# Database Backup Successful\n\n\xe2\x9c\x85 Stored full SQLite database snapshot to:\n`" + out.path +
                            "`\n\n- **Size:** " + one_decimal(kb) + " KB\n- **Total Records:** " + std::to_string(app.memory_total) +
                            "\n\nAll inferences, SimHashes, models, and metadata have been securely exported.");
      } else {
        app.viewer = report("# Database Backup Failed\n\n\xe2\x9d\x8c Error creating database backup at `" + out.path + "`:\n`" +
                            out.status.error() + "`\n\nPlease check write permissions.");
      }
    } else if (e.is_dir) {
      b.navigate(e.path);
    }
    return;
  }
  if (e.is_dir) {
    b.navigate(e.path);
    return;
  }
  const auto restored = restore_database(e.path);
  app.browser.reset();
  if (restored) {
    reload_memory_list(app);
    app.viewer = report("# Database Restore Successful\n\n\xe2\x9c\x85 Successfully restored **" + std::to_string(*restored) +
                        " records** from backup:\n`" + e.path +
                        "`\n\nYour live SQLite database has been replaced with this snapshot. You can now browse all restored "
                        "inferences in **MEMORY**.");
  } else {
    app.viewer = report("# Database Restore Failed\n\n\xe2\x9d\x8c Failed to restore database from `" + e.path + "`:\n`" +
                        restored.error() + "`\n\nPlease ensure this file is a valid Kelvo SQLite database.");
  }
}

}  // namespace kelvo::tui
