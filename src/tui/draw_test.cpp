// Frames drawn from App states: texts, colours, sizes written back, and tiny terminals.
#include <gtest/gtest.h>

#include <functional>

#include "tui/app.h"
#include "tui/app_probe.h"
#include "tui/dates.h"
#include "term/terminal.h"
#include "term/unicode.h"
#include "tui/terms.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::tui {
namespace {

using term::Color;

// Draws one frame of the App on a fresh backend of w x h. Between frames only the App's own state
// carries over, such as the page sizes that drawing writes back.
std::string frame(App& app, std::uint16_t w, std::uint16_t h, term::TestBackend* out = nullptr) {
  term::TestBackend backend(w, h);
  term::Terminal t(backend);
  EXPECT_TRUE(t.init());
  t.draw([&](term::Buffer& b, term::Rect a) { app.draw(b, a); });
  // Copies the backend out so that the caller can inspect cells and styles after the local backend
  // is gone.
  if (out) *out = backend;
  return backend.text();
}

// A fixed record. Its time shows as "05.03.2024 07:09" under date format 0, and its locality of 85
// prints as "85.00" in the HIT column.
store::InferenceRecord row(std::string q, float locality = 85.0f) {
  store::InferenceRecord r;
  r.question = std::move(q);
  r.content = "content";
  r.provider = "OpenAI";
  r.model = "gpt-4o";
  r.locality = locality;
  r.time = {2024, 3, 5, 7, 9};
  return r;
}

// Builds an App on the Memory tab with records named "question number i". edit can change the
// records before the MemoryList is built from them.
App memory_app(std::size_t rows, const std::function<void(std::vector<store::InferenceRecord>&)>& edit = {}) {
  App app;
  AppProbe::tab(app) = Tab::Memory;
  std::vector<store::InferenceRecord> list;
  for (std::size_t i = 0; i < rows; ++i) list.push_back(row("question number " + std::to_string(i)));
  if (edit) edit(list);
  AppProbe::memory(app) = MemoryList(std::move(list), rows);
  return app;
}

// The same stored time in each of the four layouts, chosen by index.
TEST(Draw, DateFormats) {
  const store::RecordTime t{2024, 3, 5, 7, 9};
  EXPECT_EQ(format_date_time(0, t), "05.03.2024 07:09");
  EXPECT_EQ(format_date_time(1, t), "2024-03-05 07:09");
  EXPECT_EQ(format_date_time(2, t), "03/05/2024 07:09");
  EXPECT_EQ(format_date_time(3, t), "2024/03/05 07:09");
}

// At 40 x 5, row 0 holds the header and row 4 holds the footer. b.row drops the trailing blanks,
// which is why the footer text is shorter than the 40-column row whose last cell is still green.
TEST(Draw, HeaderAndFooter) {
  App app;
  term::TestBackend b(1, 1);
  frame(app, 40, 5, &b);
  EXPECT_EQ(b.row(0), "                 KELVO          PEERS: 0");
  EXPECT_EQ(b.screen().at(0, 0).bg, Color::Green);
  EXPECT_EQ(b.row(4), "tab: switch  ASK  MEMORY  SETTINGS");
  EXPECT_EQ(b.screen().at(13, 4).bg, Color::White);  // the selected tab
  EXPECT_EQ(b.screen().at(39, 4).bg, Color::Green);   // the filling run
  frame(app, 4, 3, &b);
  EXPECT_EQ(b.row(0), "KELV");  // narrower than the name: it starts at the left edge
  // row_text keeps the trailing blanks that row drops: the 34-column footer text plus 2 filling
  // columns makes up the full 36 columns.
  frame(app, 36, 3, &b);
  EXPECT_EQ(b.screen().row_text(2), "tab: switch  ASK  MEMORY  SETTINGS  ");
}

// The counter's colour depends on the character count: gray up to 71, yellow from 72 to 79, red at
// 80. On a 10-row terminal the counter is row 8 and the input is just above it.
TEST(Draw, AskInputAndCounterColours) {
  struct Case {
    std::size_t chars;
    Color colour;
  } cases[] = {{0, Color::DarkGray}, {71, Color::DarkGray}, {72, Color::Yellow}, {79, Color::Yellow}, {80, Color::Red}};
  for (const auto& c : cases) {
    App app;
    AppProbe::ask(app).insert(std::string(c.chars, 'a'));
    term::TestBackend b(1, 1);
    frame(app, 100, 10, &b);
    const std::string counter = std::to_string(c.chars) + "/80";
    EXPECT_EQ(b.row(8).substr(b.row(8).size() - counter.size()), counter);
    EXPECT_EQ(b.screen().at(99, 8).fg, c.colour) << c.chars;
    // An empty input shows the placeholder, with its first cell reversed as the cursor.
    if (c.chars == 0) {
      EXPECT_EQ(b.row(7), "Ask the network ...");
      EXPECT_EQ(b.screen().at(0, 7).modifier, term::Modifier::REVERSED);
    }
    // Drawing writes the input's wrap width back into the App, equal to the 100-column terminal
    // here.
    EXPECT_EQ(AppProbe::ask(app).wrap_width(), 100u);
  }
  // Too many wrapped rows for a low terminal: the first ones are drawn.
  App low;
  // Thirty characters at width 10 wrap into three rows, but a 4-row terminal leaves room for only
  // one input row and the counter.
  AppProbe::ask(low).insert("aaaaaaaaaabbbbbbbbbbcccccccccc");
  term::TestBackend b(1, 1);
  frame(low, 10, 4, &b);
  EXPECT_EQ(b.row(1), "aaaaaaaaaa");
  // The counter is right-aligned within the 10 columns.
  EXPECT_EQ(b.row(2), "     30/80");
}

// The ASK line by one width model: the rows the buffer shows, the cursor's cell and
// the wrap agree on every kind of text, and the counter stays in characters.
TEST(Draw, AskLineCursorAndWrapByClusters) {
  // Multi-code-point clusters. The case table gives their columns through cursor_x and their code
  // points through count.
  const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
  const std::string flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";
  struct Case {
    std::string text;
    std::uint16_t width;
    int lefts;  // Left presses from the end
    std::vector<std::string> rows;
    std::uint16_t cursor_x, cursor_row;
    // Each case fixes the rows shown, the one reversed cell marking the cursor, and the counter.
    // The counter counts code points, not clusters or columns.
    std::size_t count;
  } cases[] = {
      {"hello", 20, 0, {"hello"}, 5, 0, 5},
      {"\xe4\xb8\xad\xe6\x96\x87", 20, 1, {"\xe4\xb8\xad\xe6\x96\x87"}, 2, 0, 2},
      {"e\xcc\x81" "e\xcc\x81", 20, 1, {"e\xcc\x81" "e\xcc\x81"}, 1, 0, 4},
      {"x" + family + "y", 20, 0, {"x" + family + "y"}, 4, 0, 7},
      {"x" + family + "y", 20, 1, {"x" + family + "y"}, 3, 0, 7},
      {"x" + family + "y", 20, 2, {"x" + family + "y"}, 1, 0, 7},
      {flag + flag, 20, 1, {flag + flag}, 2, 0, 4},
      {"abc" + family + "y", 4, 0, {"abc", family + "y"}, 3, 1, 9},  // the wrap moves whole clusters
      {"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", 5, 0, {"\xe4\xb8\xad\xe6\x96\x87", "\xe5\xad\x97"}, 2, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.width) + " left " + std::to_string(c.lefts));
    App app;
    AppProbe::ask(app).insert(c.text);
    // Left moves by whole clusters. In the second case (count 2), one Left puts the cursor at
    // column 2, so each of those two characters takes two columns.
    for (int i = 0; i < c.lefts; ++i) app.handle_event(term::KeyEvent::key(term::KeyCode::Left));
    term::TestBackend b(1, 1);
    frame(app, c.width, 10, &b);
    // The input rows end just above row 8, the counter row, so the first one is 8 minus their
    // number.
    const auto first_row = static_cast<std::uint16_t>(8 - c.rows.size());
    for (std::size_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(b.row(static_cast<std::uint16_t>(first_row + r)), c.rows[r]);
    // Cells covered by the right half of a wide cluster are skipped, so a wide cursor cluster
    // counts only once.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> reversed;
    for (std::uint16_t y = first_row; y < 8; ++y)
      for (std::uint16_t x = 0; x < c.width; ++x)
        if (!b.screen().at(x, y).is_covered() && (b.screen().at(x, y).modifier & term::Modifier::REVERSED)) reversed.push_back({x, static_cast<std::uint16_t>(y - first_row)});
    ASSERT_EQ(reversed.size(), 1u);
    EXPECT_EQ(reversed[0], std::make_pair(c.cursor_x, c.cursor_row));
    const std::string counter = std::to_string(c.count) + "/80";
    EXPECT_EQ(b.row(8).substr(b.row(8).size() - counter.size()), counter);
  }
  // Backspace takes the whole joined emoji.
  App app;
  AppProbe::ask(app).insert("x" + family + "y");
  app.handle_event(term::KeyEvent::key(term::KeyCode::Left));
  app.handle_event(term::KeyEvent::key(term::KeyCode::Backspace));
  EXPECT_EQ(AppProbe::ask(app).chars(), (std::vector<char32_t>{U'x', U'y'}));
}

// With no records, the 8-row frame still draws the status row and the headings. It writes back 4
// page rows: 8 rows minus header, status, headings and footer.
TEST(Draw, MemoryList) {
  App empty = memory_app(0);
  term::TestBackend b(1, 1);
  frame(empty, 60, 8, &b);
  EXPECT_EQ(b.row(1), "0 records \xc2\xb7 1 GB reserved   \xc2\xb7   d: delete");
  EXPECT_EQ(b.row(2), "DATE              QUESTION                           HIT (%)");
  EXPECT_EQ(b.row(3), "");
  EXPECT_EQ(AppProbe::memory(empty).page_rows(), 4u);

  // The padded question is trimmed and then cut to the 33-column QUESTION column: 32 columns of
  // text plus "…". This keeps HIT in place.
  App app = memory_app(3, [](auto& rows) { rows[1].question = "  a question far too long for its column of thirty-three  "; });
  AppProbe::memory(app).select(1);
  frame(app, 60, 8, &b);
  EXPECT_EQ(b.row(3), "05.03.2024 07:09  question number 0                    85.00");
  EXPECT_EQ(b.row(4), "05.03.2024 07:09  a question far too long for its \xe2\x80\xa6    85.00");
  // The selected row's white background spans all 60 columns, from the first cell to the last.
  EXPECT_EQ(b.screen().at(0, 4).bg, Color::White);  // the highlight covers the row
  EXPECT_EQ(b.screen().at(59, 4).bg, Color::White);
  EXPECT_EQ(b.screen().at(0, 3).fg, Color::Gray);

  // A CJK question is cut by columns: the HIT column stays in its place.
  auto rows = AppProbe::memory(app).rows();
  // Twenty wide characters take 40 columns. The check below proves the row is still exactly 60
  // columns wide with 85.00 at its end.
  rows[2].question = "\xe5\xa6\x82\xe4\xbd\x95\xe5\x9c\xa8\xe7\xba\xbf\xe7\xa8\x8b\xe4\xb9\x8b\xe9\x97\xb4"
                                "\xe5\xae\x89\xe5\x85\xa8\xe5\x9c\xb0\xe5\x85\xb1\xe4\xba\xab\xe5\x8f\xaf\xe5\x8f\x98"
                                "\xe7\x9a\x84\xe6\x95\xb0\xe6\x8d\xae\xe5\x91\xa2";  // 20 wide characters
  AppProbe::memory(app) = MemoryList(rows, 3);
  AppProbe::memory(app).select(1);
  frame(app, 60, 8, &b);
  EXPECT_EQ(term::display_width(b.row(5)), 60u);
  EXPECT_EQ(b.row(5).substr(b.row(5).size() - 5), "85.00");

  // Without the HIT column the question gets 42 columns: 41 of text plus "…".
  AppProbe::settings(app).sharding_mode = 1;  // Blind swarm: no HIT column, 9 more for the question
  frame(app, 60, 8, &b);
  EXPECT_EQ(b.row(2), "DATE              QUESTION");
  EXPECT_EQ(b.row(4), "05.03.2024 07:09  a question far too long for its column of\xe2\x80\xa6");

  AppProbe::memory(app).scroll_to(2);  // a selection above the window highlights the first visible row
  frame(app, 60, 8, &b);
  EXPECT_EQ(b.row(3).substr(0, 10), "05.03.2024");
  EXPECT_EQ(b.screen().at(0, 3).bg, Color::White);
}

// The viewer's title row changes layout with the width. At 49 it shows only the model. From 50 it
// uses the short "P:"/"M:" labels. At 75 it uses full labels with the model id cut. Every width
// fills exactly w columns with the green bar.
TEST(Draw, ViewerTitleVariants) {
  struct Case {
    std::uint16_t w;
    std::string start;
  } cases[] = {
      {49, "  gpt-4o-long-model-name"}, {50, "  P: OpenAI \xe2\x94\x82 M: gpt-4o"},
      {59, "  P: OpenAI"}, {60, "  P: OpenAI"}, {69, "  P: OpenAI"}, {70, "  P: OpenAI"},
      {74, "  P: OpenAI"}, {75, "  PROVIDER: OpenAI  \xe2\x94\x82  MODEL: gpt-4o-long-model-\xe2\x80\xa6  \xe2\x94\x82  DATE: 05.03.2024 07:09"},
  };
  for (const auto& c : cases) {
    App app;
    Viewer v("line", ViewerHeader{"OpenAI", "gpt-4o-long-model-name", "05.03.2024 07:09"});
    AppProbe::viewer(app) = v;
    term::TestBackend b(1, 1);
    frame(app, c.w, 6, &b);
    // A blank is prepended because each expected start has two leading blanks where the row has
    // one.
    EXPECT_EQ((" " + b.screen().row_text(1)).substr(0, c.start.size()), c.start) << c.w;
    EXPECT_EQ(term::display_width(b.screen().row_text(1)), c.w);
    EXPECT_EQ(b.screen().at(static_cast<std::uint16_t>(c.w - 1), 1).bg, Color::Green) << c.w;  // the bar fills the row
  }
  // A streaming swarm answer shows the long markers at 80 columns and only "Swarm" and the short
  // streaming marker at 55.
  App swarm;
  AppProbe::viewer(swarm) = Viewer::swarm_answer("x", "OpenAI", "m", "d");
  AppProbe::viewer(swarm)->set_streaming(true);
  term::TestBackend b(1, 1);
  frame(swarm, 80, 6, &b);
  EXPECT_NE(b.row(1).find("Unverified (swarm)"), std::string::npos);
  EXPECT_NE(b.row(1).find("[SWARM]  [STREAMING \xe2\x97\x8f]"), std::string::npos);
  frame(swarm, 55, 6, &b);
  EXPECT_NE(b.row(1).find("Swarm"), std::string::npos);
  EXPECT_NE(b.row(1).find("[\xe2\x97\x8f]"), std::string::npos);
  EXPECT_EQ(b.row(1).find("[SWARM]"), std::string::npos);

  // The terms viewer titles itself with its own heading instead of provider and model.
  App legal;
  AppProbe::viewer(legal) = build_terms_viewer();
  frame(legal, 69, 6, &b);
  EXPECT_EQ(b.row(1).substr(0, 27), " TERMS OF SERVICE (v2.0.0) ");
}

TEST(Draw, ViewerScrollPastTheEndShowsTheLastPage) {
  App app;
  std::string text;
  for (int i = 1; i <= 20; ++i) text += "line " + std::to_string(i) + "\n";
  Viewer v(text, ViewerHeader{"OpenAI", "m", "d"});
  v.scroll_to(1000);
  AppProbe::viewer(app) = v;
  term::TestBackend b(1, 1);
  frame(app, 80, 8, &b);
  EXPECT_EQ(b.row(2), "line 16");
  EXPECT_EQ(b.row(6), "line 20");
  EXPECT_EQ(b.row(1).substr(b.row(1).size() - 13), " [L 16-20/20]");
  EXPECT_EQ(b.row(7), "esc: back    ASK  MEMORY  SETTINGS");
  EXPECT_EQ(AppProbe::body(app).height, 6u);
  // A 3-row terminal leaves one body row, which is used for text, not for the title.
  App one_row;
  AppProbe::viewer(one_row) = v;
  frame(one_row, 80, 3, &b);
  EXPECT_EQ(b.row(1), "line 20");  // one body row: no title
}

// A streaming answer at 80 x 24 with a long model id: the id is cut, the date, the
// marker and the line indicator stay whole. Enlarged from 80 x 10 at the last page,
// the first PageUp moves one page of what is shown.
TEST(Draw, ViewerAt80x24AfterEnlarging) {
  App app;
  std::string text;
  for (int i = 1; i <= 100; ++i) text += "line " + std::to_string(i) + "\n";
  Viewer v(text, ViewerHeader{"OpenAI", "accounts/fireworks/models/llama-v3p1-405b-instruct-long", "20.01.2026 20:00"});
  v.set_streaming(true);
  AppProbe::viewer(app) = v;
  term::TestBackend b(1, 1);
  frame(app, 80, 10, &b);
  app.handle_event(term::KeyEvent::key(term::KeyCode::End));
  frame(app, 80, 10, &b);
  EXPECT_EQ(b.row(2), "line 94");
  frame(app, 80, 24, &b);
  EXPECT_EQ(b.row(2), "line 80");
  EXPECT_EQ(b.row(1), " P: OpenAI \xe2\x94\x82 M: accounts/fi\xe2\x80\xa6 \xe2\x94\x82 D: 20.01.2026 20:00  "
                      "[STREAMING \xe2\x97\x8f] [L 80-100/100]");
  EXPECT_EQ(term::display_width(b.row(1)), 80u);
  // PageUp uses the page size written back by the latest, 24-row frame, so the top line moves from
  // 80 to 61.
  app.handle_event(term::KeyEvent::key(term::KeyCode::PageUp));
  frame(app, 80, 24, &b);
  EXPECT_EQ(b.row(2), "line 61");
  EXPECT_NE(b.row(1).find("[L 61-81/100]"), std::string::npos) << b.row(1);
}

// With the publisher unknown, the dialog shows the note and no second choice. With it known, the
// second choice appears in red and the box grows by one row.
TEST(Draw, DeleteDialogOverMemoryToo) {
  App app = memory_app(2);
  AppProbe::modal(app) = DeleteDialog(AppProbe::memory(app).rows()[0], false);
  term::TestBackend b(1, 1);
  frame(app, 40, 14, &b);
  // 36 wide, 7 high, centred in the 12-row body.
  EXPECT_EQ(b.row(4).substr(2), "\xe2\x94\x8c Delete this record? \xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90" "00");  // the list shows on both sides
  EXPECT_NE(b.row(5).find("1 \xc2\xb7 Delete & block THIS"), std::string::npos);
  EXPECT_NE(b.row(7).find("(publisher unknown"), std::string::npos);
  EXPECT_NE(b.row(9).find("Esc \xc2\xb7 Cancel"), std::string::npos);
  // The box's left border at column 2, (40 - 36) / 2, is drawn in green.
  EXPECT_EQ(b.screen().at(2, 4).fg, Color::Green);
  AppProbe::modal(app) = DeleteDialog(AppProbe::memory(app).rows()[0], true);
  frame(app, 40, 14, &b);
  EXPECT_NE(b.row(6).find("2 \xc2\xb7 Delete & block EVERYTHING"), std::string::npos);  // 8 rows high
  EXPECT_EQ(b.screen().at(3, 6).fg, Color::Red);
}

// These tests run under a temporary HOME because the SETTINGS body reads from the store.
class DrawInHome : public testing::TempHomeTest {};

// A modal takes every key while it is open, so it is on screen over whatever lies
// under it: every tab and an open viewer. Esc closes it and leaves the viewer.
TEST_F(DrawInHome, EveryModalShowsOverEveryBodyAndEscClosesOnlyIt) {
  // Each modal kind is drawn over each tab, with and without a viewer open, at 80 x 24.
  struct Case {
    std::string name;
    std::function<Modal()> make;
    std::string title;  // in the box's top border
  } cases[] = {
      {"picker", [] { return Modal(Picker("Select date format", {"a", "b"}, 0, 0)); }, "Select date format (2 items)"},
      {"confirm", [] { return Modal(ConfirmDialog("Clear local storage?", "m", 2)); }, " Clear local storage? "},
      {"browser", [] { return Modal(FileBrowser::create("Backup Database", BrowserMode::Backup, nullptr)); }, " Backup Database ("},
      {"delete", [] { return Modal(DeleteDialog(store::InferenceRecord{}, false)); }, " Delete this record? "},
  };
  for (const auto& c : cases)
    for (Tab tab : {Tab::Search, Tab::Memory, Tab::Settings})
      for (bool viewer : {false, true}) {
        App app;
        AppProbe::tab(app) = tab;
        if (viewer) AppProbe::viewer(app) = Viewer("# An answer under the modal");
        AppProbe::modal(app) = c.make();
        const std::string screen = frame(app, 80, 24);
        EXPECT_NE(screen.find(c.title), std::string::npos) << c.name << " tab " << tab_name(tab) << " viewer " << viewer << "\n" << screen;
        // Esc is consumed by the modal alone: it closes, and the viewer stays open exactly when it
        // was open before.
        app.handle_event(term::KeyEvent::key(term::KeyCode::Esc));
        EXPECT_FALSE(app.modal()) << c.name;
        EXPECT_EQ(app.viewer().has_value(), viewer) << c.name;
      }
}

// With the terms gate on and no viewer, the footer shows the accept hint and fills to column 119.
// The body keeps showing the Ask tab's placeholder.
TEST(Draw, GateHintsWithoutAViewer) {
  App app;
  AppProbe::terms_gate(app) = true;
  term::TestBackend b(1, 1);
  frame(app, 120, 6, &b);
  EXPECT_EQ(b.row(5).substr(0, 34), " [ Enter / Y : Accept & Connect ] ");
  EXPECT_EQ(b.screen().at(119, 5).bg, Color::Green);
  EXPECT_EQ(b.row(3), "Ask the network ...");  // the body shows the selected tab
}

// The SETTINGS body reads the ban count from the store: a temporary HOME.

// Every screen at every tiny size: no crash, no cell holding a control, no row wider
// than the terminal.
TEST_F(DrawInHome, TinyTerminals) {
  // One state for each screen, modal and kind of text, wide and multi-line included. Each state is
  // rebuilt for every size.
  std::vector<std::function<App()>> states = {
      [] { return App{}; },
      [] { App a; AppProbe::ask(a).insert("a question with 中文 and\na line break"); AppProbe::ask(a).set_cursor(3); return a; },
      [] { return memory_app(30); },
      [] { App a = memory_app(30); AppProbe::modal(a) = DeleteDialog(AppProbe::memory(a).rows()[0], true); return a; },
      [] { App a; AppProbe::viewer(a) = build_terms_viewer(); AppProbe::terms_gate(a) = true; return a; },
      [] { App a; AppProbe::viewer(a) = Viewer::swarm_answer("# 中文\n- item\n```\ncode\n```", "P", "model", "d"); AppProbe::viewer(a)->set_streaming(true); return a; },
      [] { App a; AppProbe::tab(a) = Tab::Settings; return a; },
      [] { App a; AppProbe::tab(a) = Tab::Settings; AppProbe::settings_list(a).edit(SettingRow::API_KEY, "k\xe4\xb8\xad"); return a; },
      [] { App a; AppProbe::tab(a) = Tab::Settings; AppProbe::modal(a) = Picker("p", {"a", "\xe4\xb8\xad\xe6\x96\x87"}, 1, 0); return a; },
      [] { App a; AppProbe::tab(a) = Tab::Settings; AppProbe::modal(a) = FileBrowser::create("b", BrowserMode::Backup, nullptr); return a; },
      [] { App a; AppProbe::tab(a) = Tab::Settings; AppProbe::modal(a) = ConfirmDialog{"t", "a message", 2}; return a; },
  };
  // Every width from 1 to 20 columns and every height from 1 to 5 rows.
  for (std::uint16_t w = 1; w <= 20; ++w)
    for (std::uint16_t h = 1; h <= 5; ++h)
      for (std::size_t s = 0; s < states.size(); ++s) {
        App app = states[s]();
        term::TestBackend b(1, 1);
        frame(app, w, h, &b);
        for (std::uint16_t y = 0; y < h; ++y) {
          // No row may be wider than the terminal, measured in display columns.
          EXPECT_LE(term::display_width(b.screen().row_text(y)), w) << w << "x" << h << " state " << s;
          for (std::uint16_t x = 0; x < w; ++x)
            for (unsigned char ch : b.screen().at(x, y).symbol) ASSERT_FALSE(ch < 0x20 || ch == 0x7f);
        }
      }
}

}  // namespace
}  // namespace kelvo::tui
