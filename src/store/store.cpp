/*
 * Implements the Store facade: each public operation turns a library call into a StoreResult,
 * classifying SQLite codes or message texts into a StoreErrorKind and catching std::exception
 * through guarded(). A Store carries only its path, and the StoreRef it gives carries no shared
 * connection; a Session's StoreRef also points at the SharedConnection in its heap-allocated
 * State. Several operations run check() first so that an unopenable file is reported with its kind
 * and the prefixed message. OutageReporter turns a stream of failures and successes into one line
 * per outage.
 */
#include "store/store.h"

#include <cstdio>
#include <exception>
#include <type_traits>
#include <utility>

#include "store/database.h"
#include "store/meta.h"
#include "store/sql.h"

namespace kelvo::store {

namespace {

// SQLite's own texts for the codes a caller acts on (sqlite3_errstr), in the order
// they are tried: the first that a message contains decides its kind.
struct KnownText {
  std::string_view text;
  StoreErrorKind kind;
};
// Order matters only when a message holds two of these texts, because the earlier entry wins: a
// message containing both "database is locked" and "file is not a database" is Busy.
constexpr KnownText KNOWN_TEXTS[] = {
    {"database or disk is full", StoreErrorKind::Full},
    {"database is locked", StoreErrorKind::Busy},
    {"database table is locked", StoreErrorKind::Busy},
    {"database disk image is malformed", StoreErrorKind::Corrupt},
    {"file is not a database", StoreErrorKind::Corrupt},
    {"unable to open database file", StoreErrorKind::CannotOpen},
    {"access permission denied", StoreErrorKind::CannotOpen},
    {"attempt to write a readonly database", StoreErrorKind::CannotOpen},
};

// Runs work and yields a StoreResult<T>. A void work gives an empty success, and any other return
// converts to StoreResult<T>, so a plain ModelSettings becomes a success. A std::exception becomes
// a StoreError classified by its what() text; exceptions not derived from std::exception pass
// through uncaught.
template <class T, class F>
StoreResult<T> guarded(F&& work) {
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      return StoreResult<T>();
    } else {
      return work();
    }
  } catch (const std::exception& e) {
    return std::unexpected(store_error(e.what()));
  }
}

// A specific kind found in the text is kept, so a locked file stays Busy and a malformed one
// Corrupt. Only the catch-all Failed becomes CannotOpen, since the fault arose while opening.
StoreError open_error(std::string why) {
  const StoreErrorKind kind = error_kind_of_message(why);
  return StoreError{kind == StoreErrorKind::Failed ? StoreErrorKind::CannotOpen : kind, std::move(why)};
}

// The message of a failed open or schema check, with the one prefix the user sees.
std::string as_open_failure(std::string why) {
  // For example, "failed to initialize the inferences schema and indexes: disk I/O error" becomes
  // "failed to open the Kelvo sqlite database: disk I/O error". A message that already starts with
  // OPEN_FAILED_PREFIX is returned as is, so the prefix never doubles.
  constexpr std::string_view SCHEMA_PREFIX = "failed to initialize the inferences schema and indexes: ";
  if (why.starts_with(OPEN_FAILED_PREFIX)) return why;
  if (why.starts_with(SCHEMA_PREFIX)) why.erase(0, SCHEMA_PREFIX.size());
  return std::string(OPEN_FAILED_PREFIX) + why;
}

}  // namespace

// Failed and any value outside the enumeration fall through to "failed".
std::string_view error_kind_name(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::CannotOpen: return "cannot open";
    case StoreErrorKind::Busy: return "busy";
    case StoreErrorKind::Full: return "full";
    case StoreErrorKind::Corrupt: return "corrupt";
    case StoreErrorKind::Refused: return "refused";
    case StoreErrorKind::Failed: break;
  }
  return "failed";
}

StoreErrorKind error_kind_of_code(int code) {
  // Extended result codes keep their primary code in the low eight bits. Masking therefore maps
  // SQLITE_CONSTRAINT_UNIQUE to SQLITE_CONSTRAINT (Refused) and SQLITE_BUSY_SNAPSHOT to
  // SQLITE_BUSY (Busy).
  switch (code & 0xff) {
    case SQLITE_FULL: return StoreErrorKind::Full;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return StoreErrorKind::Busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return StoreErrorKind::Corrupt;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY: return StoreErrorKind::CannotOpen;
    case SQLITE_CONSTRAINT: return StoreErrorKind::Refused;
    default: return StoreErrorKind::Failed;
  }
}

StoreErrorKind error_kind_of_message(std::string_view message) {
  for (const auto& known : KNOWN_TEXTS)
    if (message.find(known.text) != std::string_view::npos) return known.kind;
  // Known SQLite texts are tried before the prefix, so "failed to open the Kelvo sqlite database:
  // database is locked" is Busy, not CannotOpen.
  if (message.starts_with(OPEN_FAILED_PREFIX)) return StoreErrorKind::CannotOpen;
  return StoreErrorKind::Failed;
}

StoreError store_error(std::string message) {
  const StoreErrorKind kind = error_kind_of_message(message);
  return StoreError{kind, std::move(message)};
}

// The constructor ignores its int argument, and no file is touched here.
StoreHandle Store::at(std::string path) { return std::make_shared<const Store>(std::move(path), 0); }

// The StoreRef keeps the address of the Store's path and no shared connection, so the Store must
// outlive it.
StoreRef::StoreRef(const Store& store) : path_(&store.path()), shared_(nullptr) {}

StoreResult<StoreHandle> Store::open(std::string path) {
  StoreHandle store = at(std::move(path));
  // Dead restore copies are removed only after the check has opened the file successfully.
  if (auto ok = store->check(); !ok) return std::unexpected(ok.error());
  remove_dead_restore_copies(*store);
  return store;
}

namespace {

StoreResult<> check_at(StoreRef at) {
  // From a session, its connection: a check costs no second open.
  auto db = try_open_store(at);
  // as_open_failure gives the single user-facing prefix, and open_error still lets a Busy or
  // Corrupt text keep its kind.
  if (!db) return std::unexpected(open_error(as_open_failure(db.error())));
  // A file that opens but cannot be read (a directory, a device) fails here.
  if (!query_int64(*db, "SELECT COUNT(*) FROM meta"))
    return std::unexpected(open_error(as_open_failure(sqlite3_errmsg(*db))));
  return {};
}

StoreResult<InferenceRecord> store_inference_at(StoreRef at, std::string_view question, std::string_view content,
                                                std::uint64_t simhash, std::string_view provider,
                                                std::string_view model, std::optional<std::string_view> expected_hash,
                                                bool is_swarm, bool is_truncated, std::string_view author,
                                                const util::Clock& clock) {
  bool reached = false;  // the insert ran, and reported a failed write itself
  auto result = guarded<InferenceRecord>([&]() -> StoreResult<InferenceRecord> {
    auto stored = store::store_inference(at, question, content, simhash, provider, model, expected_hash, is_swarm,
                                         is_truncated, author, clock);
    reached = true;
    if (stored) return std::move(*stored);
    // A refusal reported by the insert keeps its message and always maps to Refused. Other
    // failures are classified by their text.
    if (stored.error().refused) return std::unexpected(StoreError{StoreErrorKind::Refused, stored.error().message});
    return std::unexpected(store_error(stored.error().message));
  });
  // Printing happens only when store_inference threw before returning; a returned failure never
  // prints here.
  if (!result && !reached) std::fputs(insert_failure_line(result.error().message).c_str(), stderr);
  return result;
}

}  // namespace

StoreResult<> Store::check() const { return check_at(*this); }

// State lives on the heap behind a unique_ptr, so moving a Session leaves the SharedConnection
// whose address operator StoreRef hands out in place. The path is a copy, so a Session does not
// depend on the Store staying alive.
struct Store::Session::State {
  explicit State(std::string p) : path(std::move(p)) {}
  std::string path;
  SharedConnection shared;
};

Store::Session::Session(const Store& store) : state_(std::make_unique<State>(store.path_)) {}
Store::Session::Session(Session&&) noexcept = default;
Store::Session::~Session() = default;

const std::string& Store::Session::path() const { return state_->path; }
Store::Session::operator StoreRef() const { return StoreRef(state_->path, &state_->shared); }

StoreResult<> Store::Session::check() const { return check_at(*this); }

StoreResult<InferenceRecord> Store::Session::store_inference(std::string_view question, std::string_view content,
                                                             std::uint64_t simhash, std::string_view provider,
                                                             std::string_view model,
                                                             std::optional<std::string_view> expected_hash,
                                                             bool is_swarm, bool is_truncated, std::string_view author,
                                                             const util::Clock& clock) const {
  return store_inference_at(*this, question, content, simhash, provider, model, expected_hash, is_swarm, is_truncated,
                            author, clock);
}

Store::Session Store::session() const { return Session(*this); }

namespace {

StoreResult<std::optional<std::string>> meta_get_at(StoreRef at, std::string_view key) {
  return guarded<std::optional<std::string>>([&]() -> StoreResult<std::optional<std::string>> {
    auto db = try_open_store(at);
    if (!db) return std::unexpected(open_error(as_open_failure(db.error())));
    Statement st(*db, "SELECT val FROM meta WHERE key = ?1");
    // A failed prepare takes its kind from the connection's last error code.
    if (!st.ok()) return std::unexpected(StoreError{error_kind_of_code(sqlite3_errcode(*db)), sqlite3_errmsg(*db)});
    st.bind(1, key);
    // A failed bind makes step() return SQLITE_MISUSE without running, and that code maps to
    // Failed below.
    const int rc = st.step();
    // No row means the key is absent, which is a success with an empty value, not an error.
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return std::unexpected(StoreError{error_kind_of_code(rc), sqlite3_errmsg(*db)});
    return std::optional<std::string>(st.column_text(0));
  });
}

StoreResult<bool> terms_accepted_at(StoreRef at) {
  auto value = meta_get_at(at, "terms_accepted");
  if (!value) return std::unexpected(value.error());
  // Only the exact text "true" counts. An absent key compares unequal and gives false, while a
  // read error stays an error.
  return *value == "true";
}

}  // namespace

StoreResult<std::optional<std::string>> Store::meta_get(std::string_view key) const { return meta_get_at(*this, key); }
StoreResult<std::optional<std::string>> Store::Session::meta_get(std::string_view key) const {
  return meta_get_at(*this, key);
}
StoreResult<bool> Store::terms_accepted() const { return terms_accepted_at(*this); }
StoreResult<bool> Store::Session::terms_accepted() const { return terms_accepted_at(*this); }

StoreResult<> Store::meta_set(std::string_view key, std::string_view value) const {
  // Keys with this prefix are refused before any open, so such values never reach a write.
  if (key.starts_with(META_API_KEY_PREFIX))
    return std::unexpected(StoreError{StoreErrorKind::Refused, "provider keys are not kept in the database"});
  return guarded<void>([&]() -> StoreResult<> {
    if (auto done = store::meta_set(*this, key, value); !done) return std::unexpected(store_error(done.error()));
    return {};
  });
}


StoreResult<ModelSettings> Store::model_settings() const {
  // The settings fall back to their defaults on a read that fails: tell that apart.
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return guarded<ModelSettings>([&] { return load_model_settings(*this); });
}

StoreResult<StoragePolicy> Store::storage_policy() const {
  return guarded<StoragePolicy>([&]() -> StoreResult<StoragePolicy> {
    // When load_storage_policy yields nothing usable, the error is Failed with a fixed message.
    if (auto policy = load_storage_policy(*this)) return *policy;
    return std::unexpected(StoreError{StoreErrorKind::Failed, "cannot read the storage settings"});
  });
}

StoreResult<InferenceRecord> Store::store_inference(std::string_view question, std::string_view content,
                                                    std::uint64_t simhash, std::string_view provider,
                                                    std::string_view model,
                                                    std::optional<std::string_view> expected_hash, bool is_swarm,
                                                    bool is_truncated, std::string_view author,
                                                    const util::Clock& clock) const {
  return store_inference_at(*this, question, content, simhash, provider, model, expected_hash, is_swarm, is_truncated,
                            author, clock);
}

StoreResult<std::uint64_t> Store::count_live_inferences() const {
  // Checking first makes an unopenable store come back with its kind and prefixed message instead
  // of through the count.
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return guarded<std::uint64_t>([&] { return store::count_live_inferences(*this); });
}

StoreResult<> Store::enforce_quota(std::uint64_t reserved_gb, bool locality_order) const {
  return enforce_quota(reserved_gb, locality_order, default_quota_hooks());
}

StoreResult<> Store::enforce_quota(std::uint64_t reserved_gb, bool locality_order, const QuotaHooks& hooks) const {
  // The pages in use never exceed the file and its log: when those fit, nothing is due.
  if (hooks.file_size(path_) <= storage_quota_bytes(reserved_gb)) return {};
  // Only a file over the quota is opened, checked and trimmed.
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return guarded<void>([&] { enforce_storage_quota(*this, reserved_gb, locality_order, hooks); });
}

StoreResult<> Store::enforce_stored_quota() const {
  // Below the smallest quota any setting gives, nothing can be due: no open at all.
  if (database_disk_size(path_) <= MIN_QUOTA_BYTES) return {};
  // The trim uses reserved_gb and locality_order from the stored policy. Failing to read them
  // stops before any trim.
  auto policy = storage_policy();
  if (!policy) return std::unexpected(policy.error());
  return enforce_quota(policy->reserved_gb, policy->locality_order);
}

StoreResult<> Store::checkpoint() const {
  return guarded<void>([&]() -> StoreResult<> {
    // The checkpoint works from the path alone, not through a StoreRef.
    if (auto done = checkpoint_log(path_); !done) return std::unexpected(store_error(done.error()));
    return {};
  });
}

StoreResult<BackupReport> Store::backup(const std::string& dir, CopyProgress& progress) const {
  return guarded<BackupReport>([&]() -> StoreResult<BackupReport> {
    // These library calls report failures as text, and store_error classifies it: a message
    // containing "database or disk is full" becomes Full.
    auto done = backup_store(*this, dir, progress);
    if (!done) return std::unexpected(store_error(done.error()));
    return std::move(*done);
  });
}

StoreResult<BackupReport> Store::backup_as(const std::string& path, CopyProgress& progress) const {
  return guarded<BackupReport>([&]() -> StoreResult<BackupReport> {
    auto done = backup_store_as(*this, path, progress);
    if (!done) return std::unexpected(store_error(done.error()));
    return std::move(*done);
  });
}

StoreResult<RestoreReport> Store::restore(const std::string& snapshot, CopyProgress& progress,
                                          const RestoreSweep& sweep) const {
  return guarded<RestoreReport>([&]() -> StoreResult<RestoreReport> {
    auto done = restore_store(*this, snapshot, progress, sweep);
    if (!done) return std::unexpected(store_error(done.error()));
    return std::move(*done);
  });
}

StoreResult<> Store::run(const std::function<void(Session&)>& work) const {
  return guarded<void>([&] {
    // A fresh Session serves each call and is destroyed when work returns. Anything work throws is
    // caught by guarded.
    Session s = session();
    work(s);
  });
}

void OutageReporter::note_failure(const StoreError& error) {
  {
    const std::lock_guard lock(mutex_);
    // The latest message is stored on every failure, even during an outage, so last_error() shows
    // the most recent fault.
    last_error_ = error.message;
  }
  // exchange returns the previous state, so only the call that starts an outage prints, even when
  // several threads fail together.
  if (in_outage_.exchange(true)) return;
  std::fprintf(stderr, "[Kelvo DB] %s: %s (retrying)\n", who_.c_str(), error.message.c_str());
  std::fflush(stderr);
}

void OutageReporter::note_success() {
  // Only the success that ends an outage clears the message and prints. Successes outside an
  // outage return at once.
  if (!in_outage_.exchange(false)) return;
  {
    const std::lock_guard lock(mutex_);
    last_error_.clear();
  }
  std::fprintf(stderr, "[Kelvo DB] %s: the store answers again\n", who_.c_str());
  std::fflush(stderr);
}

std::string OutageReporter::last_error() const {
  // The message is copied under the lock because note_failure and note_success may write it from
  // other threads.
  const std::lock_guard lock(mutex_);
  return last_error_;
}

}  // namespace kelvo::store
