// The MEMORY list's window reads, without a store: which read the scroll asks for, that
// one is in flight at a time, what a late or failed read does, and the frame while
// rows are not read yet.
#include <gtest/gtest.h>

#include <functional>

#include "term/terminal.h"
#include "tui/memory_list.h"

namespace kelvo::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;

store::InferenceRecord numbered(std::uint64_t i) {
  store::InferenceRecord r;
  r.question = "row " + std::to_string(i);
  r.time = {2024, 3, 5, 7, 9};
  return r;
}

// What a store of `total` rows named by their index would give for this read.
MemoryWindow answered(const MemoryWindowRead& read, std::uint64_t total) {
  MemoryWindow w{read, {}, std::nullopt};
  for (std::uint64_t i = read.start; i < std::min(total, read.start + read.limit); ++i) w.rows.push_back(numbered(i));
  return w;
}

// 400 rows, the first window read, ten rows a page.
MemoryList list_of_400() {
  MemoryList list(answered({0, MEMORY_WINDOW_ROWS, 0}, 400).rows, 400);
  list.set_page_rows(10);
  return list;
}

void press(MemoryList& list, KeyCode code, int times = 1) {
  for (int i = 0; i < times; ++i) (void)list.handle_key(KeyEvent::key(code));
}

TEST(MemoryListWindow, ReadsFollowTheScrollOneAtATime) {
  struct Case {
    std::string name;
    std::function<void(MemoryList&)> before;  // keys and reads taken in before the last ask
    std::optional<std::uint64_t> asks;        // the start of the read asked for next, if any
  };
  const Case cases[] = {
      {"the first window covers the top", [](MemoryList&) {}, std::nullopt},
      {"near the window's end", [](MemoryList& l) { press(l, KeyCode::Down, 130); }, 71},
      {"past the window, by End", [](MemoryList& l) { press(l, KeyCode::End); }, 340},
      {"a second ask while one is in flight",
       [](MemoryList& l) {
         press(l, KeyCode::End);
         ASSERT_TRUE(l.next_window_read());
         press(l, KeyCode::PageUp, 3);
       },
       std::nullopt},
      {"the read taken in, the scroll moved on meanwhile: the latest scroll decides",
       [](MemoryList& l) {
         press(l, KeyCode::End);
         const auto read = l.next_window_read();
         ASSERT_TRUE(read);
         press(l, KeyCode::PageUp, 12);
         EXPECT_TRUE(l.show_window(answered(*read, 400)));
       },
       229},
      {"the read taken in covers the scroll",
       [](MemoryList& l) {
         press(l, KeyCode::End);
         const auto read = l.next_window_read();
         ASSERT_TRUE(read);
         EXPECT_TRUE(l.show_window(answered(*read, 400)));
       },
       std::nullopt},
      {"a read asked before a reload is dropped, and the top is read again from there",
       [](MemoryList& l) {
         press(l, KeyCode::End);
         const auto read = l.next_window_read();
         ASSERT_TRUE(read);
         l.show_top({answered({0, MEMORY_WINDOW_ROWS, 0}, 400).rows, 400, std::nullopt});
         EXPECT_FALSE(l.show_window(answered(*read, 400)));
         EXPECT_EQ(l.offset(), 0u);
         EXPECT_EQ(l.rows().front().question, "row 0");
       },
       std::nullopt},
      {"a failed read keeps the rows shown and is asked again at the next key",
       [](MemoryList& l) {
         press(l, KeyCode::End);
         const auto read = l.next_window_read();
         ASSERT_TRUE(read);
         EXPECT_FALSE(l.show_window({*read, {}, MemoryFailure{"The stored answers could not be read", "database is locked"}}));
         EXPECT_EQ(l.rows().size(), MEMORY_WINDOW_ROWS);
         ASSERT_TRUE(l.take_failure());
         press(l, KeyCode::Up);
       },
       340},
      {"a page taller than the window allows asks once, not again and again",
       [](MemoryList& l) {
         l.set_page_rows(90);
         press(l, KeyCode::PageDown, 3);
         const auto read = l.next_window_read();
         ASSERT_TRUE(read);
         EXPECT_TRUE(l.show_window(answered(*read, 400)));
       },
       std::nullopt},
      {"a read finding no rows there (another writer trimmed the store) asks once, not again and again",
       [](MemoryList& l) {
         press(l, KeyCode::End);
         const auto read = l.next_window_read();
         ASSERT_TRUE(read);
         EXPECT_TRUE(l.show_window(answered(*read, 100)));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryList list = list_of_400();
    c.before(list);
    const auto read = list.next_window_read();
    ASSERT_EQ(read.has_value(), c.asks.has_value());
    if (!read) continue;
    EXPECT_EQ(read->start, *c.asks);
    EXPECT_EQ(read->limit, MEMORY_WINDOW_ROWS);
    EXPECT_EQ(read->generation, list.generation());
    EXPECT_TRUE(list.window_read_in_flight());
  }
}

// Enter and d on a row the window holds carry it; on one it does not, only its index.
TEST(MemoryListWindow, KeysOnRowsNotReadCarryTheirIndex) {
  MemoryList list = list_of_400();
  press(list, KeyCode::Down, 5);
  auto held = list.handle_key(KeyEvent::key(KeyCode::Enter));
  EXPECT_EQ(held.action, MemoryKeyResult::Action::Open);
  ASSERT_TRUE(held.row);
  EXPECT_EQ(held.row->question, "row 5");
  press(list, KeyCode::End);
  auto unread = list.handle_key(KeyEvent::character(U'd'));
  EXPECT_EQ(unread.action, MemoryKeyResult::Action::Delete);
  EXPECT_EQ(unread.index, 399u);
  EXPECT_FALSE(unread.row);
}

// The rows read are drawn where they belong and the others as placeholders; the
// highlight stays on the selection either way.
TEST(MemoryListWindow, RowsNotReadYetAreDrawnAsPlaceholders) {
  const std::string mark(MEMORY_PLACEHOLDER);
  struct Case {
    std::string name;
    std::uint64_t window_start;  // a window of MEMORY_WINDOW_ROWS read from here
    std::uint64_t scroll;
    std::vector<std::string> rows;  // the first four rows of the list, as drawn
  };
  const Case cases[] = {
      {"below the window", 0, 148, {"row 148", "row 149", mark, mark}},
      {"above the window", 200, 198, {mark, mark, "row 200", "row 201"}},
      {"inside the window", 200, 300, {"row 300", "row 301", "row 302", "row 303"}},
      {"far from it", 0, 390, {mark, mark, mark, mark}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryList list(answered({0, MEMORY_WINDOW_ROWS, 0}, 400).rows, 400);
    ASSERT_TRUE(list.show_window(answered({c.window_start, MEMORY_WINDOW_ROWS, list.generation()}, 400)));
    list.scroll_to(c.scroll);
    list.select(c.scroll + 1);
    term::TestBackend backend(60, 6);
    term::Terminal t(backend);
    ASSERT_TRUE(t.init());
    t.draw([&](term::Buffer& b, term::Rect a) { list.draw(b, a, MemoryLook{0, 1, 1}); });
    for (std::size_t r = 0; r < c.rows.size(); ++r) {
      const std::string drawn = backend.row(static_cast<std::uint16_t>(2 + r));
      EXPECT_NE(drawn.find(c.rows[r]), std::string::npos) << "row " << r << ": " << drawn;
      if (c.rows[r] == mark) {
        EXPECT_EQ(drawn.find("2024"), std::string::npos) << drawn;
      }
      EXPECT_EQ(backend.screen().at(0, static_cast<std::uint16_t>(2 + r)).bg == term::Color::White, r == 1) << "row " << r;
    }
  }
}

}  // namespace
}  // namespace kelvo::tui
