#include "store/fingerprint_blocks.h"

#include <bit>
#include <cstring>
#include <map>

#include "store/sql.h"
#include "util/cpu.h"

namespace kelvo::store {

namespace {

// The table and its four triggers; the lookup trusts the blocks only when all five are there.
constexpr const char* READY_QUERY =
    "SELECT count(*) FROM sqlite_schema WHERE (type = 'table' AND name = 'fingerprint_blocks') OR "
    "(type = 'trigger' AND tbl_name = 'inferences' AND name IN ('fingerprint_blocks_on_insert', "
    "'fingerprint_blocks_on_update', 'fingerprint_blocks_on_move', 'fingerprint_blocks_on_delete'))";
constexpr int READY_COUNT = 5;

constexpr const char* ID_IS_ROWID_QUERY =
    "SELECT sum(name = 'id' AND pk = 1 AND upper(type) = 'INTEGER') * (sum(pk > 0) = 1) "
    "FROM pragma_table_info('inferences')";

// The trigger texts are parsed by every connection that opens the file, so they are
// kept short: one statement puts a fingerprint in its slot, two empty a slot.
std::string num(long v) { return std::to_string(v); }

// "(row.id&511)*11": where the row's slot starts in its block's text.
std::string slot_at(const char* row) {
  return "(" + std::string(row) + ".id&" + num(FINGERPRINT_BLOCK_SLOTS - 1) + ")*" + num(FINGERPRINT_SLOT_CHARS);
}
std::string block_of(const char* row) { return std::string(row) + ".id>>" + num(FINGERPRINT_BLOCK_SHIFT); }

// The slot text of the new row's fingerprint, as fingerprint_slot makes it; a value that
// is not an integer times false is 0. SQLite's bit operators share one precedence and
// group leftwards, so "s>>54&63|64" is ((s>>54)&63)|64, the bits with 0x40 set.
std::string new_slot_text() {
  std::string chars = "char(s>>60&15|64";
  for (int shift = 54; shift > 0; shift -= 6) chars += ",s>>" + num(shift) + "&63|64";
  return "(SELECT " + chars + ",s&63|64)FROM(SELECT new.simhash*(typeof(new.simhash)='integer')AS s))";
}

// A new block holding only the new row's slot (the slot right-aligned at its end, then
// the block padded out with blanks), or the slot spliced into the block there is.
std::string fill_new() {
  const std::string at = slot_at("new");
  return "INSERT INTO fingerprint_blocks VALUES(" + block_of("new") + ",printf('%-" + num(FINGERPRINT_BLOCK_CHARS) +
         "s',printf('%*s'," + at + "+" + num(FINGERPRINT_SLOT_CHARS) + "," + new_slot_text() +
         ")))ON CONFLICT(block)DO UPDATE SET slots=substr(slots,1," + at + ")||substr(excluded.slots," + at + "+1," +
         num(FINGERPRINT_SLOT_CHARS) + ")||substr(slots," + at + "+" + num(FINGERPRINT_SLOT_CHARS + 1) + ");";
}

// The old row's slot emptied, and its block dropped once no row is left in it.
std::string clear_old() {
  const std::string at = slot_at("old");
  return "UPDATE fingerprint_blocks SET slots=substr(slots,1," + at + ")||'" + std::string(FINGERPRINT_SLOT_CHARS, ' ') +
         "'||substr(slots," + at + "+" + num(FINGERPRINT_SLOT_CHARS + 1) + ")WHERE block=" + block_of("old") +
         ";DELETE FROM fingerprint_blocks WHERE block=" + block_of("old") + " AND trim(slots)='';";
}

struct NamedTrigger {
  std::string name, sql;
};

std::vector<NamedTrigger> trigger_statements() {
  auto trigger = [](const char* on, std::string rest) {
    const std::string name = std::string("fingerprint_blocks_on_") + on;
    return NamedTrigger{name, "CREATE TRIGGER " + name + " " + std::move(rest)};
  };
  return {
      trigger("insert", "AFTER INSERT ON inferences BEGIN " + fill_new() + "END"),
      // A REPLACE that removes a row of the same id fires no delete trigger; the insert
      // then overwrites that row's slot, which is its own.
      trigger("update", "AFTER UPDATE OF id,simhash ON inferences BEGIN " + fill_new() + "END"),
      // A row given another id leaves its old slot, in whichever order the two fire.
      trigger("move", "AFTER UPDATE OF id ON inferences WHEN old.id IS NOT new.id BEGIN " + clear_old() + "END"),
      trigger("delete", "AFTER DELETE ON inferences BEGIN " + clear_old() + "END"),
  };
}

std::vector<std::string> schema_statements() {
  std::vector<std::string> out;
  for (const char* name : {"insert", "update", "move", "delete"})
    out.push_back(std::string("DROP TRIGGER IF EXISTS fingerprint_blocks_on_") + name);
  out.push_back("CREATE TABLE IF NOT EXISTS fingerprint_blocks(block INTEGER PRIMARY KEY,slots TEXT NOT NULL)");
  out.push_back("DELETE FROM fingerprint_blocks");
  for (NamedTrigger& t : trigger_statements()) out.push_back(std::move(t.sql));
  return out;
}

// Whether every trigger in the file has this build's text. An older build's triggers put
// the same characters in the same slots, but cost every connection more to parse.
bool triggers_current(sqlite3* db) {
  Statement st(db, "SELECT sql FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = 'inferences' AND name = ?1");
  if (!st.ok()) return false;
  for (const NamedTrigger& t : trigger_statements()) {
    st.reset();
    st.bind(1, std::string_view(t.name));
    if (st.step() != SQLITE_ROW || st.column_text(0) != t.sql) return false;
  }
  return true;
}

// The triggers replaced by this build's in one write, so no write between the two goes
// unseen; the blocks they kept stay as they are.
bool replace_triggers(sqlite3* db) {
  for (const NamedTrigger& t : trigger_statements())
    if (!exec(db, ("DROP TRIGGER IF EXISTS " + t.name).c_str()) || !exec(db, t.sql.c_str())) return false;
  return true;
}

// A block for every answer, built here rather than row by row through the trigger.
bool fill_blocks(sqlite3* db) {
  std::map<std::int64_t, std::string> blocks;
  {
    Statement st(db, "SELECT id, simhash FROM inferences");
    if (!st.ok()) return false;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      const std::int64_t id = st.column_int64(0);
      const std::uint64_t s = st.column_type(1) == SQLITE_INTEGER ? static_cast<std::uint64_t>(st.column_int64(1)) : 0;
      auto [it, fresh] = blocks.try_emplace(id >> FINGERPRINT_BLOCK_SHIFT);
      if (fresh) it->second.assign(FINGERPRINT_BLOCK_CHARS, ' ');
      it->second.replace(static_cast<std::size_t>(id & (FINGERPRINT_BLOCK_SLOTS - 1)) * FINGERPRINT_SLOT_CHARS,
                         FINGERPRINT_SLOT_CHARS, fingerprint_slot(s));
    }
    if (rc != SQLITE_DONE) return false;
  }
  Statement ins(db, "INSERT INTO fingerprint_blocks (block, slots) VALUES (?1, ?2)");
  if (!ins.ok()) return false;
  for (const auto& [block, slots] : blocks) {
    ins.reset();
    if (!ins.bind(1, block).bind(2, std::string_view(slots)).run()) return false;
  }
  return true;
}

std::uint64_t load8(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr unsigned char TAIL_BYTES[8] = {0, 0, 0, 0, 0, 0xff, 0xff, 0xff};
constexpr std::uint64_t BYTES(unsigned char b) { return 0x0101010101010101ULL * b; }

// A slot as two overlapping words: characters 0-7, and 8-10 (the word at 3, its first
// five bytes masked off), whatever the byte order.
struct SlotWords {
  std::uint64_t head, tail;
};

SlotWords slot_words(const unsigned char* p, std::uint64_t tail_mask) { return {load8(p), load8(p + 3) & tail_mask}; }

enum class Scan { Ok, Bad };

// One block's slots against the question's: appends the near rows. Built into a
// popcnt version and a plain one below.
[[gnu::always_inline]] inline Scan scan_block_body(const unsigned char* text, std::int64_t first_id, SlotWords q,
                                                   std::uint64_t tail_mask, int max_distance,
                                                   std::vector<NearRow>& out) {
  const SlotWords blank{BYTES(' '), BYTES(' ') & tail_mask}, zero{BYTES(0x40), BYTES(0x40) & tail_mask};
  for (int i = 0; i < FINGERPRINT_BLOCK_SLOTS; ++i) {
    const unsigned char* p = text + static_cast<std::ptrdiff_t>(i) * FINGERPRINT_SLOT_CHARS;
    const SlotWords w = slot_words(p, tail_mask);
    if (w.head == blank.head && w.tail == blank.tail) continue;
    // Every character 0x40-0x7f, the first one 0x40-0x4f.
    if ((w.head & BYTES(0xc0)) != zero.head || (w.tail & BYTES(0xc0)) != zero.tail || (p[0] & 0x30) != 0)
      return Scan::Bad;
    if (w.head == zero.head && w.tail == zero.tail) {
      out.push_back({first_id + i, -1});
      continue;
    }
    const int d = std::popcount(w.head ^ q.head) + std::popcount(w.tail ^ q.tail);
    if (d <= max_distance) out.push_back({first_id + i, d});
  }
  return Scan::Ok;
}

[[gnu::target("popcnt")]] Scan scan_block_popcnt(const unsigned char* text, std::int64_t first_id, SlotWords q,
                                                 std::uint64_t tail_mask, int max_distance,
                                                 std::vector<NearRow>& out) {
  return scan_block_body(text, first_id, q, tail_mask, max_distance, out);
}

Scan scan_block_plain(const unsigned char* text, std::int64_t first_id, SlotWords q, std::uint64_t tail_mask,
                      int max_distance, std::vector<NearRow>& out) {
  return scan_block_body(text, first_id, q, tail_mask, max_distance, out);
}

// Chosen once, at the first scan.
Scan scan_block(const unsigned char* text, std::int64_t first_id, SlotWords q, std::uint64_t tail_mask,
                int max_distance, std::vector<NearRow>& out) {
  static const auto scan = util::cpu_has_popcnt() ? scan_block_popcnt : scan_block_plain;
  return scan(text, first_id, q, tail_mask, max_distance, out);
}

std::uint64_t decode_slot(const unsigned char* p) {
  std::uint64_t v = static_cast<std::uint64_t>(p[0] & 15) << 60;
  for (int k = 1; k < FINGERPRINT_SLOT_CHARS; ++k) v |= static_cast<std::uint64_t>(p[k] & 63) << (60 - 6 * k);
  return v;
}

// Calls f(block, text) for every block, or returns false when one has the wrong shape.
template <class F>
bool for_each_block(sqlite3* db, F&& f) {
  if (!fingerprint_blocks_ready(db)) return false;
  Statement st(db, "SELECT block, slots FROM fingerprint_blocks");
  if (!st.ok()) return false;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT) return false;
    const auto* text = sqlite3_column_text(st.get(), 1);
    if (sqlite3_column_bytes(st.get(), 1) != FINGERPRINT_BLOCK_CHARS) return false;
    const std::int64_t block = st.column_int64(0);
    // A block number whose rows' ids would not fit in 64 bits cannot come from a trigger.
    if (block > (INT64_MAX >> FINGERPRINT_BLOCK_SHIFT) || block < (INT64_MIN >> FINGERPRINT_BLOCK_SHIFT)) return false;
    if (!f(static_cast<std::int64_t>(static_cast<std::uint64_t>(block) << FINGERPRINT_BLOCK_SHIFT), text)) return false;
  }
  return rc == SQLITE_DONE;
}

}  // namespace

std::string fingerprint_slot(std::uint64_t f) {
  std::string s(FINGERPRINT_SLOT_CHARS, '\0');
  s[0] = static_cast<char>(0x40 | (f >> 60));
  for (int k = 1; k < FINGERPRINT_SLOT_CHARS; ++k) s[k] = static_cast<char>(0x40 | ((f >> (60 - 6 * k)) & 63));
  return s;
}

std::vector<std::string> fingerprint_blocks_schema() { return schema_statements(); }

bool fingerprint_blocks_ready(sqlite3* db) { return query_int64(db, READY_QUERY).value_or(0) == READY_COUNT; }

bool fingerprint_blocks_current(sqlite3* db) { return fingerprint_blocks_ready(db) && triggers_current(db); }

void ensure_fingerprint_blocks(sqlite3* db) {
  if (fingerprint_blocks_current(db) || !sqlite3_get_autocommit(db)) return;
  // The slots are placed by row id, so `id` must be the row id itself (it always has been).
  if (query_int64(db, ID_IS_ROWID_QUERY).value_or(0) != 1) return;
  if (!exec(db, "BEGIN IMMEDIATE")) return;
  // Another connection may have made or mended them while this one waited for the lock.
  bool ok = true;
  if (!fingerprint_blocks_ready(db)) {
    for (const std::string& sql : schema_statements()) ok = ok && exec(db, sql.c_str());
    ok = ok && fill_blocks(db);
  } else if (!triggers_current(db)) {
    ok = replace_triggers(db);
  }
  if (!ok || !exec(db, "COMMIT")) exec(db, "ROLLBACK");
}

std::optional<std::vector<NearRow>> near_rows_from_blocks(sqlite3* db, std::uint64_t f, int max_distance) {
  const std::uint64_t tail_mask = load8(TAIL_BYTES);
  const std::string qs = fingerprint_slot(f);
  const SlotWords q = slot_words(reinterpret_cast<const unsigned char*>(qs.data()), tail_mask);
  std::vector<NearRow> out;
  const bool ok = for_each_block(db, [&](std::int64_t first_id, const unsigned char* text) {
    return scan_block(text, first_id, q, tail_mask, max_distance, out) == Scan::Ok;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::pair<std::int64_t, std::uint64_t>>> read_fingerprint_blocks(sqlite3* db) {
  std::vector<std::pair<std::int64_t, std::uint64_t>> out;
  const bool ok = for_each_block(db, [&](std::int64_t first_id, const unsigned char* text) {
    for (int i = 0; i < FINGERPRINT_BLOCK_SLOTS; ++i) {
      const unsigned char* p = text + static_cast<std::ptrdiff_t>(i) * FINGERPRINT_SLOT_CHARS;
      if (p[0] == ' ') continue;
      out.emplace_back(first_id + i, decode_slot(p));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace kelvo::store
