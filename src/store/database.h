#pragma once
// The database file and its schema. No connection is held for long: every store
// operation opens the file, runs ensure_schema, does its work and closes (or, given a
// session, borrows the one connection of the question at hand), so the terminal
// UI, the daemon's threads and other processes share the file through SQLite's locks
// (5 s busy timeout).
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "util/result.h"

namespace kelvo::store {

class Store;
class SharedConnection;

// An open connection, closed when dropped (a connection borrowed from a
// SharedConnection is only handed back: any transaction left open is rolled back, as
// a close would). One thread at a time.
class Database {
 public:
  explicit Database(sqlite3* db) : db_(db) {}
  Database(Database&& o) noexcept : db_(o.db_), lender_(o.lender_) { o.db_ = nullptr; }
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();
  sqlite3* get() const { return db_; }
  operator sqlite3*() const { return db_; }

 private:
  friend class SharedConnection;
  void release();
  sqlite3* db_;
  SharedConnection* lender_ = nullptr;  // set when borrowed
};

// The one connection that the operations of a Store::Session share (opened at the
// first), so the steps of one question pay for a single open and keep their page
// cache. Holds no transaction or lock between statements; outlives the handles it
// lends. One thread at a time.
class SharedConnection {
 public:
  SharedConnection() = default;
  ~SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  // A handle on the connection to the file at path, opened (and its schema brought up
  // to date) when none is open; a file put in the place of the one open (a restore)
  // is opened anew once no handle of the old one is out. Throws as open_store does.
  Database lend(const std::string& path);

 private:
  friend class Database;
  int lent_ = 0;  // borrowed handles not yet handed back
  std::string file_;
  std::optional<Database> db_;
};

// What a store operation takes its connection from: a Store (the operation opens one
// of its own at the store's path) or one of its sessions (the session's connection).
// Made from either where it is passed; it refers to them and must not outlive them.
class StoreRef {
 public:
  StoreRef(const Store& store);  // NOLINT(google-explicit-constructor): a Store is where an operation works
  StoreRef(const std::string& path, SharedConnection* shared) : path_(&path), shared_(shared) {}
  const std::string& path() const { return *path_; }
  SharedConnection* shared() const { return shared_; }

 private:
  const std::string* path_;
  SharedConnection* shared_;
};

inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Past this length of the -wal file, the connection that closes writes the log back
// and empties it: every first connection re-reads and checksums the whole log, so a
// log left to grow made each short-lived connection slower than the one before. A
// cached ask adds about one 4 KiB frame, and its first open checksums about 1.5
// instructions a byte of log: at 128 KiB the log costs an ask at most some 6 % over an
// empty one's (at 1 MiB it was 38 %), for a restart every thirty-odd asks.
inline constexpr std::uint64_t LOG_RESTART_BYTES = 128u << 10;
// How long that close waits for readers and writers of other connections: not at
// all, so a reader holding its snapshot costs no close a wait; the next close tries again.
inline constexpr int LOG_RESTART_WAIT_MS = 0;

// How much of the database file's head connections read through a memory mapping.
inline constexpr std::uint64_t MAPPED_HEAD_BYTES = 1u << 20;

// Process-wide SQLite settings, for start-up to call before any thread uses SQLite (a
// call after that changes nothing). A connection's page cache then takes memory a page
// at a time as it reads, instead of a first block of twenty pages that it writes across
// whole: a short-lived process touches only the pages it uses. With map_head, the first
// MAPPED_HEAD_BYTES of each file are read through a mapping: only for a one-shot
// command, since a read error in a mapping ends the process with a signal instead of an
// error SQLite reports, which a long-lived daemon or terminal UI must not risk.
void configure_sqlite(bool map_head = false);

// KELVO_DB when set (even empty; a "file:" value is an SQLite URI); else
// <home>/.kelvo/kelvo.db with the data directory forced to 0700; else "kelvo.db".
// Only front ends call this: each resolves it once and opens its Store from it
// (store.h); the library itself never looks at the environment for its file.
std::string resolve_database_path();

// The data directory (<home>/.kelvo), created with mode 0700 and forced to 0700 when
// it exists; nothing when no home directory is known.
std::string data_directory();

// Opens or creates the database at path, sets the busy timeout, keeps the -wal file
// between connections (SQLite's persistent WAL) and, once the file proved to be a
// database, clears group and other bits on it and its -wal/-shm files. Throws
// util::FatalError("failed to open the Kelvo sqlite database: …").
Database open_database_at(const std::string& path);

// Brings the schema up to date; a no-op apart from read-only checks on an up-to-date
// file, and once this process has done that for a file, only a look at its schema
// cookie until someone changes its schema. A file it left up to date carries a stamp
// (user_version) of this schema and of the cookie it had then, so a new process that
// finds the two still agreeing skips the schema's statements too. Throws util::FatalError("failed to initialize the inferences schema and indexes: …")
// when the first batch fails; every later failure is ignored and retried at the next open.
void ensure_schema(sqlite3* db);
inline void ensure_schema(Database& db) { ensure_schema(db.get()); }

// open_database_at followed by ensure_schema: what every store operation starts with.
// From a session, the session's connection.
Database open_store(StoreRef at);

// The same without throwing: the error text instead (for callers above the store,
// which must not let an exception cross into them).
util::Result<Database> try_open_store(StoreRef at);
util::Result<Database> try_open_database(const std::string& path);
util::Status try_ensure_schema(sqlite3* db);

// Runs body(sqlite3*) inside BEGIN IMMEDIATE ... COMMIT on the store's connection, so
// its writes land together or not at all; a failure of the body or of the commit rolls
// back and gives its error (SQLite's text where SQLite failed).
template <typename T, typename Body>
util::Result<T> in_transaction(StoreRef at, Body&& body) {
  auto db = try_open_store(at);
  if (!db) return util::fail(db.error());
  if (sqlite3_exec(db->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return util::fail(sqlite3_errmsg(db->get()));
  util::Result<T> out = body(db->get());
  if (!out) {
    sqlite3_exec(db->get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return out;
  }
  if (sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string why = sqlite3_errmsg(db->get());
    sqlite3_exec(db->get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return util::fail(why);
  }
  return out;
}

// Sets the connection's page cache to `pages` for its own span, then back to what it
// was: for reads that visit most pages once (see LOOKUP_CACHE_PAGES).
class SmallPageCache {
 public:
  SmallPageCache(sqlite3* db, int pages);
  ~SmallPageCache();
  SmallPageCache(const SmallPageCache&) = delete;
  SmallPageCache& operator=(const SmallPageCache&) = delete;

 private:
  sqlite3* db_;
  std::optional<std::int64_t> before_;
};

// Writes the whole log back into the database file and truncates it (waiting up to
// the busy timeout for readers), so that the file alone holds the data: for clean
// exits of long-lived processes and after bulk writes.
util::Status checkpoint_log(const std::string& path);
util::Status checkpoint_log(sqlite3* db);

// Copies the open database with SQLite's online backup into the new file `path`
// (created exclusively, mode 0600, never through a link). A failed copy removes it.
util::Status backup_database(sqlite3* db, const std::string& path);

// Clears the group and other permission bits of a regular file of this user, through
// a descriptor opened without following a symbolic link; never sets a bit. Anything
// else is left alone; failures are ignored.
void harden_file_mode(const std::string& path);

}  // namespace kelvo::store
