#pragma once
// The store as one object: a front end opens it once, from the path it resolved, and
// hands it to what needs it (the road, the intake, the daemon's workers, the MCP
// server, the terminal UI's worker, `--seed`, backup and restore), as it hands the
// P2pHandle. Every operation returns a StoreResult whose error says what kind of
// fault it was and carries the user's message; nothing thrown inside the store
// crosses this boundary.
//
// The object holds no connection: an operation opens one at the store's path and
// closes it, so processes and threads share the file through SQLite's locks. What the
// steps of one question share is a Store::Session, taken explicitly and handed to
// each step. The library's functions (meta.h, records.h, profile.h, …) take the Store
// or the Session they work on as their first argument (a StoreRef); none of them
// finds its file through the environment.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/backup.h"
#include "store/database.h"
#include "store/profile.h"
#include "store/providers.h"
#include "store/records.h"
#include "util/clock.h"
#include "util/result.h"

namespace kelvo::store {

// What a caller can act on: wait and retry (Busy), free space (Full), restore a
// snapshot (Corrupt), fix the path or permissions (CannotOpen), or tell the user a
// gate said no (Refused). Failed is any other fault.
enum class StoreErrorKind : std::uint8_t { CannotOpen, Busy, Full, Corrupt, Refused, Failed };

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Failed;
  std::string message;  // shown to the user unchanged
};

template <class T = void>
using StoreResult = std::expected<T, StoreError>;

std::string_view error_kind_name(StoreErrorKind kind);
// The kind of one of SQLite's result codes (extended codes included).
StoreErrorKind error_kind_of_code(int sqlite_code);
// The kind of a message that ends in one of SQLite's own texts, for errors that
// reached us as text; Failed when none is recognised.
StoreErrorKind error_kind_of_message(std::string_view message);
StoreError store_error(std::string message);

// The message of a store that cannot be opened, as every front end shows it.
inline constexpr std::string_view OPEN_FAILED_PREFIX = "failed to open the Kelvo sqlite database: ";

class Store;
using StoreHandle = std::shared_ptr<const Store>;

class Store {
 public:
  // Opens (or creates) the database at path and brings its schema up to date; removes
  // what killed restores of ours left beside it. A CannotOpen error carries
  // "failed to open the Kelvo sqlite database: …".
  static StoreResult<StoreHandle> open(std::string path);
  // The object for path without touching the file (a daemon that must start even
  // while its store is briefly unopenable, and reports it).
  static StoreHandle at(std::string path);

  const std::string& path() const { return path_; }

  // Can the store be opened right now (status, the intake's recovery)?
  StoreResult<> check() const;

  // The operations handed a Session share its one connection (opened at the first), so
  // the steps of one question pay for one open and keep their page cache. It holds no
  // transaction or lock between statements. One thread at a time.
  class Session;
  Session session() const;

  // Settings rows.
  StoreResult<std::optional<std::string>> meta_get(std::string_view key) const;
  StoreResult<> meta_set(std::string_view key, std::string_view value) const;
  StoreResult<ModelSettings> model_settings() const;
  StoreResult<StoragePolicy> storage_policy() const;
  // Terms acceptance: an unopenable store is an error, never "not accepted".
  StoreResult<bool> terms_accepted() const;

  // Answers.
  StoreResult<InferenceRecord> store_inference(std::string_view question, std::string_view content,
                                               std::uint64_t simhash, std::string_view provider,
                                               std::string_view model, std::optional<std::string_view> expected_hash,
                                               bool is_swarm, bool is_truncated, std::string_view author,
                                               const util::Clock& clock = util::system_clock()) const;
  StoreResult<std::uint64_t> count_live_inferences() const;

  // The quota trim at the user's reservation; when nothing can be due (the file and
  // its log together fit), a stat and no open.
  StoreResult<> enforce_quota(std::uint64_t reserved_gb, bool locality_order) const;
  StoreResult<> enforce_quota(std::uint64_t reserved_gb, bool locality_order, const QuotaHooks& hooks) const;
  // The trim at the policy stored in the database.
  StoreResult<> enforce_stored_quota() const;

  StoreResult<> checkpoint() const;

  // Backup and restore of this store.
  StoreResult<BackupReport> backup(const std::string& dir, CopyProgress& progress) const;
  StoreResult<BackupReport> backup_as(const std::string& path, CopyProgress& progress) const;
  StoreResult<RestoreReport> restore(const std::string& snapshot, CopyProgress& progress,
                                     const RestoreSweep& sweep = {}) const;

  // Runs work with a session of this store, which it hands to the library's functions
  // it calls; their failures and anything thrown become a StoreError. For operations
  // that have no method of their own yet.
  StoreResult<> run(const std::function<void(Session&)>& work) const;

  explicit Store(std::string path, int) : path_(std::move(path)) {}

 private:
  std::string path_;
};

class Store::Session {
 public:
  Session(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const std::string& path() const;
  // Where the library's functions take the session's connection from.
  operator StoreRef() const;  // NOLINT(google-explicit-constructor)

  // The Store's operations of the same names, on the session's connection.
  StoreResult<> check() const;
  StoreResult<std::optional<std::string>> meta_get(std::string_view key) const;
  StoreResult<bool> terms_accepted() const;
  StoreResult<InferenceRecord> store_inference(std::string_view question, std::string_view content,
                                               std::uint64_t simhash, std::string_view provider,
                                               std::string_view model, std::optional<std::string_view> expected_hash,
                                               bool is_swarm, bool is_truncated, std::string_view author,
                                               const util::Clock& clock = util::system_clock()) const;

 private:
  friend class Store;
  explicit Session(const Store& store);
  struct State;
  std::unique_ptr<State> state_;
};

// Reports a store fault of a long-lived thread once per outage, not once per record:
// the first failure prints one line, the later ones none until a success ends the
// outage (which prints that the store is back).
class OutageReporter {
 public:
  explicit OutageReporter(std::string who) : who_(std::move(who)) {}
  // Returns whether the store answered.
  template <class T>
  bool note(const StoreResult<T>& result) {
    if (result) return note_success(), true;
    note_failure(result.error());
    return false;
  }
  void note_failure(const StoreError& error);
  void note_success();
  bool in_outage() const { return in_outage_.load(); }
  // The fault of the outage in progress; empty when none.
  std::string last_error() const;

 private:
  std::string who_;
  std::atomic<bool> in_outage_{false};
  mutable std::mutex mutex_;
  std::string last_error_;
};

}  // namespace kelvo::store
