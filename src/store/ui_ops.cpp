/*
 * The terminal UI's write operations on the store: deleting an answer with its tombstone and an
 * optional publisher ban, listing, counting and lifting bans, and purging every answer.
 * delete_answer and purge_answers run their statements through in_transaction on the connection it
 * hands over. The ban-list reads and lift_ban open the store themselves. Every SQLite failure is
 * returned as an error value built from the connection's last message.
 */
#include "store/ui_ops.h"

#include "store/database.h"
#include "store/fingerprint.h"
#include "store/sql.h"
#include "util/text.h"

namespace kelvo::store {

namespace {

// sqlite3_errmsg reports the connection's most recent failure, so this must be called before any
// further statement runs on db.
std::unexpected<std::string> sql_error(sqlite3* db) { return util::fail(sqlite3_errmsg(db)); }

}  // namespace

util::Result<std::uint64_t> delete_answer(StoreRef at, const AnswerDeletion& what, const util::Clock& clock) {
  // Read once, outside the transaction, so the tombstone and the ban row get the same timestamp.
  const std::int64_t now = clock.now_unix();
  return in_transaction<std::uint64_t>(at, [&](sqlite3* db) -> util::Result<std::uint64_t> {
    std::uint64_t deleted = 0;
    if (is_content_hash_form(what.content_hash)) {
      if (auto kept = insert_tombstone(db, what.content_hash, what.simhash, LOCAL_DELETE_REASON, now); !kept)
        return util::fail(kept.error());
    }
    // The ?1 != '' guard keeps a blank hash from matching blank-hash rows. The second clause also
    // removes copies of the question that carry the same fingerprint.
    Statement del(db, "DELETE FROM inferences WHERE (content_hash = ?1 AND ?1 != '') OR (question = ?2 AND simhash = ?3)");
    if (!del.ok() || !del.bind(1, std::string_view(what.content_hash))
                          .bind(2, std::string_view(what.question))
                          .bind(3, static_cast<std::int64_t>(what.simhash))
                          .run())
      return sql_error(db);
    // sqlite3_changes64 counts only the latest statement's rows, so each DELETE is added right
    // after it runs.
    deleted += static_cast<std::uint64_t>(sqlite3_changes64(db));
    // A blank or whitespace-only author means no ban.
    if (!util::trim_white_space(what.ban_author).empty()) {
      Statement ban(db, "INSERT OR REPLACE INTO banned_peers (peer_id, reason, banned_at) VALUES (?1, ?2, ?3)");
      if (!ban.ok() || !ban.bind(1, std::string_view(what.ban_author)).bind(2, LOCAL_BAN_REASON).bind(3, now).run())
        return sql_error(db);
      // Sweeps every row the banned author has already published. Rows the first DELETE removed
      // are not counted twice.
      Statement theirs(db, "DELETE FROM inferences WHERE author_peer_id = ?1");
      if (!theirs.ok() || !theirs.bind(1, std::string_view(what.ban_author)).run()) return sql_error(db);
      deleted += static_cast<std::uint64_t>(sqlite3_changes64(db));
    }
    return deleted;
  });
}

util::Result<std::vector<BannedPeerRow>> list_banned_peers(StoreRef at) {
  auto db = try_open_store(at);
  if (!db) return util::fail(db.error());
  Statement st(*db, "SELECT peer_id, reason, banned_at FROM banned_peers ORDER BY banned_at DESC");
  if (!st.ok()) return sql_error(*db);
  std::vector<BannedPeerRow> out;
  while (auto row = read_banned_peer_row(st)) out.push_back(std::move(*row));
  return out;
}

util::Result<std::uint64_t> count_banned_peers(StoreRef at) {
  auto db = try_open_store(at);
  if (!db) return util::fail(db.error());
  const auto n = query_int64(*db, "SELECT COUNT(*) FROM banned_peers");
  if (!n) return sql_error(*db);
  // Clamps a negative COUNT to zero before the unsigned cast.
  return *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

util::Status lift_ban(StoreRef at, std::string_view peer_id) {
  auto db = try_open_store(at);
  if (!db) return util::fail(db.error());
  Statement st(*db, "DELETE FROM banned_peers WHERE peer_id = ?1");
  // Lifting a ban on a peer with no row still succeeds; the DELETE simply matches nothing.
  if (!st.ok() || !st.bind(1, peer_id).run()) return sql_error(*db);
  return {};
}

util::Status purge_answers(StoreRef at, bool clear_profile) {
  auto done = in_transaction<bool>(at, [&](sqlite3* db) -> util::Result<bool> {
    if (clear_profile && !exec(db, "DELETE FROM profile")) return sql_error(db);
    // Runs even when the profile is kept, so the purged store still reads as initialised.
    if (!exec(db, "INSERT OR REPLACE INTO meta (key, val) VALUES ('initialized', '1')")) return sql_error(db);
    if (!exec(db, "DELETE FROM inferences")) return sql_error(db);
    return true;
  });
  if (!done) return util::fail(done.error());
  return {};
}

}  // namespace kelvo::store
