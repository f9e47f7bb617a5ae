#include "store/memory_page.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "store/database.h"
#include "store/sql.h"
#include "util/result.h"

namespace kelvo::store {

namespace {

// The listing's order over the whole store, computed from two narrow scans (an index
// holding each row's stored locality and time, and the table of recomputed
// localities) and kept while the store is unchanged. Without it every window reload
// in Query locality sorted the whole store through a subquery per row.
//
// "Unchanged" is asked of one idle connection kept for the purpose: SQLite's
// data_version on it moves whenever any other connection commits. It holds no lock
// between calls, so nobody waits for it.
struct ListingCache {
  std::mutex mutex;
  std::optional<Database> db;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t data_version = -1;
  std::uint8_t mode = 0;
  std::vector<std::int64_t> ids;  // the listing, row ids in order
};

ListingCache& cache() {
  static ListingCache c;
  return c;
}

std::optional<std::pair<dev_t, ino_t>> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Live rows whose hash is tombstoned, found from the (few) tombstones.
constexpr const char* HIDDEN_IDS =
    "SELECT hidden.id FROM tombstones CROSS JOIN inferences AS hidden ON hidden.content_hash = tombstones.content_hash "
    "WHERE tombstones.content_hash != ''";

struct Key {
  double locality;
  std::int64_t timestamp;
  std::int64_t id;
};

// The whole listing in the mode's order; the reads in one transaction, so the scans
// see one state of the store.
util::Result<std::vector<std::int64_t>> compute_listing(sqlite3* db, std::uint8_t mode) {
  if (!exec(db, "BEGIN")) return util::fail(sqlite3_errmsg(db));
  auto fail = [&]() {
    std::string why = sqlite3_errmsg(db);
    exec(db, "COMMIT");
    return util::fail(why);
  };
  std::unordered_set<std::int64_t> hidden;
  {
    Statement st(db, HIDDEN_IDS);
    if (!st.ok()) return fail();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) hidden.insert(st.column_int64(0));
    if (rc != SQLITE_DONE) return fail();
  }
  // Recomputed localities, in row id order (the table's own).
  std::vector<std::pair<std::int64_t, double>> recomputed;
  if (mode == 0) {
    Statement st(db, "SELECT id, matched_bits * 1.5625 FROM localities ORDER BY id");
    if (!st.ok()) return fail();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) recomputed.emplace_back(st.column_int64(0), st.column_double(1));
    if (rc != SQLITE_DONE) return fail();
  }
  std::vector<Key> keys;
  {
    // Answered from an index holding locality and time (and the row id): a few
    // megabytes for 100,000 rows, where the table holds every answer's text.
    Statement st(db, "SELECT id, timestamp, locality FROM inferences");
    if (!st.ok()) return fail();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      const std::int64_t id = st.column_int64(0);
      if (!hidden.empty() && hidden.contains(id)) continue;
      keys.push_back({st.column_double(2), st.column_int64(1), id});
    }
    if (rc != SQLITE_DONE) return fail();
  }
  exec(db, "COMMIT");
  if (!recomputed.empty()) {
    // Row ids are dense in a store that only grew and was trimmed: then a table by id,
    // else a search in the id-ordered list.
    const std::int64_t max_id = recomputed.back().first;
    if (max_id >= 0 && static_cast<std::uint64_t>(max_id) < 4 * (keys.size() + recomputed.size()) + 1024) {
      std::vector<double> by_id(static_cast<std::size_t>(max_id) + 1, std::numeric_limits<double>::quiet_NaN());
      for (const auto& [id, value] : recomputed)
        if (id >= 0) by_id[static_cast<std::size_t>(id)] = value;
      for (auto& k : keys)
        if (k.id >= 0 && k.id <= max_id && !std::isnan(by_id[static_cast<std::size_t>(k.id)]))
          k.locality = by_id[static_cast<std::size_t>(k.id)];
    } else {
      for (auto& k : keys) {
        const auto it = std::lower_bound(recomputed.begin(), recomputed.end(), k.id,
                                         [](const auto& r, std::int64_t id) { return r.first < id; });
        if (it != recomputed.end() && it->first == k.id) k.locality = it->second;
      }
    }
  }
  if (mode == 0) {
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.locality != b.locality) return a.locality > b.locality;
      if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
      return a.id > b.id;
    });
  } else {
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
      return a.id > b.id;
    });
  }
  std::vector<std::int64_t> ids;
  ids.reserve(keys.size());
  for (const auto& k : keys) ids.push_back(k.id);
  return ids;
}

// The cache brought up to date for this mode; the connection it reads with.
util::Result<sqlite3*> current_listing(ListingCache& c, const std::string& path, std::uint8_t mode) {
  const auto id = path.starts_with("file:") ? std::nullopt : file_id(path);
  if (!id) {
    // A URI or a store not yet made: no identity to keep a cache by.
    c.db.reset();
    c.data_version = -1;
  } else if (!c.db || c.path != path || c.dev != id->first || c.ino != id->second) {
    c.db.reset();
    c.data_version = -1;
  }
  if (!c.db) {
    // A connection of the cache's own, never a session's: it outlives the call.
    auto db = try_open_store(StoreRef(path, nullptr));
    if (!db) return util::fail(db.error());
    c.db = std::move(*db);
    c.path = path;
    if (id) {
      c.dev = id->first;
      c.ino = id->second;
    }
  }
  sqlite3* db = c.db->get();
  const auto version = query_int64(db, "PRAGMA data_version");
  if (!version) return util::fail(sqlite3_errmsg(db));
  if (!id || *version != c.data_version || c.mode != mode) {
    auto ids = compute_listing(db, mode);
    if (!ids) {
      c.data_version = -1;
      return util::fail(ids.error());
    }
    c.ids = std::move(*ids);
    c.data_version = *version;
    c.mode = mode;
  }
  return db;
}

}  // namespace

util::Result<std::vector<InferenceRecord>> memory_page(StoreRef at, std::uint64_t offset, std::uint64_t limit, std::uint8_t sharding_mode) {
  ListingCache& c = cache();
  const std::lock_guard<std::mutex> lock(c.mutex);
  const std::uint8_t mode = sharding_mode == 0 ? 0 : 1;
  auto db = current_listing(c, at.path(), mode);
  if (!db) return util::fail(db.error());
  std::vector<InferenceRecord> out;
  if (offset >= c.ids.size()) return out;
  const std::uint64_t end = std::min<std::uint64_t>(c.ids.size(), offset + std::min<std::uint64_t>(limit, c.ids.size()));
  Statement st(*db, "SELECT " + std::string(INFERENCE_COLUMNS) + " FROM inferences WHERE id = ?1");
  if (!st.ok()) return util::fail(sqlite3_errmsg(*db));
  // One read transaction: the page is of one state of the store.
  const bool in_txn = exec(*db, "BEGIN");
  for (std::uint64_t i = offset; i < end; ++i) {
    st.reset();
    st.bind(1, c.ids[i]);
    const int rc = st.step();
    if (rc == SQLITE_ROW) {
      if (auto r = read_inference_row(st)) out.push_back(std::move(*r));
    } else if (rc != SQLITE_DONE) {
      std::string why = sqlite3_errmsg(*db);
      if (in_txn) exec(*db, "COMMIT");
      return util::fail(why);
    }
  }
  if (in_txn) exec(*db, "COMMIT");
  return out;
}

util::Result<std::uint64_t> count_memory_rows(StoreRef at) {
  ListingCache& c = cache();
  const std::lock_guard<std::mutex> lock(c.mutex);
  // The count of the listing in either order: the newest-first one is the cheaper to
  // make when none is kept.
  auto db = current_listing(c, at.path(), c.data_version >= 0 ? c.mode : 1);
  if (!db) return util::fail(db.error());
  return static_cast<std::uint64_t>(c.ids.size());
}

}  // namespace kelvo::store
