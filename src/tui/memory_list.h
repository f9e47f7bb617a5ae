#pragma once
// The MEMORY tab's list: a window of at most MEMORY_WINDOW_ROWS stored answers over
// the whole listing, the selection kept visible, its keys and its drawing. It reads
// the store itself; a failed read is kept for the App to show.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/records.h"
#include "store/store.h"
#include "term/buffer.h"
#include "term/event.h"

namespace kelvo::tui {

// The MEMORY window loads at most this many rows at once.
inline constexpr std::uint64_t MEMORY_WINDOW_ROWS = 150;

// A read of the store that failed: what failed and SQLite's text.
struct MemoryFailure {
  std::string what;
  std::string why;
};

// What a key asks of the App: the viewer or the delete dialog for `row`.
struct MemoryKeyResult {
  enum class Action : std::uint8_t { None, Open, Delete } action = Action::None;
  std::optional<store::InferenceRecord> row;
};

// How the rows are shown, from the settings.
struct MemoryLook {
  std::uint8_t date_format = 0;
  std::uint8_t sharding_mode = 0;  // 0 shows the HIT column; also the listing's order
  std::uint64_t reserved_gb = 0;
};

// The count and the first window, as read on the store worker.
struct MemoryTop {
  std::vector<store::InferenceRecord> rows;
  std::uint64_t total = 0;
  std::optional<MemoryFailure> failure;
};

class MemoryList {
 public:
  // Reads the count and the first window in `order` (on the thread that holds the store).
  static MemoryTop read_top(store::StoreRef at, std::uint8_t order);
  MemoryList() = default;
  // A window from the top already read, over `total` rows of store (which the window's
  // later reads go to; none: they fail).
  MemoryList(store::StoreHandle store, std::vector<store::InferenceRecord> rows, std::uint64_t total);

  std::uint64_t total() const { return total_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t selected() const { return selected_; }
  std::uint64_t scroll() const { return scroll_; }
  std::size_t page_rows() const { return page_rows_; }
  const std::vector<store::InferenceRecord>& rows() const { return rows_; }

  // The first failed read since the last call, once.
  std::optional<MemoryFailure> take_failure();

  // Recounts and reloads from the top.
  void reload(std::uint8_t order);
  // Shows a read of the top, the selection back at the first row.
  void show_top(MemoryTop top);
  // Empty, as after a purge.
  void clear();
  // A newly stored record: counted, and shown at the top when the window is there.
  void push(const store::InferenceRecord& record);
  // Keeps the window around the scroll, reloading it near its edges.
  void ensure_window(std::uint8_t order);
  // A copy of the row at this index of the whole listing, or none.
  std::optional<store::InferenceRecord> row_at(std::uint64_t index, std::uint8_t order);

  MemoryKeyResult handle_key(const term::KeyEvent& key, std::uint8_t order);
  // The counts line, the column heads and the rows from the scroll on; the list's
  // height is kept as the page the keys move by.
  void draw(term::Buffer& buf, term::Rect area, const MemoryLook& look);

  // The selection and the first row shown as they are, unchecked (a frame's tests).
  void select(std::uint64_t index) { selected_ = index; }
  void scroll_to(std::uint64_t index) { scroll_ = index; }
  // The page the keys move by until the next frame sets it.
  void set_page_rows(std::size_t rows) { page_rows_ = rows; }

 private:
  std::vector<store::InferenceRecord> load_page(std::uint64_t offset, std::uint64_t limit, std::uint8_t order);
  std::uint64_t page() const;

  store::StoreHandle store_;
  std::vector<store::InferenceRecord> rows_;
  std::uint64_t total_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t selected_ = 0;
  std::uint64_t scroll_ = 0;
  std::size_t page_rows_ = 0;
  std::optional<MemoryFailure> failure_;
};

}  // namespace kelvo::tui
