/*
 * Runs the full-screen uninstaller: a checklist of removable pieces, a confirmation box listing
 * what goes and what stays, then a report. Uninstaller carries the rows, the cursor and the
 * current screen. handle_key moves from Checklist to Confirm and back, and Enter on Confirm calls
 * run_uninstall_steps. That function stops the systemd user service first, performs each other
 * selected row in list order, removes the executable last and switches to Report. run_uninstaller
 * takes over the terminal and repeats draw, wait and key handling until handle_key returns true.
 */
#include "install/uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "install/atomic_write.h"
#include "install/child_process.h"
#include "install/icons.h"
#include "install/mcp_config.h"
#include "install/update.h"
#include "term/terminal.h"
#include "term/tty.h"
#include "term/unicode.h"
#include "term/widgets.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/text.h"

namespace kelvo::install {

namespace {

using term::Color;
using term::Line;
namespace Modifier = term::Modifier;
using term::Span;
using term::Style;

// A line containing this text anywhere is dropped from the shell files below, together with the
// line that follows it.
constexpr std::string_view SHELL_PATH_MARKER = "# Kelvo binary PATH";
constexpr const char* SHELL_FILES[] = {".bashrc", ".zshrc", ".profile"};
// A shell start-up file larger than this is not read (nor rewritten).
constexpr std::size_t SHELL_FILE_MAX_BYTES = 4 * 1024 * 1024;
constexpr std::string_view SHELL_TEMP_SUFFIX = ".kelvo-tmp";
// Every copy of the answers: the database, its log and index, and the backups `--seed` makes.
constexpr const char* DATABASE_FILES[] = {"kelvo.db", "kelvo.db-wal", "kelvo.db-shm", "kelvo.db-journal"};
// Any name in ~/.kelvo that starts with this goes with the Database row, and the confirm box lists
// each one found.
constexpr std::string_view DATABASE_BACKUP_PREFIX = "kelvo.db.bak-";
// The swarm's own state: the identity, an undecodable one kept aside, the address cache.
constexpr const char* P2P_FILES[] = {"node_identity.bin", "bootstrap-cache.json", "bootstrap-cache.tmp"};
constexpr std::string_view SET_ASIDE_IDENTITY_PREFIX = "node_identity.bin.bad-";
// cms-sync.log is written by nothing now, but an earlier install may have left one.
constexpr const char* LOG_FILES[] = {"kelvo.log", "cms-sync.log"};
constexpr const char* SOCKET_FILE = "kelvo.sock";
// The wait for one key has no limit; the reader is asked again after this long.
constexpr std::chrono::milliseconds KEY_WAIT{60'000};

// With an empty dir the relative part comes back alone, so data_dir() without a home is ".kelvo",
// resolved against the working directory.
std::string join(const std::string& dir, std::string_view rel) {
  return dir.empty() ? std::string(rel) : dir + "/" + std::string(rel);
}

// lstat does not follow links, so a dangling symlink counts as present, and the link itself is
// what unlink then removes.
bool exists_here(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes the file when it is there; false only when it is there and stays.
bool remove_if_present(const std::string& path) {
  // errno is read only after unlink has failed, because of the short-circuit; any other failure
  // still counts as success if a later lstat finds nothing at the path.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  return !exists_here(path);
}

Style bold(Color c) { return term::fg(c).add(Modifier::BOLD); }

// Drops each marker line with the line after it, keeping every other line exactly as
// it was (its CR LF included); true when the file was rewritten. A link is written
// through, so a dotfile manager's link stays a link.
bool remove_path_lines(const std::string& path) {
  // A file the reader does not return, or whose text is not valid UTF-8, is left untouched and
  // reported as not rewritten.
  auto text = util::read_regular_file_through_links(path, SHELL_FILE_MAX_BYTES);
  if (!text || !util::is_valid_utf8(*text)) return false;
  // Splitting keeps each line's own ending, so "a\r\nb" gives "a\r\n" and "b", and appending the
  // kept pieces rebuilds them exactly.
  std::vector<std::string_view> lines;  // each with its own line end
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::size_t len = lf == std::string_view::npos ? rest.size() : lf + 1;
    lines.push_back(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  std::string kept;
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(SHELL_PATH_MARKER) != std::string_view::npos) {
      // The marker line and its successor both go: for lines x, marker, export, y only x and y are
      // kept, and a marker on the last line drops just itself.
      dropped += i + 1 < lines.size() ? 2 : 1;
      ++i;
      continue;
    }
    kept.append(lines[i]);
  }
  // A file without the marker is left exactly as it is.
  if (dropped == 0) return false;
  if (kept.empty()) kept = "\n";
  return write_replacing(path, kept, ORDINARY_FILE_MODE, SHELL_TEMP_SUFFIX).has_value();
}

// The names in data_dir that start with `prefix`, in order.
std::vector<std::string> data_names_starting(std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // Iteration stops quietly at the first error, so a missing or unreadable ~/.kelvo yields no
  // names; sorting gives the confirm box a stable order.
  for (std::filesystem::directory_iterator it(data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The data files a row removes (those that may be there; absent ones count as gone).
std::vector<std::string> data_files_of(UninstallItemKind kind) {
  std::vector<std::string> out;
  auto add = [&](const auto& names) {
    for (const auto& n : names) out.emplace_back(n);
  };
  switch (kind) {
    case UninstallItemKind::Logs: add(LOG_FILES); break;
    case UninstallItemKind::P2pIdentity:
      add(P2P_FILES);
      add(data_names_starting(SET_ASIDE_IDENTITY_PREFIX));
      break;
    case UninstallItemKind::ApiKeys: out.emplace_back(".env"); break;
    case UninstallItemKind::Database:
      add(DATABASE_FILES);
      add(data_names_starting(DATABASE_BACKUP_PREFIX));
      break;
    // Kinds with no data files get an empty list, which remove_data_files counts as all gone.
    default: break;
  }
  return out;
}

// A daemon that is gone leaves its socket behind; only a socket is removed.
void remove_stale_socket() {
  const std::string path = join(data_dir(), SOCKET_FILE);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

// The lines a child wrote, without empty ones.
void append_lines(std::vector<std::string>& out, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A last line without a newline is still taken, and trimming drops lines made only of white
    // space: "a\n\n  b " gives "a" and "b".
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    line = util::trim_white_space(line);
    if (!line.empty()) out.push_back(util::lossy_utf8(line));
  }
}

// systemctl's output is kept for the report: written to the terminal it would paint
// over the full-screen view.
std::vector<std::string> stop_daemon_service(const UninstallEnv& env) {
  std::vector<std::string> output;
  // Each call puts the configured systemctl path first and collects its output lines. When
  // run_program reports failure, it adds "<systemctl>: <error>". No call depends on the previous
  // one succeeding, so stop, disable and reload are all tried.
  auto systemctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), env.tools.systemctl);
    std::string captured;
    auto r = run_program(args, &captured);
    append_lines(output, captured);
    if (!r) output.push_back(env.tools.systemctl + ": " + r.error());
  };
  systemctl({"--user", "stop", "kelvo"});
  systemctl({"--user", "disable", "kelvo"});
  // The unit is removed after disable and before daemon-reload, so the reload no longer sees it;
  // without HOME there is no unit path and this step is skipped.
  if (const auto home = util::env_utf8("HOME")) ::unlink(join(*home, ".config/systemd/user/kelvo.service").c_str());
  systemctl({"--user", "daemon-reload"});
  remove_stale_socket();
  return output;
}

// Performs one row and returns whether the report marks it done.
bool perform(UninstallItemKind kind, const Uninstaller& u) {
  const auto home = util::env_utf8("HOME");
  switch (kind) {
    case UninstallItemKind::DaemonService:
      return true;  // done first of all
    case UninstallItemKind::LauncherIcons: {
      // This row counts as done whatever unlink returns; the entry's path comes from HOME while
      // the icons' base comes from util::home_dir.
      if (home) ::unlink(join(*home, ".local/share/applications/kelvo.desktop").c_str());
      if (const auto base = util::home_dir())
        for (const AppIcon& icon : app_icons())
          ::unlink(join(*base, ".local/share/icons/hicolor/" + std::string(icon.size_dir) + "/apps/kelvo.png").c_str());
      return true;
    }
    case UninstallItemKind::Executable:
      // Exactly the file the row names.
      return !u.executable.empty() && ::unlink(u.executable.c_str()) == 0;
    case UninstallItemKind::ShellPath: {
      if (!home) return false;
      bool any = false;
      // The rewrite is called before `|| any`, so every file is processed even after one
      // succeeded; the row is done if any of them was rewritten.
      for (const char* file : SHELL_FILES) any = remove_path_lines(join(*home, file)) || any;
      return any;
    }
    case UninstallItemKind::McpIntegrations: {
      if (!home) return false;
      bool any = false;
      // Same order here: each MCP target is visited, and the row is done if at least one had its
      // entry removed.
      for (const auto& target : mcp_targets()) any = remove_kelvo_entry(target.path) == McpRemoval::Removed || any;
      return any;
    }
    case UninstallItemKind::Logs:
    case UninstallItemKind::P2pIdentity:
    case UninstallItemKind::ApiKeys:
    case UninstallItemKind::Database:
      return remove_data_files(data_files_of(kind));
  }
  return false;
}

// Greedy word wrap of a one-style line to `width` columns; a word wider than the line
// is cut by characters.
std::vector<Line> wrap(const Line& line, std::uint16_t width) {
  std::vector<Line> out;
  // A zero width yields no lines at all, so nothing of the line is drawn.
  if (width == 0) return out;
  const Style style = line.spans.empty() ? Style{} : line.spans.front().style;
  std::string text;
  for (const auto& s : line.spans) text += s.content;
  // An empty line stays one empty line, so blank spacers in the confirm text survive wrapping.
  if (text.empty()) return {Line("", style)};
  std::string current;
  std::size_t current_width = 0;
  auto flush = [&] {
    out.push_back(Line(current, style));
    current.clear();
    current_width = 0;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto space = text.find(' ', pos);
    std::string word = text.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
    pos = space == std::string::npos ? text.size() : space + 1;
    std::size_t w = term::display_width(word);
    // A word moves to a new line when it plus one space would pass the width. With width 10,
    // "alpha beta gamma" fills "alpha beta" exactly (5+1+4), and "gamma" starts the next line.
    if (current_width > 0 && current_width + 1 + w > width) flush();
    // With width 4, "abcdefghij" gives the lines "abcd" and "efgh", and "ij" stays as the start of
    // the current line.
    while (w > width) {
      // A word wider than the line: cut it after the last cluster that fits.
      std::size_t cut = 0, cut_width = 0;
      for (const auto& g : term::graphemes(word)) {
        if (cut_width + static_cast<std::size_t>(g.width) > width) break;
        cut = static_cast<std::size_t>(g.text.data() - word.data()) + g.text.size();
        cut_width += static_cast<std::size_t>(g.width);
      }
      // When even the first cluster is wider than the line, the word is kept whole and overflows
      // instead of looping forever.
      if (cut == 0) break;
      current = word.substr(0, cut);
      flush();
      word = word.substr(cut);
      w = term::display_width(word);
    }
    if (current_width > 0) {
      current.push_back(' ');
      ++current_width;
    }
    current += word;
    current_width += w;
  }
  if (!current.empty()) flush();
  return out;
}

// Returns the labels of the rows whose selection matches, joined by a separator. When none match
// it returns a placeholder string, so the confirm box never shows an empty line.
std::string joined_labels(const Uninstaller& u, bool selected) {
  std::string out;
  for (const auto& item : u.items) {
    if (item.selected != selected) continue;
    if (!out.empty()) out += " \xc2\xb7 ";
    out += item.label;
  }
  return out.empty() ? "\xe2\x80\x94" : out;
}

void draw_checklist(term::Buffer& buf, term::Rect area, const Uninstaller& u) {
  term::Block block;
  block.title = Line(u.screen == UninstallScreen::Checklist
                         ? " Kelvo Uninstaller \xe2\x80\x94 Space: toggle \xc2\xb7 a: all \xc2\xb7 Enter: review \xc2\xb7 Esc: quit "
                         : " Confirm \xe2\x80\x94 what will be removed? ");
  block.render(area, buf);
  term::Paragraph rows;
  // The rows scroll so that the cursor's row is always in view, however small the window.
  const term::Rect inner = block.inner(area);
  const std::size_t visible = std::max<std::size_t>(inner.height, 1);
  // Once the cursor passes the window, the first row shown is chosen so the cursor's row is the
  // last visible one: with 5 visible rows and the cursor on row 7, rows 3 to 7 are drawn.
  const std::size_t first = u.cursor >= visible ? u.cursor + 1 - visible : 0;
  for (std::size_t i = first; i < u.items.size(); ++i) {
    const auto& item = u.items[i];
    std::vector<Span> spans;
    if (i == u.cursor) spans.push_back({"> ", bold(Color::Green)});
    spans.push_back(item.selected ? Span{"[x] ", bold(Color::Green)} : Span{"[ ] ", term::fg(Color::DarkGray)});
    spans.push_back({item.label, term::fg(item.selected ? Color::White : Color::DarkGray)});
    spans.push_back({"  ", {}});
    spans.push_back({item.description, term::fg(Color::DarkGray)});
    rows.lines.push_back(Line(std::move(spans)));
  }
  rows.render(inner, buf);
}

void draw_confirm(term::Buffer& buf, term::Rect area, const Uninstaller& u) {
  const term::Rect box = centered_rect(area);
  term::Clear{}.render(box, buf);
  term::Block block;
  block.title = Line(" Confirm removal ");
  block.render(box, buf);
  const term::Rect inner = block.inner(box);
  std::string files;
  // The file list is recomputed on every draw from what exists in ~/.kelvo at that moment.
  for (const auto& f : data_files_to_remove(u)) files += (files.empty() ? "" : " \xc2\xb7 ") + f;
  std::vector<Line> lines = {Line("WILL REMOVE:", bold(Color::Red)), Line(joined_labels(u, true), term::fg(Color::White))};
  // Each file of ~/.kelvo that will go, by name: the backups too.
  if (!files.empty()) lines.push_back(Line("In ~/.kelvo: " + files, term::fg(Color::White)));
  for (Line l : {Line(""), Line("WILL KEEP:", bold(Color::Yellow)), Line(joined_labels(u, false), term::fg(Color::White)),
                 Line(""), Line("Enter: execute now \xc2\xb7 Esc: back to checklist", term::fg(Color::Green))})
    lines.push_back(std::move(l));
  term::Paragraph text;
  for (const auto& l : lines)
    for (auto& w : wrap(l, inner.width)) text.lines.push_back(std::move(w));
  text.render(inner, buf);
}

void draw_report(term::Buffer& buf, term::Rect area, const Uninstaller& u) {
  const term::Rect box = centered_rect(area);
  term::Clear{}.render(box, buf);
  term::Block block;
  block.title = Line(" Uninstall report ");
  block.render(box, buf);
  term::Paragraph text;
  text.lines.push_back(Line("Uninstall complete.", bold(Color::Green)));
  const term::Rect inner = block.inner(box);
  for (const auto& o : u.report) {
    text.lines.push_back(Line(std::vector<Span>{o.done ? Span{"\xe2\x9c\x93 ", term::fg(Color::Green)}
                                                       : Span{"\xc2\xb7 ", term::fg(Color::Yellow)},
                                                Span{o.label, {}}}));
    for (const auto& line : o.output)
      for (auto& w : wrap(Line("  " + line, term::fg(Color::DarkGray)), inner.width)) text.lines.push_back(std::move(w));
  }
  text.lines.push_back(Line(""));
  text.lines.push_back(Line("Kept items remain on disk under ~/.kelvo. Press any key to exit.", term::fg(Color::DarkGray)));
  text.render(inner, buf);
}

std::string errno_text() { return std::strerror(errno); }

util::Status write_sequence(const char* seq, std::string_view what) {
  if (std::fputs(seq, stdout) < 0 || std::fflush(stdout) != 0) return util::fail(std::string(what) + errno_text());
  return {};
}

// Leaves raw mode, the alternate screen and the hidden cursor, ignoring failures.
void restore_quietly() {
  term::leave_raw_mode();
  std::fputs(term::LEAVE_ALTERNATE_SCREEN, stdout);
  std::fputs(term::SHOW_CURSOR, stdout);
  std::fflush(stdout);
}

}  // namespace

// Row order is also the order in which rows are performed, apart from the executable. The first
// five rows start selected and the four data rows start unselected, so the default keeps logs,
// identity, keys and the database.
std::vector<UninstallItem> Uninstaller::default_uninstall_items(const std::string& executable) {
  using K = UninstallItemKind;
  return {
      {"Background daemon service", "Stops the 24/7 node, removes the systemd user unit", K::DaemonService, true},
      {"Application launcher & icons", "Removes the desktop entry and the hicolor icon set", K::LauncherIcons, true},
      {"Executable (" + home_relative(executable) + ")", "Removes the binary itself (performed last)", K::Executable,
       true},
      {"PATH lines in shell config", "Removes the Kelvo export line from .bashrc/.zshrc/.profile", K::ShellPath, true},
      {"MCP integrations",
       "Removes the kelvo entry from Claude Desktop and Cursor configs (other entries untouched)", K::McpIntegrations,
       true},
      {"Logs", "~/.kelvo/kelvo.log, ~/.kelvo/cms-sync.log", K::Logs, false},
      {"P2P identity (node_identity.bin)",
       "Your peer identity and its address cache \xe2\x80\x94 made afresh on reinstall",
       K::P2pIdentity, false},
      {"API keys (~/.kelvo/.env)", "Stored provider credentials \xe2\x80\x94 copy them elsewhere first", K::ApiKeys,
       false},
      {"Local memory database (kelvo.db)",
       "ALL memories, settings, bans and .bak-* backups \xe2\x80\x94 cannot be recovered", K::Database,
       false},
  };
}

// Returns true when the uninstaller should end: on Esc or q on the checklist, and on any key press
// once the report shows; events other than presses are ignored.
bool Uninstaller::handle_key(const term::KeyEvent& key, const UninstallEnv& env) {
  using term::KeyCode;
  if (key.kind != term::KeyKind::Press) return false;
  switch (screen) {
    case UninstallScreen::Checklist:
      if (key.code == KeyCode::Up || key.is_char('k')) {
        if (cursor > 0) --cursor;
      } else if (key.code == KeyCode::Down || key.is_char('j')) {
        if (cursor + 1 < items.size()) ++cursor;
      } else if (key.is_char(' ')) {
        items[cursor].selected = !items[cursor].selected;
      } else if (key.is_char('a')) {
        // With at least one row unselected, a selects every row; when all are selected it clears
        // every row, and the next press selects all again.
        const bool any_unselected = std::any_of(items.begin(), items.end(), [](const auto& i) { return !i.selected; });
        for (auto& i : items) i.selected = any_unselected;
      } else if (key.code == KeyCode::Enter) {
        screen = UninstallScreen::Confirm;
      } else if (key.code == KeyCode::Esc || key.is_char('q')) {
        return true;
      }
      return false;
    case UninstallScreen::Confirm:
      // Enter runs every step before returning and the screen becomes Report; Esc goes back to the
      // checklist with the selections kept.
      if (key.code == KeyCode::Enter) run_uninstall_steps(*this, env);
      else if (key.code == KeyCode::Esc) screen = UninstallScreen::Checklist;
      return false;
    case UninstallScreen::Report:
      return true;
  }
  return false;
}

std::string data_dir() {
  const auto base = util::home_dir();
  return join(base.value_or(""), ".kelvo");
}

// An explicit path in env wins over the running executable; if neither is known, the empty string
// makes the Executable row report not done.
std::string executable_to_remove(const UninstallEnv& env) {
  if (env.executable) return *env.executable;
  auto exe = running_executable();
  return exe ? *exe : std::string();
}

std::string home_relative(const std::string& path) {
  const auto home = util::env_utf8("HOME");
  // With HOME "/home/u", "/home/u/bin/kelvo" becomes "~/bin/kelvo". "/home/u2/x" and "/home/u/"
  // stay unchanged, because a slash and at least one more character must follow HOME.
  if (home && !home->empty() && path.size() > home->size() + 1 && path.starts_with(*home + "/"))
    return "~" + path.substr(home->size());
  return path;
}

// Lists only names present now, so the confirm box shows what will really go; the socket is listed
// with the daemon row.
std::vector<std::string> data_files_to_remove(const Uninstaller& u) {
  std::vector<std::string> out;
  for (const auto& item : u.items) {
    if (!item.selected) continue;
    for (auto& name : data_files_of(item.kind))
      if (exists_here(join(data_dir(), name))) out.push_back(std::move(name));
    if (item.kind == UninstallItemKind::DaemonService && exists_here(join(data_dir(), SOCKET_FILE)))
      out.emplace_back(SOCKET_FILE);
  }
  return out;
}

bool remove_data_files(const std::vector<std::string>& names) {
  bool all = true;
  // Putting `&& all` after the call keeps removing after a failure; the result is true only when
  // every name is gone.
  for (const auto& name : names) all = remove_if_present(join(data_dir(), name)) && all;
  return all;
}

// Takes the middle 80% of the width and 60% of the height, each rounded, placed 10% and 20% in
// from the edges: a 100x50 area gives x+10, y+10, 80 wide and 30 high.
term::Rect centered_rect(term::Rect area) {
  auto part = [](std::uint16_t whole, int percent) {
    return static_cast<std::uint16_t>(std::lround(whole * percent / 100.0));
  };
  const std::uint16_t top = part(area.height, 20), height = part(area.height, 60);
  const std::uint16_t left = part(area.width, 10), width = part(area.width, 80);
  return term::Rect{static_cast<std::uint16_t>(area.x + left), static_cast<std::uint16_t>(area.y + top), width, height};
}

void run_uninstall_steps(Uninstaller& u, const UninstallEnv& env) {
  auto selected = [&](UninstallItemKind k) {
    return std::any_of(u.items.begin(), u.items.end(), [&](const auto& i) { return i.kind == k && i.selected; });
  };
  // The daemon goes first, so nothing it holds is in use while the rest is removed.
  std::vector<std::string> service_output;
  if (selected(UninstallItemKind::DaemonService)) service_output = stop_daemon_service(env);
  for (const auto& item : u.items) {
    if (!item.selected || item.kind == UninstallItemKind::Executable) continue;
    UninstallOutcome outcome{item.label, perform(item.kind, u)};
    if (item.kind == UninstallItemKind::DaemonService) outcome.output = std::move(service_output);
    u.report.push_back(std::move(outcome));
  }
  // The executable goes last: every earlier step still runs from it.
  for (const auto& item : u.items)
    if (item.selected && item.kind == UninstallItemKind::Executable)
      u.report.push_back({item.label, perform(item.kind, u)});
  // With every row chosen nothing of Kelvo's stays: an empty ~/.kelvo goes too.
  if (std::all_of(u.items.begin(), u.items.end(), [](const auto& i) { return i.selected; }))
    ::rmdir(data_dir().c_str());
  u.screen = UninstallScreen::Report;
}

void draw_uninstaller(term::Buffer& buf, term::Rect area, const Uninstaller& u) {
  if (u.screen == UninstallScreen::Report) return draw_report(buf, area, u);
  draw_checklist(buf, area, u);
  if (u.screen == UninstallScreen::Confirm) draw_confirm(buf, area, u);
}

util::Status run_uninstaller() {
  // Raw mode is entered first; if that fails nothing has been changed yet and there is nothing to
  // restore.
  if (auto s = term::enter_raw_mode(); !s) return util::fail("raw mode: " + s.error());
  auto give_up = [](std::string why) {
    restore_quietly();
    return util::fail(std::move(why));
  };
  if (auto s = write_sequence(term::ENTER_ALTERNATE_SCREEN, "alt screen: "); !s) return give_up(s.error());
  term::AnsiBackend backend(STDOUT_FILENO);
  term::Terminal terminal(backend);
  if (auto s = terminal.init(); !s) return give_up("terminal: " + s.error());
  // A stop signal hands the terminal back; a resize wakes the wait and redraws.
  term::install_terminal_signal_handlers();

  Uninstaller u;
  term::EventReader events;
  // Each pass redraws and then waits for one event; a resize or any other non-key event only
  // causes the redraw.
  for (bool done = false; !done;) {
    if (auto s = terminal.draw([&](term::Buffer& buf, term::Rect area) { draw_uninstaller(buf, area, u); }); !s)
      return give_up("draw: " + s.error());
    std::optional<term::Event> event;
    while (!event) {
      auto next = events.poll(KEY_WAIT);
      if (!next) return give_up("event: " + next.error());
      event = std::move(*next);
    }
    if (const auto* key = std::get_if<term::KeyEvent>(&*event)) done = u.handle_key(*key);
  }

  // Restoring the terminal stops at the first failing step and skips the steps after it.
  if (!term::leave_raw_mode()) return util::fail("raw mode: " + errno_text());
  if (auto s = write_sequence(term::LEAVE_ALTERNATE_SCREEN, "restore: "); !s) return s;
  return write_sequence(term::SHOW_CURSOR, "cursor: ");
}

}  // namespace kelvo::install
