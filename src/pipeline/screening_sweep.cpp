#include "pipeline/screening_sweep.h"

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/content_safety.h"
#include "pipeline/dlp.h"
#include "store/fingerprint.h"
#include "store/sql.h"
#include "util/text.h"

namespace kelvo::pipeline {
namespace {

// A stored text in every form a reader can meet: as stored (decoded lossily when it
// is not valid UTF-8) and as the sanitiser would leave it.
bool dlp_finds(const std::string& stored, const std::string& sanitized) {
  return dlp_detect(stored).detected || (sanitized != stored && dlp_detect(sanitized).detected);
}

bool safety_flags(const std::string& stored, const std::string& sanitized) {
  return check_content_safety(stored).has_value() ||
         (sanitized != stored && check_content_safety(sanitized).has_value());
}

std::string as_text(const store::Statement& row, int column) {
  return util::lossy_utf8(row.column_text(column));
}

}  // namespace

void purge_unsafe_records(sqlite3* db) {
  if (!store::exec(db, "BEGIN DEFERRED")) return;
  std::vector<std::int64_t> unsafe_ids;
  {
    store::Statement rows(db, "SELECT id, question, content FROM inferences");
    if (!rows.ok()) {
      store::exec(db, "ROLLBACK");
      return;
    }
    while (rows.step() == SQLITE_ROW) {
      if (rows.column_type(0) != SQLITE_INTEGER || rows.column_type(1) == SQLITE_NULL ||
          rows.column_type(2) == SQLITE_NULL) {
        continue;
      }
      std::string question = as_text(rows, 1);
      std::string content = as_text(rows, 2);
      std::string clean_question = store::sanitize_terminal_text(question);
      std::string clean_content = store::sanitize_terminal_text(content);
      // The question is not held against the safety patterns: asking is not answering.
      if (dlp_finds(content, clean_content) || dlp_finds(question, clean_question) ||
          safety_flags(content, clean_content)) {
        unsafe_ids.push_back(rows.column_int64(0));
      }
    }
  }
  for (std::int64_t id : unsafe_ids) {
    store::Statement remove(db, "DELETE FROM inferences WHERE id = ?1");
    if (remove.ok()) remove.bind(1, id).run();
  }
  if (!store::exec(db, "COMMIT")) store::exec(db, "ROLLBACK");
}

}  // namespace kelvo::pipeline
