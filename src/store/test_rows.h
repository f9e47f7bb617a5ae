#pragma once
// Test helpers shared by the store's tests: raw rows written with plain SQL, so a
// test controls every column (types included) without going through the insert gates.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/records.h"
#include "store/sql.h"
#include "store/store.h"

namespace kelvo::store::test {

struct Row {
  std::string question = "How do I enable WAL mode in SQLite?";
  std::string content = "Run PRAGMA journal_mode = WAL once per database file.";
  std::string provider = "OpenAI";
  std::string model = "gpt-4o";
  std::int64_t timestamp = 1'700'000'000;
  double similarity = 100.0;
  std::int64_t simhash = 0;  // 0: the fingerprint of the question
  std::string content_hash = "*";  // "*": the hash of the texts
  bool is_swarm = false;
  bool is_truncated = false;
  double locality = 0;
  std::string author;
};

// Inserts the row and returns its id.
inline std::int64_t insert_row(sqlite3* db, const Row& r) {
  Statement st(db,
               "INSERT INTO inferences (timestamp, similarity, question, content, simhash, provider, model, "
               "content_hash, is_swarm, locality, is_truncated, publish_candidate, author_peer_id) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  const std::int64_t fp = r.simhash != 0 ? r.simhash : static_cast<std::int64_t>(simhash64(r.question));
  const std::string hash =
      r.content_hash == "*" ? compute_content_hash(r.question, r.content, r.provider, r.model) : r.content_hash;
  st.bind(1, r.timestamp)
      .bind(2, r.similarity)
      .bind(3, std::string_view(r.question))
      .bind(4, std::string_view(r.content))
      .bind(5, fp)
      .bind(6, std::string_view(r.provider))
      .bind(7, std::string_view(r.model))
      .bind(8, std::string_view(hash))
      .bind(9, std::int64_t{r.is_swarm})
      .bind(10, r.locality)
      .bind(11, std::int64_t{r.is_truncated})
      .bind(12, std::int64_t{!r.is_swarm})
      .bind(13, std::string_view(r.author));
  st.run();
  return sqlite3_last_insert_rowid(db);
}

inline std::int64_t insert_row(const Row& r) {
  Database db = open_store(*Store::at(resolve_database_path()));
  return insert_row(db, r);
}

inline std::int64_t count(sqlite3* db, const std::string& sql) { return query_int64(db, sql).value_or(-1); }
inline std::int64_t count(const std::string& sql) {
  Database db = open_store(*Store::at(resolve_database_path()));
  return count(db, sql);
}

inline std::string text_of(sqlite3* db, const std::string& sql) {
  Statement st(db, sql);
  return st.step() == SQLITE_ROW ? st.column_text(0) : std::string("<none>");
}

// A row's current locality (recomputed or as stored); -1 when the row is missing.
inline double locality_at(sqlite3* db, std::int64_t id) {
  Statement st(db, "SELECT " + std::string(LOCALITY_OF_ROW) + " FROM inferences WHERE id = ?1");
  st.bind(1, id);
  return st.step() == SQLITE_ROW ? st.column_double(0) : -1;
}

// Makes a row's current locality `value`, as if it had been stored so and never recomputed.
inline void set_stored_locality(sqlite3* db, std::int64_t id, double value) {
  Statement drop(db, "DELETE FROM localities WHERE id = ?1");
  drop.bind(1, id);
  drop.run();
  Statement set(db, "UPDATE inferences SET locality = ?1 WHERE id = ?2");
  set.bind(1, value).bind(2, id);
  set.run();
}

// Counts every locality write in table `writes` (one row id per write), wherever it lands.
inline void count_locality_writes(sqlite3* db) {
  exec(db, "CREATE TABLE writes (id INTEGER)");
  exec(db, "CREATE TRIGGER count_row_writes AFTER UPDATE OF locality ON inferences BEGIN INSERT INTO writes VALUES "
           "(new.id); END");
  exec(db, "CREATE TRIGGER count_new AFTER INSERT ON localities BEGIN INSERT INTO writes VALUES (new.id); END");
  exec(db, "CREATE TRIGGER count_changes AFTER UPDATE ON localities BEGIN INSERT INTO writes VALUES (new.id); END");
}

inline std::string hash_of(const Row& r) { return compute_content_hash(r.question, r.content, r.provider, r.model); }

}  // namespace kelvo::store::test
