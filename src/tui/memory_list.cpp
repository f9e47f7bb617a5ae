/*
 * Keeps a window of rows_ starting at offset_ over a listing of total_ rows; scroll_ and selected_
 * are indexes into the whole listing. Store reads are static functions that return plain values
 * (read_top, read_window), and the instance takes them in through show_top and show_window.
 * next_window_read decides when the scroll has left the window's margins and allows one read in
 * flight at a time. generation_ moves on every reload or clear, so a read that comes back stale is
 * dropped. draw stores the list's height as the page the keys move by.
 */
#include "tui/memory_list.h"

#include <algorithm>
#include <cstdio>

#include "store/fingerprint.h"
#include "store/memory_page.h"
#include "term/layout.h"
#include "term/unicode.h"
#include "term/widgets.h"
#include "tui/dates.h"
#include "tui/list_keys.h"
#include "util/text.h"

namespace kelvo::tui {

using term::Color;
using term::Constraint;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;

namespace {

// Reloads start this many rows before the first visible one, and happen when the
// visible part comes this close to the window's edge.
constexpr std::uint64_t WINDOW_LEAD = 50;
// Example: with scroll at 390, a read starts at 340. The window is read again once the visible
// rows come within 25 rows of its top or bottom.
constexpr std::uint64_t WINDOW_MARGIN = 25;

// Widths of the columns: the date, and what the others take from the row.
constexpr std::size_t DATE_COLUMN = 16;
// 16 date columns, two gaps of 2 and a 7-wide HIT column make the 27 reserved columns; without HIT
// it is 16 plus 2, or 18. At width 60 with HIT, the question gets 33 columns.
constexpr std::size_t HIT_COLUMN = 7;
constexpr std::size_t LOCALITY_RESERVED = 27;
constexpr std::size_t BLIND_RESERVED = 18;

const Style TABLE_HEAD = term::fg_bg(Color::Black, Color::White);
const Style DIM = term::fg(Color::DarkGray);
const Style GRAY = term::fg(Color::Gray);
const Style RESET = term::fg(Color::Reset);

std::string pad_to(std::string s, std::size_t n) {
  // Measures display width, so a wide character counts as two columns. Longer strings are returned
  // unchanged.
  const std::size_t c = term::display_width(s);
  if (c < n) s += std::string(n - c, ' ');
  return s;
}

std::string fit_question(std::string_view question, std::size_t q) {
  // The question is trimmed, cleaned of terminal control text, cut to q columns and padded, so the
  // HIT column lines up across rows.
  const std::string text = store::sanitize_terminal_text(util::trim_white_space(question));
  return pad_to(term::fit_width(text, q), q);
}

void paragraph(term::Buffer& buf, Rect area, std::vector<Line> lines) {
  term::Paragraph{std::move(lines), {}, term::Alignment::Left}.render(area, buf);
}

}  // namespace

MemoryList::MemoryList(std::vector<store::InferenceRecord> rows, std::uint64_t total)
    : rows_(std::move(rows)), total_(total) {}

std::optional<MemoryFailure> MemoryList::take_failure() {
  // Moving out of an optional leaves it engaged, so it is reset explicitly to hand each failure
  // over only once.
  auto f = std::move(failure_);
  failure_.reset();
  return f;
}

// At least 1, so before the first draw the keys still move the selection and the window checks
// still see a page.
std::uint64_t MemoryList::page() const { return std::max<std::uint64_t>(page_rows_, 1); }

MemoryWindow MemoryList::read_window(store::StoreRef at, MemoryWindowRead read, std::uint8_t order) {
  MemoryWindow window{read, {}, std::nullopt};
  // The request is echoed back with the result so show_window can check its generation.
  if (auto rows = store::memory_page(at, read.start, read.limit, order)) window.rows = std::move(*rows);
  else window.failure = MemoryFailure{"The stored answers could not be read", rows.error()};
  return window;
}

MemoryTop MemoryList::read_top(store::StoreRef at, std::uint8_t order) {
  MemoryTop top;
  const auto total = store::count_memory_rows(at);
  // A failed count leaves total at 0, so no page is read and the list shows as empty with the
  // failure kept.
  if (!total) top.failure = MemoryFailure{"The stored answers could not be counted", total.error()};
  top.total = total.value_or(0);
  if (top.total == 0) return top;
  if (auto rows = store::memory_page(at, 0, MEMORY_WINDOW_ROWS, order)) top.rows = std::move(*rows);
  else if (!top.failure) top.failure = MemoryFailure{"The stored answers could not be read", rows.error()};
  return top;
}

void MemoryList::show_top(MemoryTop top) {
  window_read_ = false;
  // The first failure wins until take_failure. window_in_flight_ stays set until the stale read
  // returns through show_window, which clears it.
  if (top.failure && !failure_) failure_ = std::move(top.failure);
  total_ = top.total;
  offset_ = 0;
  rows_ = std::move(top.rows);
  selected_ = 0;
  scroll_ = 0;
  ++generation_;
}

void MemoryList::clear() {
  window_read_ = false;
  ++generation_;
  rows_.clear();
  total_ = 0;
  offset_ = 0;
  selected_ = 0;
  scroll_ = 0;
}

void MemoryList::push(const store::InferenceRecord& record) {
  ++total_;
  // The count always grows. The row is shown only when the window starts at the top, and it is
  // trimmed back to MEMORY_WINDOW_ROWS.
  if (offset_ != 0) return;
  rows_.insert(rows_.begin(), record);
  if (rows_.size() > MEMORY_WINDOW_ROWS) rows_.pop_back();
}

// The visible rows lie inside the window, away from its edges (except at the ends of
// the listing).
bool MemoryList::window_covers_scroll() const {
  // Example: the window is 0..149 of 400 rows, the page is 10, and 130 Down presses set the scroll
  // to 121. need is 131, and 150 is not at least 156, so the window no longer covers. The next
  // read then starts at 121−50=71.
  const std::uint64_t n = rows_.size();
  const std::uint64_t end = offset_ + n;
  const std::uint64_t need = std::min(total_, scroll_ + page());
  // An empty window over a non-empty listing never covers.
  return (n > 0 || total_ == 0) && scroll_ >= offset_ && end >= need &&
         (scroll_ >= offset_ + WINDOW_MARGIN || offset_ == 0) && (end >= need + WINDOW_MARGIN || end >= total_);
}

std::optional<MemoryWindowRead> MemoryList::next_window_read() {
  if (window_in_flight_ || window_covers_scroll()) return std::nullopt;
  const std::uint64_t start = scroll_ > WINDOW_LEAD ? scroll_ - WINDOW_LEAD : 0;
  // A window already read from there is all a read could give (a page taller than the
  // window's margins allow, or a listing that another writer cut short of the count).
  if ((!rows_.empty() || window_read_) && start == offset_) return std::nullopt;
  // Marked before the read is returned, so later ticks ask nothing until show_window clears the
  // mark.
  window_in_flight_ = true;
  return MemoryWindowRead{start, MEMORY_WINDOW_ROWS, generation_};
}

bool MemoryList::show_window(MemoryWindow window) {
  // Cleared first, so a stale or failed read still lets the next ask through.
  window_in_flight_ = false;
  if (window.read.generation != generation_) return false;
  // A failed read leaves rows_, offset_ and window_read_ as they were, so the same start is asked
  // again at the next check.
  if (window.failure) {
    if (!failure_) failure_ = std::move(window.failure);
    return false;
  }
  rows_ = std::move(window.rows);
  offset_ = window.read.start;
  // Set even for an empty result, so a listing cut short below the count is not read at the same
  // start again.
  window_read_ = true;
  return true;
}

std::optional<store::InferenceRecord> MemoryList::row_at(std::uint64_t index) const {
  // The index is into the whole listing, so it is shifted by offset_ into rows_.
  if (index >= offset_ && index < offset_ + rows_.size()) return rows_[index - offset_];
  return std::nullopt;
}

MemoryKeyResult MemoryList::handle_key(const term::KeyEvent& key) {
  using term::KeyCode;
  using Action = MemoryKeyResult::Action;
  const std::uint64_t pg = page();
  auto open_row = [&](Action action) -> MemoryKeyResult {
    // An empty list, or a selection past the count, asks nothing. A row outside the window goes
    // out with its index only.
    if (total_ == 0 || selected_ >= total_) return {};
    return {action, selected_, row_at(selected_)};
  };
  if (key.code == KeyCode::Enter) return open_row(Action::Open);
  if (key.code == KeyCode::Delete || key.is_char(U'd')) return open_row(Action::Delete);
  // When no selection move happened, the scroll is left alone. Example: End on 400 rows with a
  // page of 10 selects 399 and scrolls to 390.
  if (!move_selection(selected_, total_, key, pg)) return {};
  // Home shows the top of the list; the other keys only keep the selection in view.
  if (key.code == KeyCode::Home || key.is_char(U'g')) scroll_ = 0;
  else if (selected_ < scroll_) scroll_ = selected_;
  else if (selected_ >= scroll_ + pg) scroll_ = selected_ - pg + 1;
  return {};
}

void MemoryList::draw(term::Buffer& buf, Rect body, const MemoryLook& look) {
  const auto parts = term::vertical(body, {Constraint::length(1), Constraint::length(1), Constraint::min(0)});
  const std::string stats = std::to_string(total_) + " records \xc2\xb7 " + std::to_string(look.reserved_gb) + " GB reserved";
  paragraph(buf, parts[0], {Line({{stats, DIM}, {"   \xc2\xb7   d: delete", DIM}})});
  const Rect list = parts[2];
  const bool locality = look.sharding_mode == 0;
  const std::size_t reserved = locality ? LOCALITY_RESERVED : BLIND_RESERVED;
  const std::size_t q = list.width > reserved ? list.width - reserved : 0;
  std::vector<Span> head = {{pad_to("DATE", DATE_COLUMN), TABLE_HEAD}, {"  ", TABLE_HEAD}, {pad_to("QUESTION", q), TABLE_HEAD}};
  if (locality) {
    head.push_back({"  ", TABLE_HEAD});
    head.push_back({"HIT (%)", TABLE_HEAD});
  }
  paragraph(buf, parts[1], {Line(std::move(head))});
  // Stored before the early return, so the keys' page follows the height even for an empty list.
  page_rows_ = list.height;
  if (list.height == 0 || total_ == 0) return;
  std::vector<Line> items;
  for (std::uint64_t at = scroll_; at < total_ && items.size() < list.height; ++at) {
    // Example: with the window at 0..149 and the scroll at 148, rows 148 and 149 are drawn and
    // placeholders follow.
    if (at < offset_ || at - offset_ >= rows_.size()) {
      // Not read yet: the row's place is kept until the window read is taken in.
      items.push_back(Line({{pad_to(std::string(MEMORY_PLACEHOLDER), DATE_COLUMN), DIM}}));
      continue;
    }
    const auto& row = rows_[static_cast<std::size_t>(at - offset_)];
    std::vector<Span> spans = {{format_date_time(look.date_format, row.time), GRAY}, {"  ", {}}, {fit_question(row.question, q), RESET}};
    if (locality) {
      char hit[32];
      // Right-aligned in HIT_COLUMN columns with two decimals.
      std::snprintf(hit, sizeof hit, "%*.2f", static_cast<int>(HIT_COLUMN), static_cast<double>(row.locality));
      spans.push_back({"  ", {}});
      spans.push_back({hit, GRAY});
    }
    items.push_back(Line(std::move(spans)));
  }
  if (items.empty()) return;
  // The highlight is relative to the scroll. A selection above the scroll goes on the first row,
  // and one below the page on its last row.
  const std::size_t highlighted = selected_ > scroll_ ? static_cast<std::size_t>(selected_ - scroll_) : 0;
  term::List{std::move(items), term::fg_bg(Color::Black, Color::White), std::min(highlighted, static_cast<std::size_t>(list.height) - 1)}
      .render(list, buf);
}

}  // namespace kelvo::tui
