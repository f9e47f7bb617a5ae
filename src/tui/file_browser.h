#pragma once
// The backup and restore file browser opened from the settings screen, and the two
// copies it runs: a backup of the live store into a snapshot file, and a restore that
// checks a snapshot in a private copy before it replaces the live store.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

struct FileBrowser {
  std::string title;
  std::string current_dir;
  std::vector<BrowserEntry> entries;
  std::size_t selected = 0;
  std::size_t scroll = 0;
  BrowserMode mode = BrowserMode::Backup;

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

// The copy's pages per step and the pause between steps, so the live store stays
// usable by other connections while it is copied.
inline constexpr int BACKUP_PAGES_PER_STEP = 100;
inline constexpr int BACKUP_STEP_PAUSE_MS = 10;

struct BackupOutcome {
  std::string path;  // the snapshot file
  util::Status status;
};
// Copies the live store into "kelvo_backup_<local time>.db" in dir: the file must be a
// regular file of this user (never followed through a symbolic link) and keeps no
// legacy `apikey:` row.
BackupOutcome backup_database(const std::string& dir);

// Replaces the live store by the snapshot at path after checking it in a temporary
// copy beside the live file: quick_check, an `inferences` table, triggers and views
// dropped, the schema brought up to date, the live settings, tombstones and bans kept,
// the integrity and safety sweeps. The number of rows restored, or the error; on an
// error the live store is unchanged.
util::Result<std::uint64_t> restore_database(const std::string& path);

// The browser's modal, centred in the area; keeps the selection in view.
void draw_file_browser(term::Buffer& buf, term::Rect area, FileBrowser& browser);

}  // namespace kelvo::tui
