#pragma once
// The MEMORY tab's list: a window of at most MEMORY_WINDOW_ROWS stored answers over
// the whole listing, the selection kept visible, its keys and its drawing. It never
// reads the store on the loop's thread: it says which window the scroll needs, the
// App reads it on its store worker, and a later tick hands it back. Rows not read yet
// are drawn as placeholders; a failed read is kept for the App to show.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/store.h"
#include "term/buffer.h"
#include "term/event.h"

namespace kelvo::tui {

// The MEMORY window loads at most this many rows at once.
inline constexpr std::uint64_t MEMORY_WINDOW_ROWS = 150;
// Drawn, dimmed, in the place of a row the window has not read yet.
inline constexpr std::string_view MEMORY_PLACEHOLDER = "\xc2\xb7 \xc2\xb7 \xc2\xb7";

// A read of the store that failed: what failed and SQLite's text.
struct MemoryFailure {
  std::string what;
  std::string why;
};

// What a key asks of the App: the viewer or the delete dialog for the row at `index`,
// with `row` when the window holds it (else the App reads it first).
struct MemoryKeyResult {
  enum class Action : std::uint8_t { None, Open, Delete } action = Action::None;
  std::uint64_t index = 0;
  std::optional<store::InferenceRecord> row;
};

// A window read the list asked for: where it starts, how many rows, and the state of
// the list (its generation) it was asked in.
struct MemoryWindowRead {
  std::uint64_t start = 0;
  std::uint64_t limit = MEMORY_WINDOW_ROWS;
  std::uint64_t generation = 0;
};

// The rows a window read found, as read on the store worker.
struct MemoryWindow {
  MemoryWindowRead read;
  std::vector<store::InferenceRecord> rows;
  std::optional<MemoryFailure> failure;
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
  // Reads the rows a window read asked for (on the thread that holds the store).
  static MemoryWindow read_window(store::StoreRef at, MemoryWindowRead read, std::uint8_t order);
  MemoryList() = default;
  // A window from the top already read, over `total` rows.
  MemoryList(std::vector<store::InferenceRecord> rows, std::uint64_t total);

  std::uint64_t total() const { return total_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t selected() const { return selected_; }
  std::uint64_t scroll() const { return scroll_; }
  std::size_t page_rows() const { return page_rows_; }
  const std::vector<store::InferenceRecord>& rows() const { return rows_; }

  // The first failed read since the last call, once.
  std::optional<MemoryFailure> take_failure();

  // Shows a read of the top, the selection back at the first row.
  void show_top(MemoryTop top);
  // Empty, as after a purge.
  void clear();
  // A newly stored record: counted, and shown at the top when the window is there.
  void push(const store::InferenceRecord& record);
  // The window read the scroll needs (near the window's edges or past them), marked
  // in flight; none while one is in flight, so a held key never queues a flood of them:
  // once it is taken in, the scroll as it is then decides the next.
  std::optional<MemoryWindowRead> next_window_read();
  bool window_read_in_flight() const { return window_in_flight_; }
  // A window read taken in; its rows are shown unless the list was reloaded or cleared
  // since it was asked. A failed read keeps the rows shown and its failure. True when
  // the rows were shown.
  bool show_window(MemoryWindow window);
  // The generation a row read for a key is checked against.
  std::uint64_t generation() const { return generation_; }
  // A copy of the row at this index of the whole listing when the window holds it.
  std::optional<store::InferenceRecord> row_at(std::uint64_t index) const;

  MemoryKeyResult handle_key(const term::KeyEvent& key);
  // The counts line, the column heads and the rows from the scroll on; the list's
  // height is kept as the page the keys move by.
  void draw(term::Buffer& buf, term::Rect area, const MemoryLook& look);

  // The selection and the first row shown as they are, unchecked (a frame's tests).
  void select(std::uint64_t index) { selected_ = index; }
  void scroll_to(std::uint64_t index) { scroll_ = index; }
  // The page the keys move by until the next frame sets it.
  void set_page_rows(std::size_t rows) { page_rows_ = rows; }

 private:
  std::uint64_t page() const;
  bool window_covers_scroll() const;

  std::vector<store::InferenceRecord> rows_;
  std::uint64_t total_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t selected_ = 0;
  std::uint64_t scroll_ = 0;
  std::size_t page_rows_ = 0;
  std::optional<MemoryFailure> failure_;
  // Moves at every reload and clear, so a window read asked before one is dropped.
  std::uint64_t generation_ = 0;
  bool window_in_flight_ = false;
  // A window read was taken in at offset_: an empty one means the listing ends before it.
  bool window_read_ = false;
};

}  // namespace kelvo::tui
