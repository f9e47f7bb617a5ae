#pragma once
// The backup and restore file browser opened from the settings screen, and the two
// copies it starts on a worker (the store's backup and restore, store/backup.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/backup.h"
#include "term/buffer.h"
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

struct CopyJob;

struct FileBrowser {
  std::string title;
  std::string current_dir;
  std::vector<BrowserEntry> entries;
  std::size_t selected = 0;
  std::size_t scroll = 0;
  BrowserMode mode = BrowserMode::Backup;
  std::unique_ptr<CopyJob> job;  // while a backup or restore runs

  // Lists the working directory ("." when it cannot be read).
  static FileBrowser create(std::string title, BrowserMode mode);
  // The path made absolute and canonical (unchanged when that fails), then listed.
  void navigate(const std::string& path);
  // Parent, backup target (backup mode), directories, then regular files; hidden
  // names, symbolic links and special files are left out. Selection back to the top.
  void list_entries();
};

// Database names (".db", ".sqlite", case-sensitive) first, then by lower-cased name.
bool backup_entry_order(std::string_view a, std::string_view b);

// A backup or a restore on its worker thread: the browser shows its progress until it
// finishes, and Esc asks it to stop. Dropping the job stops it and waits for it.
struct CopyJob {
  BrowserMode mode = BrowserMode::Backup;
  std::string path;  // the snapshot written (named when the backup starts) or restored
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

// Starts the copy for the browser's mode (a backup into dir, a restore from a file)
// on its worker.
void start_copy_job(FileBrowser& browser, const std::string& path);
// The browser's last row while a copy runs: what it does, a bar and its figures.
std::string copy_progress_text(const CopyJob& job, std::size_t width);

struct App;
// Takes in a finished copy: its report in the viewer, the browser closed (the tick).
void poll_copy_job(App& app);
// Esc while a copy runs: asks it to stop; its report follows when it has.
void cancel_copy_job(App& app);

// The browser's modal, centred in the area; keeps the selection in view.
void draw_file_browser(term::Buffer& buf, term::Rect area, FileBrowser& browser);

}  // namespace kelvo::tui
