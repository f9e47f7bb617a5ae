// The SETTINGS body and its modals as drawn into a buffer.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_env.h"
#include "tui/app.h"
#include "tui/app_probe.h"
#include "tui/draw_helpers.h"
#include "tui/file_browser.h"
#include "tui/settings_list.h"
#include "term/terminal.h"
#include "term/unicode.h"
#include "test_store.h"

namespace kelvo::tui {
namespace {

using term::Color;
using term::Rect;

// A fixture on a temporary home directory. Each test builds its own App, so settings and modal
// state start fresh in every case.
class SettingsDrawTest : public testing::TempHomeTest {
 protected:
  // Draws the settings list into a fresh w by h buffer, then any open modal over the whole buffer.
  // This is the same layering the app uses, so modal tests also have the list beneath them.
  term::Buffer draw(App& app, std::uint16_t w, std::uint16_t h) {
    term::Buffer buf(Rect{0, 0, w, h});
    app.settings_list().draw(buf, buf.area(), app.settings_view());
    if (auto& modal = AppProbe::modal(app)) std::visit([&](auto& m) { m.draw(buf, buf.area()); }, *modal);
    return buf;
  }
  // Returns each row's text with trailing blanks trimmed, so expectations can leave out padding; a
  // row of only blanks becomes an empty string.
  static std::vector<std::string> text(const term::Buffer& b) {
    std::vector<std::string> out;
    for (std::uint16_t y = 0; y < b.area().height; ++y) {
      std::string row = b.row_text(y);
      while (!row.empty() && row.back() == ' ') row.pop_back();
      out.push_back(row);
    }
    return out;
  }
  // Returns the index of the first row that contains needle, or rows.size() when none does, which
  // is why the tests compare the result against the size.
  static std::size_t find_row(const std::vector<std::string>& rows, std::string_view needle) {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].find(needle) != std::string::npos) return i;
    return rows.size();
  }
};

// Each case is also checked to come out exactly n display columns wide. This covers empty text, n
// of 0 and 1, and multi-byte text.
TEST(SettingsText, TruncateToWidth) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"abcdef", 4, "abc\xe2\x80\xa6"},   {"ab", 4, "ab  "},          {"abcdef", 1, "\xe2\x80\xa6"}, {"abcdef", 0, ""},
      {"abcd", 4, "abcd"},                {"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", 4, "\xe4\xb8\xad \xe2\x80\xa6"},
      {"\xe4\xb8\xad", 3, "\xe4\xb8\xad "}, {"", 2, "  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_to_width(c.text, c.n), c.out) << c.text << " " << c.n;
    EXPECT_EQ(term::display_width(truncate_to_width(c.text, c.n)), c.n);
  }
}

TEST(SettingsText, WrapDescription) {
  // At width 10, "three four" is exactly 10 columns and stays on one line, so a line may reach the
  // limit itself.
  EXPECT_EQ(wrap_description("one two three four", 10), (std::vector<std::string>{"one two", "three four"}));
  // A 25-letter word is cut into 10-column pieces, and its 5-column tail shares a line with the
  // word that follows.
  EXPECT_EQ(wrap_description("abcdefghijklmnopqrstuvwxy z", 10), (std::vector<std::string>{"abcdefghij", "klmnopqrst", "uvwxy z"}));
  EXPECT_EQ(wrap_description("a b", 3), (std::vector<std::string>{"a b"}));  // at least 10 wide
  // Input of only blanks yields no lines at all, not one empty line.
  EXPECT_TRUE(wrap_description("   ", 20).empty());
  EXPECT_EQ(wrap_description("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 10),
            (std::vector<std::string>{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}));  // characters, not bytes
}

// At 80 x 40 everything fits: a spacer row, the 13 display entries (12 settings plus the endpoint
// line) in rows 1 to 13, then the panel from row 14 with its title, two description lines, a blank
// line and the hint.
TEST_F(SettingsDrawTest, TallAreaShowsEveryRowTheEndpointAndThePanel) {
  App app;
  const auto b = draw(app, 80, 40);
  const auto rows = text(b);
  EXPECT_EQ(rows[0], "");  // the spacer
  EXPECT_EQ(rows[1], "Date format         DD.MM.YYYY HH:MM");
  // The first row is selected when the app starts, so it is drawn reversed.
  EXPECT_EQ(b.at(0, 1).modifier & term::Modifier::REVERSED, term::Modifier::REVERSED);
  EXPECT_EQ(rows[6], "AI provider         OpenAI");
  EXPECT_EQ(rows[7], "API endpoint        https://api.openai.com/v1");
  // Column 20 is where values start, because rows wider than 34 columns get a 20-column label
  // column.
  EXPECT_EQ(b.at(20, 7).fg, Color::DarkGray);
  EXPECT_EQ(rows[8], "API key             (not set)");
  EXPECT_EQ(b.at(20, 8).fg, Color::Green);
  EXPECT_EQ(rows[11], "Banned publishers   0 active");
  EXPECT_EQ(rows[13], "Terms of Service    View agreement\xe2\x80\xa6");
  EXPECT_TRUE(rows[14].starts_with("\xe2\x94\x80\xe2\x94\x80 Date format \xe2\x94\x80")) << rows[14];
  EXPECT_EQ(term::display_width(b.row_text(14)), 80u);
  EXPECT_EQ(b.at(3, 14).fg, Color::Green);
  EXPECT_EQ(b.at(4, 15).fg, Color::Gray);
  EXPECT_EQ(rows[17], "");  // room for the empty line between description and hint
  EXPECT_EQ(rows[18], "\xf0\x9f\x92\xa1 Enter : open format selection modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle");
  // With a model list, row 6 and then the endpoint.
  AppProbe::models(app) = {"gpt-a"};
  // With a model list the model row appears after the provider, and the endpoint line moves below
  // it.
  AppProbe::settings(app).model = "gpt-a";
  const auto with_model = text(draw(app, 80, 40));
  EXPECT_EQ(with_model[7], "Provider model      gpt-a");
  EXPECT_EQ(with_model[8], "API endpoint        https://api.openai.com/v1");
}

TEST_F(SettingsDrawTest, ShortAreaWindowsTheRowsAroundTheSelection) {
  struct Case {
    std::uint8_t selected;
    std::string first_row;
    std::string last_row;
  } cases[] = {
      {0, "Date format", "API endpoint"},
      {5, "Sharding mode", "Backup database"},
      {13, "API endpoint", "Terms of Service"},
  };
  // At 12 rows the panel is held to 4, leaving a spacer and a window of 7 entries with 3 above the
  // selection where possible. Selection 5 sits at display index 5, so the window starts at 2.
  // Selection 13 sits at index 12, so a centred window would run past the end; it is pinned to
  // start at 6, the endpoint line.
  for (const auto& c : cases) {
    App app;
    // select takes a row id, not a display index.
    AppProbe::settings_list(app).select(c.selected);
    const auto rows = text(draw(app, 80, 12));
    // 12 rows: a spacer, 7 entries of the list and a panel of 4.
    EXPECT_EQ(rows[0], "") << int(c.selected);
    EXPECT_TRUE(rows[1].starts_with(c.first_row)) << rows[1];
    EXPECT_TRUE(rows[7].starts_with(c.last_row)) << rows[7];
    EXPECT_TRUE(rows[8].starts_with("\xe2\x94\x80\xe2\x94\x80 ")) << rows[8];
  }
  // A panel narrower than 10 columns is left out.
  App app;
  // At 9 columns the panel is below its 10-column minimum, so no title rule appears on any row.
  const auto narrow = text(draw(app, 9, 30));
  EXPECT_EQ(find_row(narrow, "\xe2\x94\x80\xe2\x94\x80"), narrow.size());
}

TEST_F(SettingsDrawTest, EditorsMaskTheKeyAndShowTheQuotaUnit) {
  App app;
  // Opens the key editor seeded with a 9-character key. The row must show the mask string repeated
  // and never the key itself.
  AppProbe::settings_list(app).edit(SettingRow::API_KEY, "sk-secret");
  auto b = draw(app, 60, 40);
  auto rows = text(b);
  const std::size_t r = find_row(rows, "API key");
  ASSERT_LT(r, rows.size());
  EXPECT_EQ(rows[r].find("sk-secret"), std::string::npos);
  EXPECT_NE(rows[r].find("\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2"),
            std::string::npos)
      << rows[r];
  // While a row is being edited, its panel shows the editing hint instead of the normal one.
  EXPECT_NE(find_row(rows, "Enter: save & validate key"), rows.size());
  // In the storage editor the label column is 20 wide, the field takes the next 37 columns and "
  // GB" takes the last 3, so column 59 holds the unit's last letter in green.
  AppProbe::settings_list(app).edit(SettingRow::RESERVED_STORAGE, "12");
  b = draw(app, 60, 40);
  rows = text(b);
  const std::size_t q = find_row(rows, "Reserved storage");
  EXPECT_TRUE(rows[q].starts_with("Reserved storage    12")) << rows[q];
  EXPECT_TRUE(rows[q].ends_with(" GB")) << rows[q];
  EXPECT_EQ(b.at(59, static_cast<std::uint16_t>(q)).fg, Color::Green);
  EXPECT_NE(find_row(rows, "Enter: save quota"), rows.size());
}

TEST_F(SettingsDrawTest, PickerKeepsTheHighlightInView) {
  App app;
  std::vector<std::string> options;
  for (int i = 0; i < 14; ++i) options.push_back("option " + std::to_string(i));
  // Fourteen options with the highlight on the first; only ten are listed here, so options 10 to
  // 13 start off screen.
  AppProbe::modal(app) = Picker("Select", options, 0, 6);
  auto rows = text(draw(app, 80, 40));
  const std::size_t top = find_row(rows, " Select (14 items) ");
  ASSERT_LT(top, rows.size());
  EXPECT_NE(rows[top + 1].find(" \xe2\x96\xba option 0"), std::string::npos) << rows[top + 1];
  EXPECT_NE(rows[top + 10].find("   option 9"), std::string::npos);
  EXPECT_EQ(find_row(rows, "option 10"), rows.size());  // 10 of 14 shown
  EXPECT_NE(rows[top + 12].find(" \xe2\x86\x91 / \xe2\x86\x93 : navigate"), std::string::npos);
  // Ten Down presses move the highlight to option 10. The next draw scrolls by one so it becomes
  // the last visible line, and the new scroll is kept in the picker.
  for (int i = 0; i < 10; ++i) AppProbe::modal_as<Picker>(app)->handle_key(term::KeyEvent::key(term::KeyCode::Down));
  rows = text(draw(app, 80, 40));
  EXPECT_EQ(AppProbe::modal_as<Picker>(app)->scroll(), 1u);
  EXPECT_NE(rows[top + 10].find(" \xe2\x96\xba option 10"), std::string::npos) << rows[top + 10];
}

// The banned publishers picker at 80 x 24, as a user sees it: the title keeps its item
// count, and each option is cut only at the right, so a whole peer id shows (every id
// begins "12D3KooW": a cut one tells two bans apart by a few characters).
TEST_F(SettingsDrawTest, BannedPickerAt80x24ShowsWholePeerIds) {
  App app;
  AppProbe::tab(app) = Tab::Settings;
  const std::string peer = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
  AppProbe::modal(app) = Picker{"Banned publishers \xe2\x80\x94 Enter: lift ban (future records)",
                      {peer + " \xc2\xb7 User banned this publisher via viewer \xc2\xb7 2026-01-20",
                       "12D3short \xc2\xb7 spam \xc2\xb7 2023-11-14"},
                      0, 0};
  // Draws the whole app through a test terminal backend instead of the fixture helper, so the
  // result is the full 80 x 24 screen text.
  term::TestBackend backend(80, 24);
  term::Terminal t(backend);
  ASSERT_TRUE(t.init());
  t.draw([&](term::Buffer& b, term::Rect a) { app.draw(b, a); });
  // The title is cut with an ellipsis to make room, yet its item count is still appended before
  // the corner.
  const std::string box_top = "\xe2\x94\x8c Banned publishers \xe2\x80\x94 Enter: lift ban (future\xe2\x80\xa6 (2 items) \xe2\x94\x90";
  const std::string first = "\xe2\x94\x82 \xe2\x96\xba " + peer + " \xe2\x94\x82";
  // Shorter options are padded with blanks out to the right border.
  const std::string second = "\xe2\x94\x82   12D3short \xc2\xb7 spam \xc2\xb7 2023-11-14                        \xe2\x94\x82";
  const std::string screen = backend.text();
  EXPECT_NE(screen.find(box_top), std::string::npos) << screen;
  EXPECT_NE(screen.find(first), std::string::npos) << screen;
  EXPECT_NE(screen.find(second), std::string::npos) << screen;
}

TEST_F(SettingsDrawTest, BrowserModalSizesAndRows) {
  const std::string d = home() + "/b";
  std::filesystem::create_directories(d + "/sub");
  // Sizes of 1023 and 1024 bytes sit on either side of the unit change: the first shows in bytes,
  // the second as 1.0 KB.
  testing::write_text_file(d + "/one.db", std::string(1023, 'x'));
  testing::write_text_file(d + "/two.DB", std::string(1024, 'x'));
  App app;
  // The browser lists four entries: the parent line, the sub directory and both files.
  AppProbe::modal(app) = FileBrowser::create("Restore", BrowserMode::Restore, nullptr);
  AppProbe::modal_as<FileBrowser>(app)->navigate(d);
  const auto b = draw(app, 80, 20);
  const auto rows = text(b);
  // 16 rows high, 68 wide, centred: rows 2 to 17, columns 6 to 73.
  EXPECT_EQ(b.row_text(2).substr(6, 3), "\xe2\x94\x8c");
  EXPECT_NE(rows[2].find(" Restore (4 entries) "), std::string::npos) << rows[2];
  EXPECT_EQ(b.row_text(17).find("\xe2\x94\x94"), 6u);
  EXPECT_NE(rows[3].find(" Path: " + d), std::string::npos);
  EXPECT_NE(rows[5].find(" \xe2\x96\xba \xf0\x9f\x93\x81 .. (parent directory)"), std::string::npos) << rows[5];
  EXPECT_NE(rows[7].find("one.db"), std::string::npos);
  EXPECT_TRUE(rows[7].ends_with("1023 B\xe2\x94\x82")) << rows[7];
  EXPECT_TRUE(rows[8].ends_with("1.0 KB\xe2\x94\x82")) << rows[8];
  EXPECT_EQ(b.at(12, 7).fg, Color::Yellow);   // a database name
  // Only the lowercase .db extension counts as a database name here, so two.DB keeps the plain
  // colour.
  EXPECT_EQ(b.at(12, 8).fg, Color::DarkGray);  // .DB is not one
  EXPECT_NE(rows[16].find(" Enter : open/select \xc2\xb7 Backspace : parent \xc2\xb7 Esc : cancel "), std::string::npos);

  // In a 40-column terminal with a long title and a path of wide characters: the count
  // stays, and the path's end is cut by columns within the box.
  const std::string wide = d + "/\xe4\xb8\xad\xe6\x96\x87\xe7\x9b\xae\xe5\xbd\x95\xe5\x90\x8d\xe7\xa7\xb0";
  std::filesystem::create_directories(wide);
  App small;
  AppProbe::modal(small) = FileBrowser::create("Restore Database: Select Backup (.db) File", BrowserMode::Restore, nullptr);
  AppProbe::modal_as<FileBrowser>(small)->navigate(wide);
  const auto sb = draw(small, 40, 20);
  const auto srows = text(sb);
  // In 40 columns the long title is cut, but its entry count survives next to the corner.
  EXPECT_NE(srows[2].find(" (1 entries) \xe2\x94\x90"), std::string::npos) << srows[2];
  EXPECT_NE(srows[3].find("\xe7\xa7\xb0"), std::string::npos) << srows[3];  // the path's last character
  // No row may exceed the terminal's 40 columns, even though the path is wider than the box.
  for (const auto& r : srows) EXPECT_LE(term::display_width(r), 40u) << r;
  EXPECT_TRUE(srows[3].ends_with("\xe2\x94\x82")) << srows[3];
}

TEST_F(SettingsDrawTest, ConfirmDialogCentresItsButtons) {
  App app;
  // (62 - 47) / 2 rounds down to 7, so the button line starts at column 9 + 7 = 16 and ends at 16
  // + 47 - 1 = 62; the checks sit one column either side of those edges.
  AppProbe::modal(app) = ConfirmDialog{"Clear local storage?", "Are you sure?", 2};
  const auto b = draw(app, 80, 30);
  const auto rows = text(b);
  const std::size_t r = find_row(rows, " Enter / Y : Confirm purge ");
  ASSERT_LT(r, rows.size());
  const std::string buttons = " Enter / Y : Confirm purge    Esc / N : Cancel ";
  // The box is 64 wide from column 8; its inner 62 columns from column 9 centre the
  // 47-column line at column 16.
  const auto y = static_cast<std::uint16_t>(r);
  EXPECT_EQ(term::display_width(buttons), 47u);
  EXPECT_EQ(b.at(15, y).bg, Color::Reset);
  EXPECT_EQ(b.at(16, y).bg, Color::Red);
  // Column 16 holds the confirm label's leading blank, so its first letter is at 17.
  EXPECT_EQ(b.at(17, y).symbol, "E");
  EXPECT_EQ(b.at(62, y).bg, Color::DarkGray);
  EXPECT_EQ(b.at(63, y).bg, Color::Reset);
  // The message sits two rows above the buttons.
  EXPECT_NE(rows[r - 2].find("Are you sure?"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::tui
