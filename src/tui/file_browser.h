#pragma once
// The backup and restore file browser's state, opened from the settings screen.
#include <cstdint>
#include <string>
#include <vector>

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
};

}  // namespace kelvo::tui
