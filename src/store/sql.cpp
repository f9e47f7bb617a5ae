/*
 * Wraps SQLite prepared statements. A Statement owns one sqlite3_stmt and finalizes it. It gathers
 * bind failures in a flag that step() checks before running, and it reads columns. exec and
 * query_int64 are one-shot helpers on a connection.
 */
#include "store/sql.h"

#include "util/text.h"

namespace kelvo::store {

Statement::Statement(sqlite3* db, std::string_view sql) {
  // A failed prepare leaves stmt_ null, so ok() is false and every later bind and step fails.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    bind_failed_ = o.bind_failed_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
  // The flag is sticky: one failed bind, or a bind with no statement, blocks step() until reset().
  bind_failed_ |= !stmt_ || sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK;
  return *this;
}

Statement& Statement::bind(int index, double value) {
  bind_failed_ |= !stmt_ || sqlite3_bind_double(stmt_, index, value) != SQLITE_OK;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  bind_failed_ |= !stmt_ || sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                              SQLITE_TRANSIENT) != SQLITE_OK;
  return *this;
}

Statement& Statement::bind_null(int index) {
  bind_failed_ |= !stmt_ || sqlite3_bind_null(stmt_, index) != SQLITE_OK;
  return *this;
}

int Statement::step() {
  if (!stmt_ || bind_failed_) return SQLITE_MISUSE;
  return sqlite3_step(stmt_);
}

bool Statement::run() {
  int rc;
  // Rows are discarded. An error code, or SQLITE_MISUSE after a failed bind, ends the loop with
  // false.
  while ((rc = step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  // Every parameter goes back to NULL, so a reused statement never runs with the previous values.
  sqlite3_clear_bindings(stmt_);
  bind_failed_ = false;
}

std::string Statement::column_text(int col) const {
  // The text is fetched before its byte count so that the count matches it. A NULL column gives an
  // empty string, and embedded zero bytes are kept.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::column_utf8(int col) const {
  // Integers, blobs and NULL give nothing instead of converted text.
  if (column_type(col) != SQLITE_TEXT) return std::nullopt;
  std::string s = column_text(col);
  if (!util::is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::optional<std::int64_t> query_int64(sqlite3* db, std::string_view sql) {
  Statement st(db, sql);
  if (!st.ok() || st.step() != SQLITE_ROW) return std::nullopt;
  return st.column_int64(0);
}

}  // namespace kelvo::store
