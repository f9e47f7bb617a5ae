#pragma once
// Thin RAII over SQLite statements: every value that SQL is built from is a bound
// parameter, never text pasted into the statement.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::store {

class Statement {
 public:
  Statement() = default;
  // Prepares sql on db; ok() is false when it does not prepare.
  Statement(sqlite3* db, std::string_view sql);
  Statement(Statement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  // Parameters are numbered from 1, as ?1, ?2 in the SQL.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_null(int index);
  bool bind_failed() const { return bind_failed_; }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Runs to completion; true when it ends with SQLITE_DONE.
  bool run();
  void reset();

  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::int64_t column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double column_double(int col) const { return sqlite3_column_double(stmt_, col); }
  // The column's bytes as text (no type check).
  std::string column_text(int col) const;
  // The value when the column holds TEXT that is valid UTF-8; otherwise nothing.
  std::optional<std::string> column_utf8(int col) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool bind_failed_ = false;
};

// Runs one statement without results; true on success.
bool exec(sqlite3* db, const char* sql);

// A single integer result of a query, or nothing when the query fails or yields no row.
std::optional<std::int64_t> query_int64(sqlite3* db, std::string_view sql);

}  // namespace kelvo::store
