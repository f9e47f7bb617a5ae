#pragma once
// What the terminal UI asks of the store beyond reading answers: deleting an answer
// for good, banning and un-banning publishers, purging the cache. Each is one
// transaction of its own and returns SQLite's error as a value, so the UI can say what
// failed and go on.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/tombstones.h"
#include "util/clock.h"
#include "util/result.h"

namespace kelvo::store {

inline constexpr std::string_view LOCAL_BAN_REASON = "User banned this publisher via viewer";

struct AnswerDeletion {
  std::string content_hash;  // tombstoned (when of the hash form) and deleted
  std::string question;      // with simhash: rows of the same question and fingerprint go too
  std::uint64_t simhash = 0;
  std::string ban_author;    // when not blank: banned, and every row of theirs deleted
};

// The deletion above, the tombstone table trimmed to TOMBSTONE_LIMIT; the number of
// answer rows deleted.
util::Result<std::uint64_t> delete_answer(StoreRef at, const AnswerDeletion& what, const util::Clock& clock = util::system_clock());

// The ban list, newest first (rows of other types passed over).
util::Result<std::vector<BannedPeerRow>> list_banned_peers(StoreRef at);
util::Result<std::uint64_t> count_banned_peers(StoreRef at);
// Lifts the ban of this exact peer id (later records of theirs are accepted again).
util::Status lift_ban(StoreRef at, std::string_view peer_id);

// Deletes every answer and marks the store initialised; with clear_profile the query
// profile goes too (a sharding switch starts it afresh).
util::Status purge_answers(StoreRef at, bool clear_profile);

}  // namespace kelvo::store
