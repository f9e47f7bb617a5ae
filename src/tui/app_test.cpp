// The App's start-up and the routing of events to the overlay or tab that owns them.
#include <gtest/gtest.h>

#include "store/database.h"
#include "store/meta.h"
#include "store/records.h"
#include "store/sql.h"
#include "test_env.h"
#include "tui/app.h"
#include "tui/app_probe.h"
#include "tui/terms.h"
#include "store/test_rows.h"
#include "term/terminal.h"
#include "test_store.h"

namespace kelvo::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;
namespace KeyModifiers = term::KeyModifiers;

// Each test gets its own temporary home and store through TempHomeTest.
class AppTest : public testing::TempHomeTest {
 protected:
  // A node side that records how often the App started a node.
  AppServices counting_services() {
    // Each start bumps started_, and the node's channel ends are kept in node_ends_ so they live
    // as long as the fixture.
    return AppServices{[this](const store::StoreHandle&) -> std::optional<p2p::P2pHandle> {
      ++started_;
      auto [handle, ends] = p2p::make_p2p_channels();
      node_ends_.push_back(std::move(ends));
      return std::move(handle);
    }};
  }
  App accepted_app() {
    // Recording the current terms version before start-up means the App opens past the gate and
    // starts its node.
    store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0");
    return AppProbe::started(counting_services());
  }
  int started_ = 0;
  std::vector<p2p::P2pNodeEnds> node_ends_;
};

std::string ask_text(const App& app) {
  std::string s;
  // Each char32_t is narrowed to one char, which holds only for the ASCII text these tests type.
  for (char32_t c : AppProbe::ask(app).chars()) s += static_cast<char>(c);
  return s;
}

// Only an exact "2.0.0" skips the gate; a missing value, one with a trailing space, an older
// version and an empty value all gate. A gated App shows the legal viewer and starts no node.
TEST_F(AppTest, TermsGateAtStartUp) {
  struct Case {
    std::optional<std::string> stored;
    bool gate;
  } cases[] = {{std::nullopt, true}, {"2.0.0 ", true}, {"1.0.0", true}, {"", true}, {"2.0.0", false}};
  for (const auto& c : cases) {
    // The first case stores nothing, so the meta key is still absent when it runs.
    if (c.stored) store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", *c.stored);
    started_ = 0;
    App app = AppProbe::started(counting_services());
    EXPECT_EQ(app.terms_gate(), c.gate) << c.stored.value_or("(none)");
    EXPECT_EQ(app.terms_gate(), c.gate);
    EXPECT_EQ(AppProbe::viewer(app).has_value(), c.gate);
    EXPECT_EQ(started_, c.gate ? 0 : 1);
    if (c.gate) {
      EXPECT_TRUE(AppProbe::viewer(app)->is_legal());
    }
  }
}

// Every case starts from the outdated version "old". Enter, y and Y accept; Esc, q, n and N quit;
// g, G and Tab do neither.
TEST_F(AppTest, GateKeys) {
  struct Case {
    KeyEvent key;
    bool quits;
    bool accepts;
  } cases[] = {
      {KeyEvent::key(KeyCode::Enter), false, true}, {KeyEvent::character(U'y'), false, true},
      {KeyEvent::character(U'Y'), false, true},     {KeyEvent::key(KeyCode::Esc), true, false},
      {KeyEvent::character(U'q'), true, false},     {KeyEvent::character(U'N'), true, false},
      {KeyEvent::character(U'n'), true, false},     {KeyEvent::character(U'g'), false, false},
      {KeyEvent::character(U'G'), false, false},    {KeyEvent::key(KeyCode::Tab), false, false},
  };
  for (const auto& c : cases) {
    store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "old");
    started_ = 0;
    App app = AppProbe::started(counting_services());
    app.handle_event(c.key);
    // Acceptance is written on the store worker, so the test waits for that work before checking
    // meta and the node count.
    ASSERT_TRUE(AppProbe::settle_store_work(app));
    EXPECT_EQ(app.should_quit(), c.quits) << ::testing::PrintToString(static_cast<int>(c.key.code));
    EXPECT_EQ(!app.terms_gate(), c.accepts);
    EXPECT_EQ(started_, c.accepts ? 1 : 0);
    EXPECT_EQ(AppProbe::tab(app), Tab::Search);  // Tab went to the gate, not to switch_tab
    EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "terms_accepted_version"), c.accepts ? std::optional<std::string>("2.0.0") : std::optional<std::string>("old"));
    if (c.accepts) {
      EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "terms_accepted"), "true");
      EXPECT_FALSE(AppProbe::viewer(app));
      // A node already runs after acceptance, so starting the swarm again must not start a second
      // one.
      app.start_swarm();  // a node already runs: no second one
      EXPECT_EQ(started_, 1);
    }
  }
}

// The gate viewer at 60 by 20: Up at the top stays at 0, PageDown and Space at the end stay on the
// last scroll, and PageUp moves back one page.
TEST_F(AppTest, GateScrollStaysInTheDocument) {
  App app = AppProbe::started(counting_services());
  AppProbe::body(app).width = 60;
  AppProbe::body(app).height = 20;
  app.handle_event(KeyEvent::key(KeyCode::Up));
  EXPECT_EQ(AppProbe::viewer(app)->scroll(), 0u);
  app.handle_event(KeyEvent::key(KeyCode::End));
  const std::size_t last = AppProbe::viewer(app)->scroll();
  EXPECT_GT(last, 0u);
  app.handle_event(KeyEvent::key(KeyCode::PageDown));
  app.handle_event(KeyEvent::character(U' '));
  EXPECT_EQ(AppProbe::viewer(app)->scroll(), last);
  app.handle_event(KeyEvent::key(KeyCode::PageUp));
  EXPECT_EQ(AppProbe::viewer(app)->scroll(), last - 19);  // a page is the 19 visible text rows
  app.handle_event(KeyEvent::key(KeyCode::Home));
  EXPECT_EQ(AppProbe::viewer(app)->scroll(), 0u);
}

// Each state is an overlay or an edit that takes its own keys. Ctrl+Shift+C must not quit in any
// of them, and plain Ctrl+c must quit in all of them.
TEST_F(AppTest, CtrlCQuitsFromEveryState) {
  const KeyEvent ctrl_c = KeyEvent::character(U'c', KeyModifiers::CONTROL);
  std::vector<std::function<void(App&)>> states = {
      [](App&) {},
      [](App& a) { AppProbe::terms_gate(a) = true; AppProbe::viewer(a) = build_terms_viewer(); },
      [](App& a) { AppProbe::modal(a) = ConfirmDialog{"t", "m", 2}; },
      [](App& a) { AppProbe::modal(a) = Picker{"p", {"a", "b"}}; },
      [](App& a) { AppProbe::viewer(a) = Viewer{}; },
      [](App& a) { AppProbe::modal(a) = DeleteDialog(store::InferenceRecord{}, false); },
      [](App& a) { AppProbe::tab(a) = Tab::Settings; AppProbe::settings_list(a).edit(SettingRow::RESERVED_STORAGE, "1"); },
  };
  for (std::size_t i = 0; i < states.size(); ++i) {
    App app = accepted_app();
    states[i](app);
    app.handle_event(KeyEvent::character(U'C', KeyModifiers::CONTROL | KeyModifiers::SHIFT));
    EXPECT_FALSE(app.should_quit()) << i;
    app.handle_event(ctrl_c);
    EXPECT_TRUE(app.should_quit()) << i;
  }
}

// A 100-character paste into the ask input is capped at 80. A paste on another tab, under the gate
// or behind a viewer reaches nothing.
TEST_F(AppTest, PastesGoOnlyToTheAskInput) {
  const std::string hundred(100, 'x');
  App app = accepted_app();
  app.handle_event(term::PasteEvent{hundred});
  EXPECT_EQ(AppProbe::ask(app).chars().size(), 80u);
  for (Tab t : {Tab::Memory, Tab::Settings}) {
    App other = accepted_app();
    AppProbe::tab(other) = t;
    other.handle_event(term::PasteEvent{"abc"});
    EXPECT_TRUE(AppProbe::ask(other).chars().empty());
  }
  store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "x");
  App gated = AppProbe::started(counting_services());
  gated.handle_event(term::PasteEvent{"abc"});
  EXPECT_TRUE(AppProbe::ask(gated).chars().empty());
  App viewing = accepted_app();
  AppProbe::viewer(viewing) = Viewer{};
  viewing.handle_event(term::PasteEvent{"abc"});
  EXPECT_TRUE(AppProbe::ask(viewing).chars().empty());
  // A pasted line break is text, not a submission.
  App asking = accepted_app();
  asking.handle_event(term::PasteEvent{"one\ntwo"});
  EXPECT_EQ(ask_text(asking), "one\ntwo");
  EXPECT_FALSE(AppProbe::viewer(asking));
}

// Tab cycles through three tabs and back to Search without touching the ask text; then, with a
// viewer and a dialog both open, Tab and Esc go to the dialog.
TEST_F(AppTest, TabSwitchingKeepsTheAskTextAndDialogsTakeTheirKeys) {
  App app = accepted_app();
  AppProbe::ask(app).insert("keep me");
  app.handle_event(KeyEvent::key(KeyCode::Tab));
  EXPECT_EQ(AppProbe::tab(app), Tab::Memory);
  app.handle_event(KeyEvent::key(KeyCode::Tab));
  app.handle_event(KeyEvent::key(KeyCode::Tab));
  EXPECT_EQ(AppProbe::tab(app), Tab::Search);
  EXPECT_EQ(ask_text(app), "keep me");

  AppProbe::viewer(app) = Viewer{};
  AppProbe::modal(app) = DeleteDialog(store::InferenceRecord{}, false);
  app.handle_event(KeyEvent::key(KeyCode::Tab));  // to the dialog, not to switch_tab
  EXPECT_EQ(AppProbe::tab(app), Tab::Search);
  app.handle_event(KeyEvent::key(KeyCode::Esc));
  EXPECT_FALSE(AppProbe::modal_as<DeleteDialog>(app));
  EXPECT_TRUE(AppProbe::viewer(app));  // Esc closed the dialog, not the viewer
}

// While the publisher is looked up, 2 waits: it would otherwise delete the content only.
TEST(DeleteDialogKeys, TwoActsOnlyOnceThePublisherIsKnownOrNot) {
  // While the lookup runs, 1 deletes the content and 2 waits. Once the publisher is known to
  // exist, 2 deletes by publisher; once it is known not to exist, 2 deletes the content alone.
  struct Case {
    std::optional<bool> known;  // none: still looking up
    char32_t key;
    DeleteChoice choice;
  } cases[] = {
      {std::nullopt, U'2', DeleteChoice::None},  {std::nullopt, U'1', DeleteChoice::Content},
      {std::nullopt, U'x', DeleteChoice::None},  {true, U'2', DeleteChoice::Publisher},
      {false, U'2', DeleteChoice::Content},      {true, U'1', DeleteChoice::Content},
  };
  for (const auto& c : cases) {
    DeleteDialog d(store::InferenceRecord{});
    EXPECT_TRUE(d.looking_up());
    if (c.known) d.set_publisher_known(*c.known);
    EXPECT_EQ(d.handle_key(KeyEvent::character(c.key)), c.choice) << static_cast<int>(c.key);
  }
  // Esc cancels even while the lookup is still running.
  EXPECT_EQ(DeleteDialog(store::InferenceRecord{}).handle_key(KeyEvent::key(KeyCode::Esc)), DeleteChoice::Cancel);
}

// With four options a page reaches past the list, so PageDown lands on the last one and PageUp on
// the first. Down at the end stays put, G goes to the end and Esc closes the picker.
TEST_F(AppTest, PickerPaging) {
  App app = accepted_app();
  AppProbe::modal(app) = Picker{"p", {"a", "b", "c", "d"}};
  app.handle_event(KeyEvent::key(KeyCode::PageDown));
  EXPECT_EQ(AppProbe::modal_as<Picker>(app)->selected(), 3u);
  app.handle_event(KeyEvent::key(KeyCode::Down));
  EXPECT_EQ(AppProbe::modal_as<Picker>(app)->selected(), 3u);
  app.handle_event(KeyEvent::key(KeyCode::PageUp));
  EXPECT_EQ(AppProbe::modal_as<Picker>(app)->selected(), 0u);
  app.handle_event(KeyEvent::character(U'G'));
  EXPECT_EQ(AppProbe::modal_as<Picker>(app)->selected(), 3u);
  app.handle_event(KeyEvent::key(KeyCode::Esc));
  EXPECT_FALSE(AppProbe::modal_as<Picker>(app));
}

// Run for both kinds: the store is reset to one inference and one profile row, n closes without
// purging, and Enter purges. Kind 1 also clears the profile and switches the sharding mode to 1,
// while kind 2 keeps both.
TEST_F(AppTest, ConfirmedPurges) {
  for (std::uint8_t kind : {1, 2}) {
    {
      auto db = store::open_store(*kelvo::testing::home_store());
      store::exec(db.get(), "DELETE FROM inferences");
      store::exec(db.get(), "DELETE FROM profile");
      store::exec(db.get(), "INSERT INTO profile (simhash, last_used) VALUES (7, 1)");
    }
    // A single live inference, so the memory tab counts 1 before the purge.
    store::insert_inference(*kelvo::testing::home_store(), "what is a question here?", "an answer that is long enough", 1, "OpenAI", "gpt-4o", std::nullopt,
                            false, false, "");
    App app = accepted_app();
    EXPECT_EQ(AppProbe::memory(app).total(), 1u);
    const std::uint8_t mode_before = AppProbe::settings(app).sharding_mode;
    AppProbe::modal(app) = ConfirmDialog{"t", "m", kind};
    app.handle_event(KeyEvent::character(U'n'));
    EXPECT_FALSE(AppProbe::modal_as<ConfirmDialog>(app));
    EXPECT_EQ(store::count_live_inferences(*kelvo::testing::home_store()), 1u);
    AppProbe::modal(app) = ConfirmDialog{"t", "m", kind};
    app.handle_event(KeyEvent::key(KeyCode::Enter));
    EXPECT_FALSE(AppProbe::modal_as<ConfirmDialog>(app));
    // The purge runs on the store worker, the UI saying so meanwhile.
    ASSERT_TRUE(AppProbe::viewer(app));
    EXPECT_TRUE(AppProbe::viewer(app)->content().starts_with("# Clearing Local Storage\n"));
    ASSERT_TRUE(AppProbe::settle_store_work(app));
    EXPECT_FALSE(AppProbe::viewer(app)) << "the note goes when the purge is done";
    // A switch is kept in meta for the next start; clearing keeps the mode it had.
    EXPECT_EQ(AppProbe::settings(app).sharding_mode, kind == 2 ? mode_before : kind);
    EXPECT_EQ(store::load_model_settings(*kelvo::testing::home_store()).sharding_mode, AppProbe::settings(app).sharding_mode);
    EXPECT_EQ(AppProbe::memory(app).total(), 0u);
    EXPECT_TRUE(AppProbe::memory(app).rows().empty());
    EXPECT_EQ(store::count_live_inferences(*kelvo::testing::home_store()), 0u);
    // After a purge the store is marked initialized again.
    EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "initialized"), "1");
    auto db = store::open_store(*kelvo::testing::home_store());
    EXPECT_EQ(store::query_int64(db.get(), "SELECT COUNT(*) FROM profile"), kind == 1 ? 0 : 1);
  }
}

TEST_F(AppTest, SnapshotAppHasNoGateAndANode) {
  // The snapshot App skips the gate but still starts a node, and records no acceptance in meta.
  App app = App::snapshot_for_tab(Tab::Memory, counting_services());
  EXPECT_FALSE(app.terms_gate());
  EXPECT_FALSE(app.terms_gate());
  EXPECT_FALSE(AppProbe::viewer(app));
  EXPECT_TRUE(AppProbe::p2p(app));
  EXPECT_EQ(AppProbe::tab(app), Tab::Memory);
  EXPECT_FALSE(store::meta_get(*kelvo::testing::home_store(), "terms_accepted_version"));  // no acceptance recorded
}

// The frame of an App at a size, as the terminal would show it.
term::TestBackend draw_frame(App& app, std::uint16_t w, std::uint16_t h) {
  // The backend keeps the drawn buffer after the terminal goes out of scope, so callers read rows
  // from the returned copy.
  term::TestBackend backend(w, h);
  term::Terminal t(backend);
  EXPECT_TRUE(t.init());
  t.draw([&](term::Buffer& b, term::Rect a) { app.draw(b, a); });
  return backend;
}

// The key walk both window tests use: paging down past the end, single steps each
// way, paging back past the top, the ends.
std::vector<KeyEvent> window_walk() {
  // The walk pushes well past both ends, so the clamping at the top and at the bottom is
  // exercised.
  std::vector<KeyEvent> keys;
  for (int i = 0; i < 30; ++i) keys.push_back(KeyEvent::key(KeyCode::PageDown));
  for (int i = 0; i < 3; ++i) keys.push_back(KeyEvent::character(U'j'));
  for (int i = 0; i < 25; ++i) keys.push_back(KeyEvent::character(U'k'));
  for (int i = 0; i < 4; ++i) keys.push_back(KeyEvent::key(KeyCode::PageUp));
  for (int i = 0; i < 3; ++i) keys.push_back(KeyEvent::key(KeyCode::Down));
  keys.push_back(KeyEvent::character(U'G'));
  keys.push_back(KeyEvent::character(U'j'));
  keys.push_back(KeyEvent::key(KeyCode::PageUp));
  keys.push_back(KeyEvent::character(U'g'));
  keys.push_back(KeyEvent::character(U'k'));
  for (int i = 0; i < 40; ++i) keys.push_back(KeyEvent::key(KeyCode::PageDown));
  for (int i = 0; i < 40; ++i) keys.push_back(KeyEvent::key(KeyCode::PageUp));
  return keys;
}

// The answer viewer over 500 lines at 80 x 24: after every key the first line shown is
// the one a plain model of the scroll expects, never past the last full page.
TEST(Windows, ViewerScrollWalkOver500Lines) {
  App app;
  std::string text;
  for (int i = 1; i <= 500; ++i) text += "line " + std::to_string(i) + "\n";
  Viewer v(text, ViewerHeader{"OpenAI", "gpt-4o", "20.01.2026 20:00"});
  AppProbe::viewer(app) = v;
  draw_frame(app, 80, 24);
  const std::size_t visible = 21, page = visible - 2, last = 500 - visible;
  std::size_t want = 0;
  for (const auto& key : window_walk()) {
    // The model clamps at both ends the same way the viewer is expected to.
    if (key.code == KeyCode::PageDown) want = std::min(want + page, last);
    else if (key.code == KeyCode::PageUp) want -= std::min(want, page);
    else if (key.code == KeyCode::Down || key.is_char(U'j')) want = std::min(want + 1, last);
    else if (key.code == KeyCode::Up || key.is_char(U'k')) want -= std::min<std::size_t>(want, 1);
    else if (key.is_char(U'G')) want = last;
    else if (key.is_char(U'g')) want = 0;
    app.handle_event(key);
    const auto b = draw_frame(app, 80, 24);
    // Row 2 is the first text row and row 22 the last, so together they pin the whole window.
    ASSERT_EQ(b.row(2), "line " + std::to_string(want + 1)) << "after " << static_cast<int>(key.code) << " '" << static_cast<char>(key.ch) << "'";
    ASSERT_EQ(b.row(22), "line " + std::to_string(want + visible));
  }
}

// MEMORY over 500 stored rows at 80 x 24: after every key the highlight is on the
// selected row, inside the window a plain model expects, and the rows shown are the
// store's rows from the window's top.
TEST_F(AppTest, MemorySelectionWalkOver500Rows) {
  {
    // The 500 rows go in one transaction with falling timestamps; the expected order comes from
    // load_memory_page, not from insertion.
    auto db = store::open_store(*kelvo::testing::home_store());
    store::exec(db.get(), "BEGIN");
    for (int i = 0; i < 500; ++i)
      store::test::insert_row(db.get(), {.question = "question number " + std::to_string(i), .timestamp = 1'700'000'000 - i});
    store::exec(db.get(), "COMMIT");
  }
  App app = accepted_app();
  AppProbe::tab(app) = Tab::Memory;
  draw_frame(app, 80, 24);
  const auto order = store::load_memory_page(*kelvo::testing::home_store(), 0, 500, AppProbe::settings(app).sharding_mode);
  ASSERT_EQ(order.size(), 500u);
  const std::size_t page = 24 - 4, last = 499;  // header, counts, column heads and footer take four rows
  // The model's top follows sel so that top <= sel < top + page. For example, the first PageDown
  // gives sel 20, and since 20 >= 0 + 20, top becomes 1.
  std::size_t sel = 0, top = 0;
  for (const auto& key : window_walk()) {
    if (key.code == KeyCode::PageDown) sel = std::min(sel + page, last);
    else if (key.code == KeyCode::PageUp) sel -= std::min(sel, page);
    else if (key.code == KeyCode::Down || key.is_char(U'j')) sel = std::min(sel + 1, last);
    else if (key.code == KeyCode::Up || key.is_char(U'k')) sel -= std::min<std::size_t>(sel, 1);
    else if (key.is_char(U'G')) sel = last;
    else if (key.is_char(U'g')) sel = top = 0;
    // Moving above the window pulls top up to the selection.
    if (sel < top) top = sel;
    // Moving below the window drops it so the selection is the last row shown.
    if (sel >= top + page) top = sel - page + 1;
    app.handle_event(key);
    ASSERT_TRUE(AppProbe::settle_store_work(app));  // a window read the key asked for, taken in
    const auto b = draw_frame(app, 80, 24);
    const std::string trace = "after " + std::to_string(static_cast<int>(key.code)) + " sel " + std::to_string(sel);
    ASSERT_EQ(AppProbe::memory(app).selected(), sel) << trace;
    ASSERT_EQ(AppProbe::memory(app).scroll(), top) << trace;
    for (std::size_t r = 0; r < page; ++r) {
      // List rows start at screen row 3, under the header, counts and column heads.
      const auto y = static_cast<std::uint16_t>(3 + r);
      ASSERT_NE(b.row(y).find(order[top + r].question + " "), std::string::npos) << trace << " row " << r << ": " << b.row(y);
      // A white background on column 0 marks only the selected row.
      ASSERT_EQ(b.screen().at(0, y).bg == term::Color::White, top + r == sel) << trace << " row " << r;
    }
  }
}

// At width 10 the twelve characters wrap into [0,10) and [10,12), so a cursor at index 12 is on
// row 1, column 2.
TEST(AskInput, WrapAndCursor) {
  auto chars = [](std::u32string s) { return std::vector<char32_t>(s.begin(), s.end()); };
  const auto twelve = chars(U"abcdefghijkl");
  EXPECT_EQ(wrap_input_lines(twelve, 10), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 10}, {10, 12}}));
  EXPECT_EQ(ask_cursor_position(twelve, 12, 10), (std::pair<std::size_t, std::size_t>{1, 2}));
  EXPECT_EQ(char_index_at(twelve, 10, 0, 2), 2u);
  EXPECT_EQ(wrap_input_lines(chars(U"abc中"), 4).size(), 2u);  // a wide character that does not fit moves down
  EXPECT_EQ(wrap_input_lines(chars(U"中"), 1), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));
  // The newline at index 1 belongs to neither line: "a" is [0,1) and an empty line [2,2) follows
  // the break.
  EXPECT_EQ(wrap_input_lines(chars(U"a\n"), 5), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {2, 2}}));
  // A cursor just before the newline stays at the end of row 0, column 2.
  EXPECT_EQ(ask_cursor_position(chars(U"ab\ncd"), 2, 10), (std::pair<std::size_t, std::size_t>{0, 2}));
}

}  // namespace
}  // namespace kelvo::tui
