#pragma once
// The backup and restore file browser opened from the settings list: the folder it
// lists, its selection, its keys, its drawing, and the copy it starts on a worker (the
// store's backup or restore, store/backup.h). The App shows the copy's report.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/backup.h"
#include "store/store.h"
#include "term/buffer.h"
#include "term/event.h"
#include "util/result.h"

namespace kelvo::tui {

struct BrowserEntry {
  std::string label;
  std::string path;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool is_backup_target = false;
};

enum class BrowserMode : std::uint8_t { Backup = 0, Restore = 1 };

// A backup or a restore on its worker thread: the browser shows its progress until it
// finishes, and Esc asks it to stop. Dropping the job stops it and waits for it.
struct CopyJob {
  BrowserMode mode = BrowserMode::Backup;
  std::string path;  // the snapshot written (named when the backup starts) or restored
  store::StoreHandle store;  // the UI's store, which the copy reads or replaces
  store::CopyProgress progress;
  std::atomic<bool> finished{false};
  // Written by the worker before `finished`, read after it.
  util::Result<store::BackupReport> backup = std::unexpected(std::string());
  util::Result<store::RestoreReport> restore = std::unexpected(std::string());
  std::thread worker;
  CopyJob() = default;
  CopyJob(const CopyJob&) = delete;
  CopyJob& operator=(const CopyJob&) = delete;
  ~CopyJob();
};

// What a finished copy left: its mode, its file, its result and whether Esc stopped it.
struct CopyOutcome {
  BrowserMode mode = BrowserMode::Backup;
  std::string path;
  util::Result<store::BackupReport> backup = std::unexpected(std::string());
  util::Result<store::RestoreReport> restore = std::unexpected(std::string());
  bool cancelled = false;
};

// What a key asks of the App.
enum class BrowserAction : std::uint8_t { None, Close };

class FileBrowser {
 public:
  // Lists the working directory ("." when it cannot be read); the copy works on
  // `store` (the UI's; none: a copy fails with "no store to copy").
  static FileBrowser create(std::string title, BrowserMode mode, store::StoreHandle store);
  FileBrowser() = default;
  // Out of line: inlined into the App's modal variant, g++ 12 mistook the copy job's
  // deletion for one at an offset.
  FileBrowser(FileBrowser&&) noexcept;
  FileBrowser& operator=(FileBrowser&&) noexcept;
  ~FileBrowser();

  const std::string& title() const { return title_; }
  const std::string& current_dir() const { return current_dir_; }
  const std::vector<BrowserEntry>& entries() const { return entries_; }
  std::size_t selected() const { return selected_; }
  std::size_t scroll() const { return scroll_; }
  BrowserMode mode() const { return mode_; }
  // The copy running, or none.
  const CopyJob* job() const { return job_.get(); }

  // The path made absolute and canonical (unchanged when that fails), then listed.
  void navigate(const std::string& path);
  // The selection on this entry (the last one when past the end).
  void select(std::size_t index);

  // Backspace: the parent folder; Enter: into a folder, or the copy (the backup target
  // in backup mode, a file in restore mode); Esc: closed. While a copy runs only Esc
  // counts: it asks the copy to stop.
  BrowserAction handle_key(const term::KeyEvent& key);
  // The finished copy, once; the browser is then done.
  std::optional<CopyOutcome> take_finished();

  // The modal centred in the area; keeps the selection in view.
  void draw(term::Buffer& buf, term::Rect area);

 private:
  // Parent, backup target (backup mode), directories, then regular files; hidden
  // names, symbolic links and special files are left out. Selection back to the top.
  void list_entries();
  void open_selected();
  void start_copy(const std::string& path);

  std::string title_;
  store::StoreHandle store_;
  std::string current_dir_;
  std::vector<BrowserEntry> entries_;
  std::size_t selected_ = 0;
  std::size_t scroll_ = 0;
  BrowserMode mode_ = BrowserMode::Backup;
  std::unique_ptr<CopyJob> job_;  // while a backup or restore runs
};

// Database names (".db", ".sqlite", case-sensitive) first, then by lower-cased name.
bool backup_entry_order(std::string_view a, std::string_view b);
// The browser's last row while a copy runs: what it does, a bar and its figures.
std::string copy_progress_text(const CopyJob& job, std::size_t width);
// The report the viewer shows for a finished copy; a backup names how many records
// the store holds.
std::string copy_report(const CopyOutcome& outcome, std::uint64_t total_records);

}  // namespace kelvo::tui
