#pragma once
// For tests: an SQLite VFS over the system's own that fails a chosen kind of step
// (opening the database, writing, syncing, taking the write lock) with a chosen result
// code, from the n-th such step on, for a number of steps or until cleared. Installed as
// the default VFS of the process, so every connection the store opens meets it.
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace kelvo::store::test {

enum class FaultStep { Open, Write, Sync, WriteLock };

class FaultVfs {
 public:
  // The one instance, registered as the default VFS at the first call.
  static FaultVfs& install() {
    static FaultVfs vfs;
    return vfs;
  }
  // Steps of this kind fail with `code` after `skip` of them passed, `times` times
  // (negative: until cleared).
  void fail(FaultStep step, int code, int skip = 0, int times = -1) {
    const std::lock_guard lock(mutex_);
    armed_ = true;
    step_ = step;
    code_ = code;
    skip_ = skip;
    times_ = times;
    failed_ = 0;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    armed_ = false;
  }
  int failures() {
    const std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;  // follows this struct in the same allocation
  };

  FaultVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "kelvo-fault";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &FaultVfs::open;
    vfs_.pNext = nullptr;
    methods_ = {};
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) {
      File* me = reinterpret_cast<File*>(f);
      const int rc = me->real->pMethods ? me->real->pMethods->xClose(me->real) : SQLITE_OK;
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), p, n, o); };
    methods_.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
      if (const int rc = self().take(FaultStep::Write)) return rc;
      return real(f)->pMethods->xWrite(real(f), p, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      if (const int rc = self().take(FaultStep::Sync)) return rc;
      return real(f)->pMethods->xSync(real(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
    methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
    methods_.xShmMap = [](sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
      return real(f)->pMethods->xShmMap(real(f), pg, sz, extend, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      // The log's write lock: slot 0, taken exclusively.
      if (offset == 0 && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE))
        if (const int rc = self().take(FaultStep::WriteLock)) return rc;
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
    sqlite3_vfs_register(&vfs_, 1);
  }

  static FaultVfs& self() { return install(); }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    FaultVfs& me = *static_cast<FaultVfs*>(vfs->pAppData);
    File* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    std::memset(file->real, 0, static_cast<std::size_t>(me.real_->szOsFile));
    if (flags & SQLITE_OPEN_MAIN_DB)
      if (const int rc = me.take(FaultStep::Open)) return rc;
    const int rc = me.real_->xOpen(me.real_, name, file->real, flags, out_flags);
    if (rc == SQLITE_OK) file->base.pMethods = &me.methods_;
    return rc;
  }

  // SQLITE_OK, or the code this step fails with.
  int take(FaultStep step) {
    const std::lock_guard lock(mutex_);
    if (!armed_ || step != step_) return SQLITE_OK;
    if (skip_ > 0) {
      --skip_;
      return SQLITE_OK;
    }
    if (times_ == 0) return SQLITE_OK;
    if (times_ > 0) --times_;
    ++failed_;
    return code_;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::mutex mutex_;
  bool armed_ = false;
  FaultStep step_ = FaultStep::Write;
  int code_ = SQLITE_OK;
  int skip_ = 0, times_ = 0, failed_ = 0;
};

}  // namespace kelvo::store::test
