/*
 * Tests the uninstaller from three sides: golden renderings and cell colours of its three screens,
 * the key handling that moves between them, and the removal steps run against real files. Screen
 * and key tests build an Uninstaller with sample_uninstaller, then draw it into a TestBackend or
 * feed it KeyEvents and read back cursor, selection and screen. Step tests use UninstallStepsTest,
 * which plants an installation with install_everything or put, swaps systemctl for a logging shell
 * stub and the executable for a copy of /bin/true, runs run_uninstall_steps, and checks both the
 * report and what is left on disk. Every fixture derives from TempHomeTest, so HOME, data_dir()
 * and the "~/" labels all point into a temporary home.
 */
#include "install/uninstall.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "install/mcp_config.h"
#include "install/test_support.h"
#include "term/terminal.h"
#include "process.h"
#include "test_env.h"
#include "util/env.h"

namespace kelvo::install {
namespace {

using term::Color;
using term::KeyCode;
using term::KeyEvent;
using testing::read_text_file;
using testing::write_text_file;

// The three screens at 110 x 30 and at a tiny size.
const char* const CHECKLIST_110 =
    R"(┌ Kelvo Uninstaller — Space: toggle · a: all · Enter: review · Esc: quit ────────────────────────────────────┐)" "\n"
    R"(│> [x] Background daemon service  Stops the 24/7 node, removes the systemd user unit                         │)" "\n"
    R"(│[x] Application launcher & icons  Removes the desktop entry and the hicolor icon set                        │)" "\n"
    R"(│[x] Executable (~/.local/bin/kelvo)  Removes the binary itself (performed last)                             │)" "\n"
    R"(│[x] PATH lines in shell config  Removes the Kelvo export line from .bashrc/.zshrc/.profile                  │)" "\n"
    R"(│[x] MCP integrations  Removes the kelvo entry from Claude Desktop and Cursor configs (other entries untouche│)" "\n"
    R"(│[ ] Logs  ~/.kelvo/kelvo.log, ~/.kelvo/cms-sync.log                                                         │)" "\n"
    R"(│[ ] P2P identity (node_identity.bin)  Your peer identity and its address cache — made afresh on reinstall   │)" "\n"
    R"(│[ ] API keys (~/.kelvo/.env)  Stored provider credentials — copy them elsewhere first                       │)" "\n"
    R"(│[ ] Local memory database (kelvo.db)  ALL memories, settings, bans and .bak-* backups — cannot be recovered │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(└────────────────────────────────────────────────────────────────────────────────────────────────────────────┘)" "\n";

// Drawn with the cursor on row 2: the popup sits over the checklist, which keeps its cursor mark
// on the Executable row and shows through only where the popup does not cover it; the WILL REMOVE
// and WILL KEEP lists wrap at the popup's inner width.
const char* const CONFIRM_110 =
    R"(┌ Confirm — what will be removed? ───────────────────────────────────────────────────────────────────────────┐)" "\n"
    R"(│[x] Background daemon service  Stops the 24/7 node, removes the systemd user unit                           │)" "\n"
    R"(│[x] Application launcher & icons  Removes the desktop entry and the hicolor icon set                        │)" "\n"
    R"(│> [x] Executable (~/.local/bin/kelvo)  Removes the binary itself (performed last)                           │)" "\n"
    R"(│[x] PATH lines in shell config  Removes the Kelvo export line from .bashrc/.zshrc/.profile                  │)" "\n"
    R"(│[x] MCP integrations  Removes the kelvo entry from Claude Desktop and Cursor configs (other entries untouche│)" "\n"
    R"(│[ ] Logs  ┌ Confirm removal ─────────────────────────────────────────────────────────────────────┐          │)" "\n"
    R"(│[ ] P2P id│WILL REMOVE:                                                                          │install   │)" "\n"
    R"(│[ ] API ke│Background daemon service · Application launcher & icons · Executable                 │          │)" "\n"
    R"(│[ ] Local │(~/.local/bin/kelvo) · PATH lines in shell config · MCP integrations                  │recovered │)" "\n"
    R"(│          │                                                                                      │          │)" "\n"
    R"(│          │WILL KEEP:                                                                            │          │)" "\n"
    R"(│          │Logs · P2P identity (node_identity.bin) · API keys (~/.kelvo/.env) · Local memory     │          │)" "\n"
    R"(│          │database (kelvo.db)                                                                   │          │)" "\n"
    R"(│          │                                                                                      │          │)" "\n"
    R"(│          │Enter: execute now · Esc: back to checklist                                           │          │)" "\n"
    R"(│          │                                                                                      │          │)" "\n"
    R"(│          │                                                                                      │          │)" "\n"
    R"(│          │                                                                                      │          │)" "\n"
    R"(│          │                                                                                      │          │)" "\n"
    R"(│          │                                                                                      │          │)" "\n"
    R"(│          │                                                                                      │          │)" "\n"
    R"(│          │                                                                                      │          │)" "\n"
    R"(│          └──────────────────────────────────────────────────────────────────────────────────────┘          │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(│                                                                                                            │)" "\n"
    R"(└────────────────────────────────────────────────────────────────────────────────────────────────────────────┘)" "\n";

// One done and one not-done row: ✓ marks a done step and · the rest. The box is centered_rect of
// the 110 x 30 area, {11, 6, 88, 18}, and nothing is drawn outside it, so those lines come out
// empty.
const char* const REPORT_110 =
    R"()" "\n"
    R"()" "\n"
    R"()" "\n"
    R"()" "\n"
    R"()" "\n"
    R"()" "\n"
    R"(           ┌ Uninstall report ────────────────────────────────────────────────────────────────────┐)" "\n"
    R"(           │Uninstall complete.                                                                   │)" "\n"
    R"(           │✓ Background daemon service                                                           │)" "\n"
    R"(           │· MCP integrations                                                                    │)" "\n"
    R"(           │                                                                                      │)" "\n"
    R"(           │Kept items remain on disk under ~/.kelvo. Press any key to exit.                      │)" "\n"
    R"(           │                                                                                      │)" "\n"
    R"(           │                                                                                      │)" "\n"
    R"(           │                                                                                      │)" "\n"
    R"(           │                                                                                      │)" "\n"
    R"(           │                                                                                      │)" "\n"
    R"(           │                                                                                      │)" "\n"
    R"(           │                                                                                      │)" "\n"
    R"(           │                                                                                      │)" "\n"
    R"(           │                                                                                      │)" "\n"
    R"(           │                                                                                      │)" "\n"
    R"(           │                                                                                      │)" "\n"
    R"(           └──────────────────────────────────────────────────────────────────────────────────────┘)" "\n"
    R"()" "\n"
    R"()" "\n"
    R"()" "\n"
    R"()" "\n"
    R"()" "\n"
    R"()" "\n";

// At 20 x 5 the frame leaves three item rows and an inner width of 18 cells; titles, labels and
// descriptions are cut at that width, not wrapped.
const char* const CHECKLIST_TINY =
    R"(┌ Kelvo Uninstaller┐)" "\n"
    R"(│> [x] Background d│)" "\n"
    R"(│[x] Application la│)" "\n"
    R"(│[x] Executable (~/│)" "\n"
    R"(└──────────────────┘)" "\n";

// The popup is centered_rect of the 20 x 5 area, {2, 1, 16, 3}, so only its WILL REMOVE heading
// fits between its borders.
const char* const CONFIRM_TINY =
    R"(┌ Confirm — what wi┐)" "\n"
    R"(│>┌ Confirm remov┐d│)" "\n"
    R"(│[│WILL REMOVE:  │a│)" "\n"
    R"(│[└──────────────┘/│)" "\n"
    R"(└──────────────────┘)" "\n";

// Drawn with an empty report: the box at {2, 1, 16, 3} has room for its heading line alone.
const char* const REPORT_TINY =
    R"()" "\n"
    R"(  ┌ Uninstall rep┐)" "\n"
    R"(  │Uninstall comp│)" "\n"
    R"(  └──────────────┘)" "\n"
    R"()" "\n";


// Draws u once through a Terminal and returns the backend's text; when keep is given it draws into
// that backend instead, so the caller can still read cell colours and modifiers afterwards.
std::string render(const Uninstaller& u, std::uint16_t w, std::uint16_t h, term::TestBackend* keep = nullptr) {
  term::TestBackend local(w, h);
  term::TestBackend& backend = keep ? *keep : local;
  term::Terminal terminal(backend);
  EXPECT_TRUE(terminal.init());
  EXPECT_TRUE(terminal.draw([&](term::Buffer& buf, term::Rect area) { draw_uninstaller(buf, area, u); }));
  return backend.text();
}

// The rows as a user whose executable is ~/.local/bin/kelvo sees them.
Uninstaller sample_uninstaller() {
  UninstallEnv env;
  // The executable is put under HOME so its row reads "~/.local/bin/kelvo" as in the goldens;
  // "/nonexistent" only keeps the path absolute when HOME is unset.
  env.executable = util::env_utf8("HOME").value_or("/nonexistent") + "/.local/bin/kelvo";
  return Uninstaller(env);
}

// A plain character key press, as opposed to key() below for named keys.
KeyEvent ch(char32_t c) { return KeyEvent::character(c); }

// The screens read what is in ~/.kelvo: a temporary HOME keeps them the same everywhere.
class UninstallScreensTest : public testing::TempHomeTest {};
class UninstallKeysTest : public testing::TempHomeTest {};
KeyEvent key(KeyCode c) { return KeyEvent::key(c); }

// Each render starts from a fresh local backend, so one frame cannot leak into the next; only
// cursor, screen and report change between the checks.
TEST_F(UninstallScreensTest, GoldenRenderings) {
  Uninstaller u = sample_uninstaller();
  EXPECT_EQ(render(u, 110, 30), CHECKLIST_110);
  EXPECT_EQ(render(u, 20, 5), CHECKLIST_TINY);
  u.cursor = 2;
  u.screen = UninstallScreen::Confirm;
  EXPECT_EQ(render(u, 110, 30), CONFIRM_110);
  u.cursor = 0;
  EXPECT_EQ(render(u, 20, 5), CONFIRM_TINY);
  u.screen = UninstallScreen::Report;
  // The report is filled by hand, so the screen is checked without performing any removal.
  u.report = {{"Background daemon service", true}, {"MCP integrations", false}};
  EXPECT_EQ(render(u, 110, 30), REPORT_110);
  u.report.clear();
  EXPECT_EQ(render(u, 20, 5), REPORT_TINY);
}

// Only three item rows fit at 20 x 5, so for cursors 3 to 8 the list must scroll for the "> ["
// mark to show up.
TEST_F(UninstallScreensTest, TheCursorRowStaysInViewInASmallWindow) {
  Uninstaller u = sample_uninstaller();
  for (std::size_t row = 0; row < u.items.size(); ++row) {
    u.cursor = row;
    const std::string text = render(u, 20, 5);
    EXPECT_NE(text.find("> ["), std::string::npos) << row << "\n" << text;
  }
}

// Cells are read as (column, row): row 1 is the first item, row 2 the second, column 0 the frame
// border.
TEST_F(UninstallScreensTest, Colours) {
  Uninstaller u = sample_uninstaller();
  // Turning off item 1 gives row 2 the unselected colours for "[ ]" and its label.
  u.items[1].selected = false;
  term::TestBackend b(110, 30);
  render(u, 110, 30, &b);
  const auto& s = b.screen();
  EXPECT_EQ(s.at(1, 1).fg, Color::Green);  // "> " on the cursor row
  EXPECT_TRUE(s.at(1, 1).modifier & term::Modifier::BOLD);
  EXPECT_EQ(s.at(3, 1).fg, Color::Green);  // "[x] "
  EXPECT_EQ(s.at(7, 1).fg, Color::White);  // a selected label
  EXPECT_EQ(s.at(1, 2).fg, Color::DarkGray);  // "[ ] "
  EXPECT_EQ(s.at(5, 2).fg, Color::DarkGray);  // an unselected label
  EXPECT_EQ(s.at(36, 1).fg, Color::DarkGray);  // a description
  u.screen = UninstallScreen::Confirm;
  render(u, 110, 30, &b);
  // At 110 x 30 the popup's border is at (11, 6), so (12, 7) is its first inner cell, the WILL
  // REMOVE heading, and (12, 8) the list under it.
  EXPECT_EQ(b.screen().at(12, 7).fg, Color::Red);
  EXPECT_EQ(b.screen().at(12, 8).fg, Color::White);
  u.screen = UninstallScreen::Report;
  // Two rows with the same label, one done and one not, so their colours differ only by the done
  // flag.
  u.report = {{"Logs", true}, {"Logs", false}};
  render(u, 110, 30, &b);
  // Rows 7 to 11 inside the report box: the heading, the done row, the not-done row, a blank row,
  // then the hint about kept items.
  EXPECT_EQ(b.screen().at(12, 7).fg, Color::Green);
  EXPECT_EQ(b.screen().at(12, 8).fg, Color::Green);
  EXPECT_EQ(b.screen().at(12, 9).fg, Color::Yellow);
  EXPECT_EQ(b.screen().at(12, 11).fg, Color::DarkGray);
}

// Worked: for 110 x 30, the width splits 11/88/11 and the height 6/18/6, giving {11, 6, 88, 18};
// for 20 x 5, 2/16/2 and 1/3/1, giving {2, 1, 16, 3}.
TEST_F(UninstallScreensTest, CenteredRect) {
  EXPECT_EQ(centered_rect({0, 0, 110, 30}), (term::Rect{11, 6, 88, 18}));
  EXPECT_EQ(centered_rect({0, 0, 20, 5}), (term::Rect{2, 1, 16, 3}));
  // A zero area stays zero rather than producing a negative or wrapped size.
  EXPECT_EQ(centered_rect({0, 0, 0, 0}), (term::Rect{0, 0, 0, 0}));
}

// Each step presses one key and then expects the cursor and one digit per item; the default
// selection is the first five rows on and the last four off.
TEST_F(UninstallKeysTest, Checklist) {
  Uninstaller u = sample_uninstaller();
  struct Step {
    KeyEvent key;
    std::size_t cursor;
    std::string selected;  // one digit per item
    bool ends = false;
  } steps[] = {
      {key(KeyCode::Up), 0, "111110000"},
      {ch('k'), 0, "111110000"},
      {key(KeyCode::Down), 1, "111110000"},
      {ch(' '), 1, "101110000"},
      {ch('a'), 1, "111111111"},  // one was off: all on
      {ch('a'), 1, "000000000"},  // all were on: all off
      {ch('j'), 2, "000000000"},
      {ch(' '), 2, "001000000"},
      {ch('x'), 2, "001000000"},
      {KeyEvent::character(' ', term::KeyModifiers::NONE), 2, "000000000"},
  };
  // No key in the table ends the run, so handle_key must return false each time while the state
  // changes as listed.
  for (const auto& s : steps) {
    EXPECT_EQ(u.handle_key(s.key), s.ends);
    EXPECT_EQ(u.cursor, s.cursor);
    std::string got;
    for (const auto& i : u.items) got += i.selected ? '1' : '0';
    EXPECT_EQ(got, s.selected);
  }
  // Twenty presses from row 2 stop at 8, the last of the nine rows, instead of wrapping or running
  // past the list.
  for (int i = 0; i < 20; ++i) u.handle_key(key(KeyCode::Down));
  EXPECT_EQ(u.cursor, 8u) << "not past the last row";
  // Only presses act: a release and a repeat of Space leave item 8 unselected, where a press would
  // have toggled it on.
  KeyEvent release = ch(' ');
  release.kind = term::KeyKind::Release;
  u.handle_key(release);
  KeyEvent repeat = ch(' ');
  repeat.kind = term::KeyKind::Repeat;
  u.handle_key(repeat);
  EXPECT_FALSE(u.items[8].selected) << "releases and repeats do nothing";
  // Fresh uninstallers so that Esc and q are tried on the checklist screen, where they end the
  // run.
  EXPECT_TRUE(sample_uninstaller().handle_key(key(KeyCode::Esc)));
  EXPECT_TRUE(sample_uninstaller().handle_key(ch('q')));
}

TEST_F(UninstallKeysTest, ConfirmAndReport) {
  Uninstaller u = sample_uninstaller();
  // Enter goes to the confirmation even with nothing selected.
  for (auto& i : u.items) i.selected = false;
  u.handle_key(key(KeyCode::Enter));
  EXPECT_EQ(u.screen, UninstallScreen::Confirm);
  // On the confirmation q and Space neither end the run nor change the screen; only Esc and Enter
  // act there.
  EXPECT_FALSE(u.handle_key(ch('q')));
  EXPECT_FALSE(u.handle_key(ch(' ')));
  EXPECT_EQ(u.screen, UninstallScreen::Confirm);
  u.handle_key(key(KeyCode::Esc));
  EXPECT_EQ(u.screen, UninstallScreen::Checklist);
  u.handle_key(key(KeyCode::Enter));
  // The second Enter performs the (empty) selection: the screen becomes Report with no rows in it.
  u.handle_key(key(KeyCode::Enter));  // nothing selected: nothing performed
  EXPECT_EQ(u.screen, UninstallScreen::Report);
  EXPECT_TRUE(u.report.empty());
  // On the report any key, here z, ends the run.
  EXPECT_TRUE(u.handle_key(ch('z')));
}

// The removals in a temporary HOME with a stub systemctl that logs its calls, and a
// copy of a program as the executable.
class UninstallStepsTest : public testing::TempHomeTest {
 protected:
  // The stub directory and data_dir() are made before anything is planted, so put and the socket
  // test can write into ~/.kelvo at once.
  UninstallStepsTest() {
    std::filesystem::create_directories(home() + "/stubs");
    std::filesystem::create_directories(data_dir());
    // The stub logs its arguments, then logs exe-present if the executable still exists at that
    // moment; the log therefore shows whether each systemctl call came before the executable was
    // removed.
    test::write_script(home() + "/stubs/systemctl",
                       "echo \"systemctl $*\" >> '" + home() + "/calls.log'\n"
                       "[ -e '" + exe() + "' ] && echo exe-present >> '" + home() + "/calls.log'\nexit 0\n");
    // The steps call this stub through env.tools instead of the system's systemctl.
    env.tools.systemctl = home() + "/stubs/systemctl";
    env.executable = exe();
    std::filesystem::create_directories(home() + "/.local/bin");
    // A copy of /bin/true stands as the executable, so removing it deletes a file inside the
    // temporary HOME only.
    std::filesystem::copy_file("/bin/true", exe());
  }
  std::string exe() const { return home() + "/.local/bin/kelvo"; }
  // An empty string means the stub never ran, which is how tests tell that no systemctl call was
  // made.
  std::string calls() const {
    return std::filesystem::exists(home() + "/calls.log") ? read_text_file(home() + "/calls.log") : "";
  }
  // Writes text at a path under HOME, creating the parent folders first.
  void put(const std::string& rel, const std::string& text) {
    const std::string path = home() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_text_file(path, text);
  }
  bool present(const std::string& rel) const { return std::filesystem::exists(home() + "/" + rel); }
  // Builds the Uninstaller from env so the Executable row names exe(), selects exactly the given
  // kinds, runs the steps, and returns the report.
  std::vector<UninstallOutcome> run(std::initializer_list<UninstallItemKind> kinds) {
    Uninstaller u(env);
    for (auto& i : u.items) i.selected = std::find(kinds.begin(), kinds.end(), i.kind) != kinds.end();
    run_uninstall_steps(u, env);
    EXPECT_EQ(u.screen, UninstallScreen::Report);
    return u.report;
  }
  // Plants one set of files for each row, each at the path its step removes or edits, all under
  // the temporary HOME.
  void install_everything() {
    put(".config/systemd/user/kelvo.service", "[Unit]\n");
    put(".local/share/applications/kelvo.desktop", "[Desktop Entry]\n");
    for (const char* s : {"512x512", "256x256", "128x128", "64x64", "48x48", "32x32"})
      put(".local/share/icons/hicolor/" + std::string(s) + "/apps/kelvo.png", "png");
    // The marker line and the export line after it belong to the installer; the alias before them
    // must survive.
    put(".bashrc", "alias ll='ls -l'\n# Kelvo binary PATH\nexport PATH=\"$HOME/.local/bin:$PATH\"\n");
    // An MCP config holding both the kelvo entry and another one, so the edit can be checked to
    // drop only kelvo.
    put(".cursor/mcp.json", "{\"mcpServers\":{\"kelvo\":{},\"other\":{\"command\":\"x\"}}}");
    // cms-sync.log: written by nothing now, left by an earlier install.
    for (const char* f : {"kelvo.log", "cms-sync.log", "node_identity.bin", ".env", "kelvo.db", "kelvo.db-wal"})
      put(".kelvo/" + std::string(f), "x");
  }
  UninstallEnv env;
};

// All nine rows at once: checks the report order, the systemctl call order, the files removed and
// the files edited.
TEST_F(UninstallStepsTest, EverythingTheDaemonFirstTheExecutableLast) {
  install_everything();
  auto report = run({UninstallItemKind::DaemonService, UninstallItemKind::LauncherIcons, UninstallItemKind::Executable,
                     UninstallItemKind::ShellPath, UninstallItemKind::McpIntegrations, UninstallItemKind::Logs,
                     UninstallItemKind::P2pIdentity, UninstallItemKind::ApiKeys, UninstallItemKind::Database});
  // The Executable row is third in the checklist but last in the report; the other rows keep their
  // checklist order.
  const std::vector<UninstallOutcome> expected = {
      {"Background daemon service", true},       {"Application launcher & icons", true},
      {"PATH lines in shell config", true},      {"MCP integrations", true},
      {"Logs", true},                            {"P2P identity (node_identity.bin)", true},
      {"API keys (~/.kelvo/.env)", true},        {"Local memory database (kelvo.db)", true},
      {"Executable (~/.local/bin/kelvo)", true},
  };
  EXPECT_EQ(report, expected);
  // The stub saw the executable still there: the service went first.
  EXPECT_EQ(calls(), "systemctl --user stop kelvo\nexe-present\nsystemctl --user disable kelvo\nexe-present\n"
                     "systemctl --user daemon-reload\nexe-present\n");
  // kelvo.db-wal is named by no label yet goes with the Database row.
  for (const char* gone : {".config/systemd/user/kelvo.service", ".local/share/applications/kelvo.desktop",
                           ".local/share/icons/hicolor/32x32/apps/kelvo.png", ".local/bin/kelvo", ".kelvo/kelvo.log",
                           ".kelvo/node_identity.bin", ".kelvo/.env", ".kelvo/kelvo.db",
                           ".kelvo/kelvo.db-wal"})
    EXPECT_FALSE(present(gone)) << gone;
  // Only the marker and its export line are cut; the alias before them stays byte for byte.
  EXPECT_EQ(read_text_file(home() + "/.bashrc"), "alias ll='ls -l'\n");
  // The config is written back with two-space indentation, holding only the other entry.
  EXPECT_EQ(read_text_file(home() + "/.cursor/mcp.json"),
            "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  }\n}");
}

// One row at a time on a full installation: the row must be done, its own files gone and every
// other file in the list still present.
TEST_F(UninstallStepsTest, EachItemAloneTouchesOnlyItsOwnFiles) {
  struct Case {
    UninstallItemKind kind;
    std::vector<std::string> gone;
  } cases[] = {
      {UninstallItemKind::DaemonService, {".config/systemd/user/kelvo.service"}},
      {UninstallItemKind::LauncherIcons,
       {".local/share/applications/kelvo.desktop", ".local/share/icons/hicolor/512x512/apps/kelvo.png"}},
      {UninstallItemKind::Executable, {".local/bin/kelvo"}},
      {UninstallItemKind::Logs, {".kelvo/kelvo.log", ".kelvo/cms-sync.log"}},
      {UninstallItemKind::P2pIdentity, {".kelvo/node_identity.bin"}},
      {UninstallItemKind::ApiKeys, {".kelvo/.env"}},
      {UninstallItemKind::Database, {".kelvo/kelvo.db", ".kelvo/kelvo.db-wal"}},
  };
  // ShellPath and McpIntegrations have no case here because their steps edit files rather than
  // remove them.
  const std::vector<std::string> all = {".config/systemd/user/kelvo.service", ".local/share/applications/kelvo.desktop",
                                        ".local/share/icons/hicolor/512x512/apps/kelvo.png", ".local/bin/kelvo",
                                        ".kelvo/kelvo.log", ".kelvo/cms-sync.log", ".kelvo/node_identity.bin",
                                        ".kelvo/.env", ".kelvo/kelvo.db", ".kelvo/kelvo.db-wal"};
  for (const auto& c : cases) {
    // Reinstalling before each case restores what the previous case removed; install_everything
    // does not plant the executable, so it is copied back separately.
    install_everything();
    if (!present(".local/bin/kelvo")) std::filesystem::copy_file("/bin/true", exe());
    // The log is cleared so each case sees only its own systemctl calls.
    std::filesystem::remove(home() + "/calls.log");
    auto report = run({c.kind});
    ASSERT_EQ(report.size(), 1u);
    EXPECT_TRUE(report[0].done) << report[0].label;
    for (const auto& f : all) {
      const bool should_go = std::find(c.gone.begin(), c.gone.end(), f) != c.gone.end();
      EXPECT_EQ(present(f), !should_go) << report[0].label << ": " << f;
    }
    // Only the DaemonService row may run systemctl; every other row must leave the log empty.
    EXPECT_EQ(calls().empty(), c.kind != UninstallItemKind::DaemonService) << report[0].label;
  }
}

// Selects all rows with extra leftovers in ~/.kelvo and expects the folder itself to be gone
// afterwards.
TEST_F(UninstallStepsTest, WithEverythingChosenNothingOfKelvosStaysInItsFolder) {
  install_everything();
  // The copies `--seed` makes, the swarm's cache, an identity set aside and a stale socket.
  for (const char* f : {"kelvo.db.bak-1765000000", "kelvo.db.bak-1765000000-1", "kelvo.db-shm", "bootstrap-cache.json",
                        "node_identity.bin.bad-1765000000"})
    put(".kelvo/" + std::string(f), "x");
  // Binding a Unix socket creates a socket file at that path; closing the descriptor leaves the
  // file behind, like a socket no process listens on.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = data_dir() + "/kelvo.sock";
  // snprintf stops at the size of sun_path, so a path that is too long would be cut rather than
  // overrun the buffer.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);  // no daemon answers on it any more

  // Every one of the nine rows is selected, so each leftover kind must be covered by some row.
  Uninstaller u(env);
  for (auto& i : u.items) i.selected = true;
  // The confirmation names each file that will go.
  EXPECT_EQ(data_files_to_remove(u),
            (std::vector<std::string>{"kelvo.sock", "kelvo.log", "cms-sync.log", "node_identity.bin", "bootstrap-cache.json",
                                      "node_identity.bin.bad-1765000000", ".env", "kelvo.db", "kelvo.db-wal",
                                      "kelvo.db-shm", "kelvo.db.bak-1765000000", "kelvo.db.bak-1765000000-1"}));
  // 200 x 40 leaves the confirmation wide enough to list file names; the check only needs one
  // backup name to appear in it.
  term::TestBackend backend(200, 40);
  term::Terminal terminal(backend);
  u.screen = UninstallScreen::Confirm;
  ASSERT_TRUE(terminal.draw([&](term::Buffer& buf, term::Rect area) { draw_uninstaller(buf, area, u); }));
  EXPECT_NE(backend.text().find("kelvo.db.bak-1765000000"), std::string::npos) << backend.text();

  // The steps run after the drawing on the same Uninstaller, with the screen still set to Confirm.
  run_uninstall_steps(u, env);
  for (const auto& o : u.report) EXPECT_TRUE(o.done) << o.label;
  // With every file removed the folder is empty, and the steps remove it as well.
  EXPECT_FALSE(std::filesystem::exists(data_dir())) << "the folder is empty and goes too";
}

// The Database row must take the database, its -wal and -shm files and every .bak- copy, and leave
// the other data files alone.
TEST_F(UninstallStepsTest, TheDatabaseRowRemovesEveryCopyOfTheAnswersAndNothingElse) {
  install_everything();
  put(".kelvo/kelvo.db.bak-1765000000", "x");
  put(".kelvo/kelvo.db-shm", "x");
  // A file that no row names, so it must survive the Database step.
  put(".kelvo/notes.txt", "the user's own");
  EXPECT_TRUE(run({UninstallItemKind::Database})[0].done);
  for (const char* gone : {"kelvo.db", "kelvo.db-wal", "kelvo.db-shm", "kelvo.db.bak-1765000000"})
    EXPECT_FALSE(present(".kelvo/" + std::string(gone))) << gone;
  for (const char* kept : {"notes.txt", ".env", "node_identity.bin", "kelvo.log"})
    EXPECT_TRUE(present(".kelvo/" + std::string(kept))) << kept;
}

// With an executable outside ~/.local/bin, the row's label and the removal both follow
// env.executable.
TEST_F(UninstallStepsTest, TheExecutableRowNamesTheFileItRemoves) {
  const std::string other = home() + "/other/kelvo";
  std::filesystem::create_directories(home() + "/other");
  std::filesystem::copy_file("/bin/true", other);
  // Set before run() builds the Uninstaller, so the label becomes "Executable (~/other/kelvo)"
  // through home_relative.
  env.executable = other;
  auto report = run({UninstallItemKind::Executable});
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0], (UninstallOutcome{"Executable (~/other/kelvo)", true}));
  EXPECT_FALSE(present("other/kelvo"));
  EXPECT_TRUE(present(".local/bin/kelvo")) << "only the named file goes";
}

TEST_F(UninstallStepsTest, SystemctlsOutputGoesIntoTheReportNotOnTheScreen) {
  // The stub writes one line to stdout and one to stderr and exits 1; the daemon step calls it
  // three times, so the report holds three pairs in the order written.
  test::write_script(env.tools.systemctl, "echo \"Removed '/x/kelvo.service'.\"\necho 'Failed to connect to bus' >&2\nexit 1\n");
  auto report = run({UninstallItemKind::DaemonService});
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].output, (std::vector<std::string>{"Removed '/x/kelvo.service'.", "Failed to connect to bus",
                                                        "Removed '/x/kelvo.service'.", "Failed to connect to bus",
                                                        "Removed '/x/kelvo.service'.", "Failed to connect to bus"}));
  // A fresh Uninstaller on the Report screen draws the captured lines, so the check covers drawing
  // and not running.
  Uninstaller u(env);
  u.screen = UninstallScreen::Report;
  u.report = report;
  term::TestBackend backend(110, 30);
  term::Terminal terminal(backend);
  ASSERT_TRUE(terminal.draw([&](term::Buffer& buf, term::Rect area) { draw_uninstaller(buf, area, u); }));
  // The stderr line must appear in the drawn report text directly after the given prefix bytes,
  // that is, under its row inside the box.
  EXPECT_NE(backend.text().find("\xe2\x94\x82" "Failed to connect to bus"), std::string::npos) << backend.text();
}

// Shell files that are a FIFO or a symlink: none may block the step, the link must stay a link,
// and the target is edited in place.
TEST_F(UninstallStepsTest, ShellFilesThatAreNoRegularFileOrALink) {
  // A FIFO would block the read for good: it is skipped at once.
  ASSERT_EQ(::mkfifo((home() + "/.bashrc").c_str(), 0600), 0);
  put(".zshrc", "a\n# Kelvo binary PATH\nexport PATH=x\n");
  // A dotfile manager's link stays a link; the file it names loses the lines, keeps its mode.
  put("dotfiles/profile", "p\r\n# Kelvo binary PATH\r\nexport PATH=x\r\n");
  ::chmod((home() + "/dotfiles/profile").c_str(), 0604);
  // A relative link target resolves against the link's folder, HOME, so .profile names
  // dotfiles/profile.
  ASSERT_EQ(::symlink("dotfiles/profile", (home() + "/.profile").c_str()), 0);
  EXPECT_TRUE(run({UninstallItemKind::ShellPath})[0].done);
  EXPECT_EQ(read_text_file(home() + "/.zshrc"), "a\n");
  EXPECT_TRUE(std::filesystem::is_symlink(home() + "/.profile"));
  // The target keeps its CR LF endings, its 0604 mode, and no .kelvo-tmp file is left next to it.
  EXPECT_EQ(read_text_file(home() + "/dotfiles/profile"), "p\r\n");
  EXPECT_EQ(testing::file_mode(home() + "/dotfiles/profile"), 0604u);
  EXPECT_FALSE(present("dotfiles/profile.kelvo-tmp"));
}

// Each case runs the ShellPath row on .zshrc alone; changed tells whether the row reports done.
TEST_F(UninstallStepsTest, ShellFiles) {
  struct Case {
    std::string before, after;
    bool changed;
  } cases[] = {
      {"a\n# Kelvo binary PATH\nexport PATH=x\nb\n", "a\nb\n", true},
      {"# Kelvo binary PATH\n# Kelvo binary PATH\nexport PATH=x\nkeep\n", "export PATH=x\nkeep\n", true},
      {"a\r\n# Kelvo binary PATH\r\nexport PATH=x\r\nb", "a\r\nb", true},  // CR LF lines stay CR LF
      {"a\r\n# Kelvo binary PATH\nexport PATH=x\r\nb\r\n", "a\r\nb\r\n", true},
      {"only\n# Kelvo binary PATH", "only\n", true},
      {"# Kelvo binary PATH\nexport PATH=x\n", "\n", true},
      {"no marker\r\nhere", "no marker\r\nhere", false},
      {"", "", false},
  };
  // Worked example for the second case: the first marker and the line after it, which is the
  // second marker, are cut, so "export PATH=x" and "keep" remain.
  for (const auto& c : cases) {
    put(".zshrc", c.before);
    ::chmod((home() + "/.zshrc").c_str(), 0640);
    auto report = run({UninstallItemKind::ShellPath});
    EXPECT_EQ(read_text_file(home() + "/.zshrc"), c.after) << c.before;
    // A file with no marker, or an empty file, is left unchanged and the row is not done.
    EXPECT_EQ(report[0].done, c.changed) << c.before;
    EXPECT_EQ(testing::file_mode(home() + "/.zshrc"), 0640u) << "the mode is kept";
    EXPECT_FALSE(present(".zshrc.kelvo-tmp"));
  }
  // A file that is not UTF-8 is left alone.
  put(".profile", "# Kelvo binary PATH\nexport \xff\n");
  EXPECT_FALSE(run({UninstallItemKind::ShellPath})[0].done);
  EXPECT_EQ(read_text_file(home() + "/.profile"), "# Kelvo binary PATH\nexport \xff\n");
}

// MCP rows: no kelvo entry means no rewrite and not done; a kelvo entry is removed; a file that
// cannot be written keeps its entry and the row is not done.
TEST_F(UninstallStepsTest, McpFiles) {
  const std::string claude = ".config/Claude/claude_desktop_config.json";
  put(claude, "{\"mcpServers\":{\"other\":{}}}");
  // Without a kelvo entry the file must stay byte-identical, not merely equal as JSON.
  EXPECT_FALSE(run({UninstallItemKind::McpIntegrations})[0].done);
  EXPECT_EQ(read_text_file(home() + "/" + claude), "{\"mcpServers\":{\"other\":{}}}") << "not rewritten";
  put(claude, "{\"z\":1,\"mcpServers\":{\"kelvo\":{\"command\":\"kelvo\"}},\"a\":[]}");
  EXPECT_TRUE(run({UninstallItemKind::McpIntegrations})[0].done);
  // The rewrite sorts the keys, indents by two spaces and keeps mcpServers even when it becomes
  // empty.
  EXPECT_EQ(read_text_file(home() + "/" + claude), "{\n  \"a\": [],\n  \"mcpServers\": {},\n  \"z\": 1\n}");
  // A file that cannot be rewritten: the entry stays and the item is not done.
  put(".cursor/mcp.json", "{\"mcpServers\":{\"kelvo\":{}}}");
  // err holds the text the callback passes to c.error, which carries the done flag out of the
  // read-only run.
  const std::string err = test::with_read_only_dir(home() + "/.cursor", [&](const Console& c) {
    c.error(run({UninstallItemKind::McpIntegrations})[0].done ? "done" : "not done");
  });
  EXPECT_EQ(err, "not done");
  EXPECT_EQ(read_text_file(home() + "/.cursor/mcp.json"), "{\"mcpServers\":{\"kelvo\":{}}}");
}

// A data row counts as done when its files are already absent, and not done when one that exists
// cannot be removed.
TEST_F(UninstallStepsTest, MissingFilesAreDoneAFileThatStaysIsNot) {
  // Nothing has been planted in this HOME yet, so all four rows find nothing and are done.
  auto report = run({UninstallItemKind::Logs, UninstallItemKind::P2pIdentity, UninstallItemKind::ApiKeys,
                     UninstallItemKind::Database});
  for (const auto& o : report) EXPECT_TRUE(o.done) << o.label;
  // A folder where a file is expected cannot be removed as a file.
  for (const char* f : {".kelvo/kelvo.log/x", ".kelvo/node_identity.bin/x", ".kelvo/.env/x", ".kelvo/kelvo.db-shm/x"})
    put(f, "x");
  // A folder now stands at one path per row, and each of the four rows must report not done.
  report = run({UninstallItemKind::Logs, UninstallItemKind::P2pIdentity, UninstallItemKind::ApiKeys,
                UninstallItemKind::Database});
  for (const auto& o : report) EXPECT_FALSE(o.done) << o.label;
}

// With HOME unset the data rows work on ./.kelvo, while the shell and MCP rows have nothing to
// edit.
TEST_F(UninstallStepsTest, WithoutHomeTheDataStepsUseTheWorkingDirectory) {
  testing::TempDir cwd;
  std::filesystem::create_directories(cwd.file(".kelvo"));
  write_text_file(cwd.file(".kelvo/kelvo.log"), "x");
  write_text_file(cwd.file(".kelvo/.env"), "K=v");
  // The working directory is saved and restored right after run so later tests start from the same
  // place.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  // env_ belongs to the TempHomeTest fixture; unsetting HOME here makes data_dir() fall back past
  // it.
  env_.unset("HOME");
  auto report = run({UninstallItemKind::ShellPath, UninstallItemKind::McpIntegrations, UninstallItemKind::Logs,
                     UninstallItemKind::ApiKeys});
  std::filesystem::current_path(old);
  // Shell and MCP rows report not done as there is nothing to change; Logs and API keys are done
  // because their files in the working directory are removed.
  const std::vector<UninstallOutcome> expected = {{"PATH lines in shell config", false},
                                                  {"MCP integrations", false},
                                                  {"Logs", true},
                                                  {"API keys (~/.kelvo/.env)", true}};
  EXPECT_EQ(report, expected);
  EXPECT_FALSE(std::filesystem::exists(cwd.file(".kelvo/kelvo.log")));
  EXPECT_FALSE(std::filesystem::exists(cwd.file(".kelvo/.env")));
}

}  // namespace
}  // namespace kelvo::install
