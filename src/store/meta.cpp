/*
 * Reads and writes the `meta` table's key/value rows. meta_get and meta_set open their own
 * connection from a StoreRef for each call. delete_all_meta, read_all_meta (one row at a time
 * through read_meta_row) and count_all_inferences use a caller's connection, so they run inside
 * whatever transaction that caller has open.
 */
#include "store/meta.h"

#include "store/database.h"

namespace kelvo::store {

// Every failure gives nullopt (open, prepare, bind, or no row), so a caller cannot tell a missing
// key from a store that failed to open.
std::optional<std::string> meta_get(StoreRef at, std::string_view key) {
  auto db = try_open_store(at);
  if (!db) return std::nullopt;
  Statement st(*db, "SELECT val FROM meta WHERE key = ?1");
  if (!st.ok()) return std::nullopt;
  st.bind(1, key);
  // Stepping with a failed bind would query with an unset parameter, so a failed bind returns
  // nothing.
  if (st.bind_failed() || st.step() != SQLITE_ROW) return std::nullopt;
  return st.column_text(0);
}

util::Status meta_set(StoreRef at, std::string_view key, std::string_view value) {
  // The refusal comes before the open, so a refused key never touches the store.
  if (key.starts_with(META_API_KEY_PREFIX)) return util::fail("provider keys are not kept in the database");
  auto db = try_open_store(at);
  if (!db) return util::fail(db.error());
  Statement st(*db, "INSERT OR REPLACE INTO meta (key, val) VALUES (?1, ?2)");
  if (!st.ok()) return util::fail(sqlite3_errmsg(*db));
  st.bind(1, key).bind(2, value);
  if (st.bind_failed() || !st.run()) return util::fail(sqlite3_errmsg(*db));
  return {};
}

util::Result<std::int64_t> delete_all_meta(sqlite3* db) {
  if (sqlite3_exec(db, "DELETE FROM meta", nullptr, nullptr, nullptr) != SQLITE_OK) return util::fail(sqlite3_errmsg(db));
  // sqlite3_changes64 reports the rows changed by the DELETE just run on this connection.
  return sqlite3_changes64(db);
}

util::Result<std::pair<std::string, std::string>> read_meta_row(const Statement& row) {
  auto key = row.column_utf8(0);
  if (!key) return util::fail("a meta row's key is not text");
  auto val = row.column_utf8(1);
  // The key is named so that the caller can tell which row holds the bad value.
  if (!val) return util::fail("the meta row " + *key + " holds a value that is not text");
  return std::pair{std::move(*key), std::move(*val)};
}

util::Result<std::vector<std::pair<std::string, std::string>>> read_all_meta(sqlite3* db) {
  Statement st(db, "SELECT key, val FROM meta");
  if (!st.ok()) return util::fail(sqlite3_errmsg(db));
  std::vector<std::pair<std::string, std::string>> rows;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto row = read_meta_row(st);
    if (!row) return util::fail(row.error());
    rows.push_back(std::move(*row));
  }
  if (rc != SQLITE_DONE) return util::fail(sqlite3_errmsg(db));
  return rows;
}

util::Result<std::int64_t> count_all_inferences(sqlite3* db) {
  Statement st(db, "SELECT COUNT(*) FROM inferences");
  if (!st.ok() || st.step() != SQLITE_ROW) return util::fail(sqlite3_errmsg(db));
  return st.column_int64(0);
}

}  // namespace kelvo::store
