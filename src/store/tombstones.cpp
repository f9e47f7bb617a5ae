/*
 * Keeps unwanted answers out of the inferences table and answers the guard queries that other code
 * asks. add_tombstone checks the hash form and then, in one transaction, calls insert_tombstone
 * and deletes every row with that hash; insert_tombstone also trims the table back to
 * TOMBSTONE_LIMIT. The read-only lookups share count_positive, which opens a connection per call
 * and treats any failed step as "no". verify_record_integrity first collects a per-row Delete or
 * Rewrite decision with decide, then applies the decisions inside the same transaction.
 */
#include "store/tombstones.h"

#include <vector>

#include "store/database.h"
#include "store/fingerprint.h"
#include "util/text.h"

namespace kelvo::store {

// Only lower-case hex passes: a hash with 'A', with 'g', or with 63 or 65 characters fails.
bool is_content_hash_form(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

// A COUNT(*) query with text parameters; false when it fails.
bool count_positive(StoreRef at, const char* sql, std::string_view a, std::optional<std::string_view> b = std::nullopt) {
  Database db = open_store(at);
  Statement st(db, sql);
  st.bind(1, a);
  if (b) st.bind(2, *b);
  return st.step() == SQLITE_ROW && st.column_int64(0) > 0;
}

}  // namespace

util::Status insert_tombstone(sqlite3* db, std::string_view content_hash, std::uint64_t simhash, std::string_view reason,
                              std::int64_t now) {
  // The reason may come from a peer and is shown in the terminal later.
  const std::string clean_reason = sanitize_terminal_text(reason);
  // OR IGNORE keeps an existing tombstone's first reason, time and simhash when the same hash is
  // added again.
  Statement st(db, "INSERT OR IGNORE INTO tombstones (content_hash, simhash, timestamp, reason) VALUES (?1, ?2, ?3, ?4)");
  if (!st.ok() || !st.bind(1, content_hash)
                       .bind(2, static_cast<std::int64_t>(simhash))
                       .bind(3, now)
                       .bind(4, std::string_view(clean_reason))
                       .run())
    return util::fail(sqlite3_errmsg(db));
  // The count is taken after the insert; if the count query fails it reads as 0 and no trim
  // happens.
  const std::int64_t count = query_int64(db, "SELECT COUNT(*) FROM tombstones").value_or(0);
  // With 10,001 rows, count - TOMBSTONE_LIMIT is 1, so the one oldest row goes; rowid breaks ties
  // between rows that share a timestamp.
  if (count > TOMBSTONE_LIMIT) {
    Statement trim(db,
                   "DELETE FROM tombstones WHERE content_hash IN "
                   "(SELECT content_hash FROM tombstones ORDER BY timestamp ASC, rowid ASC LIMIT ?1)");
    if (!trim.ok() || !trim.bind(1, count - TOMBSTONE_LIMIT).run()) return util::fail(sqlite3_errmsg(db));
  }
  return {};
}

util::Status add_tombstone(StoreRef at, std::string_view content_hash, std::uint64_t simhash, std::string_view reason,
                           const util::Clock& clock) {
  // A malformed hash returns success without opening the database, so callers cannot tell it apart
  // from a real tombstone.
  if (!is_content_hash_form(content_hash)) return {};
  // The clock is read once, before the transaction, and that value is the stored time.
  const std::int64_t now = clock.now_unix();
  // The tombstone and the deletion land together: a tombstone whose answer is still
  // served, or an answer gone without the tombstone that keeps it out, is never left.
  auto done = in_transaction<bool>(at, [&](sqlite3* db) -> util::Result<bool> {
    if (auto kept = insert_tombstone(db, content_hash, simhash, reason, now); !kept) return util::fail(kept.error());
    // Removes every row with the hash, duplicates included, so an answer that arrives again is
    // cleared by the next tombstone call.
    Statement st(db, "DELETE FROM inferences WHERE content_hash = ?1");
    if (!st.ok() || !st.bind(1, content_hash).run()) return util::fail(sqlite3_errmsg(db));
    return true;
  });
  // A failure in either step comes back as an error; the tests show that neither write stays when
  // one fails.
  if (!done) return util::fail(done.error());
  return {};
}

bool is_tombstoned(StoreRef at, std::string_view content_hash) {
  if (content_hash.empty()) return false;
  return count_positive(at, "SELECT COUNT(*) FROM tombstones WHERE content_hash = ?1", content_hash);
}

// An empty peer never matches, so rows whose author_peer_id is empty are never reported as
// authored.
bool has_authored_record(StoreRef at, std::string_view content_hash, std::string_view peer_id) {
  if (peer_id.empty()) return false;
  return count_positive(at, "SELECT COUNT(*) FROM inferences WHERE content_hash = ?1 AND author_peer_id = ?2", content_hash,
                        peer_id);
}

std::optional<std::string> record_author(StoreRef at, std::string_view content_hash) {
  if (content_hash.empty()) return std::nullopt;
  // try_open_store lets an open failure give none instead of an error.
  auto db = try_open_store(at);
  if (!db) return std::nullopt;
  // The row id order makes "the first row" the same on every call.
  Statement st(*db, "SELECT author_peer_id FROM inferences WHERE content_hash = ?1 ORDER BY id ASC LIMIT 1");
  st.bind(1, content_hash);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  // A value that column_utf8 cannot read, or an empty author, gives none.
  auto author = st.column_utf8(0);
  if (!author || author->empty()) return std::nullopt;
  return author;
}

bool is_peer_banned(StoreRef at, std::string_view peer_id) {
  // The white-space trim only decides emptiness; the lookup uses the id as given, so "x " and "x"
  // are different peers.
  if (util::trim_white_space(peer_id).empty()) return false;
  return count_positive(at, "SELECT COUNT(*) FROM banned_peers WHERE peer_id = ?1", peer_id);
}

std::optional<BannedPeerRow> read_banned_peer_row(Statement& query) {
  while (query.step() == SQLITE_ROW) {
    auto peer = query.column_utf8(0);
    auto reason = query.column_utf8(1);
    // A row with an unreadable peer or reason, or a banned_at that is not an integer, is skipped
    // and the loop steps on to the next row.
    if (!peer || !reason || query.column_type(2) != SQLITE_INTEGER) continue;
    return BannedPeerRow{std::move(*peer), std::move(*reason), query.column_int64(2)};
  }
  return std::nullopt;
}

namespace {

enum class Action { Rewrite, Delete };

// Decisions are collected first and applied afterwards, so the full-table SELECT finishes before
// any row is changed.
struct Decision {
  std::int64_t id;
  Action action;
};

struct RecordTexts {
  std::string question, content, provider, model;
};

// Reads four consecutive columns starting at first; if any one cannot be read, the whole set is
// none.
std::optional<RecordTexts> read_texts(const Statement& st, int first) {
  auto q = st.column_utf8(first), c = st.column_utf8(first + 1), p = st.column_utf8(first + 2),
       m = st.column_utf8(first + 3);
  if (!q || !c || !p || !m) return std::nullopt;
  return RecordTexts{std::move(*q), std::move(*c), std::move(*p), std::move(*m)};
}

RecordTexts sanitized(const RecordTexts& t) {
  return {sanitize_terminal_text(t.question), sanitize_terminal_text(t.content), sanitize_terminal_text(t.provider),
          sanitize_terminal_text(t.model)};
}

// prepared separates a failed prepare from an empty table, since both return an empty list.
std::vector<Decision> decide(sqlite3* db, bool& prepared) {
  std::vector<Decision> out;
  Statement st(db, "SELECT id, question, content, provider, model, content_hash FROM inferences");
  prepared = st.ok();
  if (!prepared) return out;
  while (st.step() == SQLITE_ROW) {
    if (st.column_type(0) != SQLITE_INTEGER) continue;
    const auto texts = read_texts(st, 1);
    // A row whose texts cannot be read gets no decision and is left untouched.
    if (!texts) continue;
    const std::int64_t id = st.column_int64(0);
    // A hash stored as something other than text becomes empty, fails the form check, and the row
    // is deleted.
    const std::string stored_hash = st.column_type(5) == SQLITE_TEXT ? st.column_text(5) : std::string();
    if (!is_content_hash_form(stored_hash)) {
      out.push_back({id, Action::Delete});
      continue;
    }
    const RecordTexts clean = sanitized(*texts);
    // The stored hash must match the sanitised texts. For example, a question with colour escapes
    // whose hash was computed over its cleaned text is kept and rewritten, not deleted.
    if (compute_content_hash(clean.question, clean.content, clean.provider, clean.model) != stored_hash) {
      out.push_back({id, Action::Delete});
    } else if (clean.question != texts->question || clean.content != texts->content ||
               clean.provider != texts->provider || clean.model != texts->model) {
      out.push_back({id, Action::Rewrite});
    }
  }
  return out;
}

// The texts are read again by id and sanitised again, so a Decision carries only the id; a missing
// row or unreadable texts leave it as is.
void rewrite(sqlite3* db, std::int64_t id) {
  std::optional<RecordTexts> texts;
  {
    Statement st(db, "SELECT question, content, provider, model FROM inferences WHERE id = ?1");
    st.bind(1, id);
    if (st.step() == SQLITE_ROW) texts = read_texts(st, 0);
  }
  if (!texts) return;
  const RecordTexts clean = sanitized(*texts);
  // content_hash is not rewritten because decide already found it equal to the hash of these
  // sanitised texts.
  Statement st(db, "UPDATE inferences SET question = ?1, content = ?2, provider = ?3, model = ?4 WHERE id = ?5");
  st.bind(1, std::string_view(clean.question))
      .bind(2, std::string_view(clean.content))
      .bind(3, std::string_view(clean.provider))
      .bind(4, std::string_view(clean.model))
      .bind(5, id);
  st.run();
}

}  // namespace

void verify_record_integrity(sqlite3* db) {
  // Fails when a transaction is already open: the sweep must own its transaction.
  if (!exec(db, "BEGIN DEFERRED")) return;
  bool prepared = false;
  const std::vector<Decision> decisions = decide(db, prepared);
  // A failed prepare rolls back the empty transaction and leaves every row as it was.
  if (!prepared) {
    exec(db, "ROLLBACK");
    return;
  }
  // The result of each per-row write is not checked; the loop goes on to the next decision.
  for (const Decision& d : decisions) {
    if (d.action == Action::Rewrite) {
      rewrite(db, d.id);
    } else {
      Statement st(db, "DELETE FROM inferences WHERE id = ?1");
      st.bind(1, d.id);
      st.run();
    }
  }
  // If COMMIT fails, the rollback discards every rewrite and deletion of this sweep together.
  if (!exec(db, "COMMIT")) exec(db, "ROLLBACK");
}

}  // namespace kelvo::store
