/*
 * Draws the SETTINGS tab: a scrolled list of setting rows with an "API endpoint" information line
 * inserted, a description panel below it, and any open picker, file browser or purge confirmation
 * on top. draw_settings splits the height between the list and the panel from the panel's wrapped
 * line counts, then keeps the selected row near the middle of the list. The text helpers measure
 * display columns and cut at whole grapheme clusters. The picker and browser drawers also update
 * their scroll so the selection stays in view.
 */
#include "tui/settings_draw.h"

#include <algorithm>

#include "store/providers.h"
#include "tui/app.h"
#include "tui/draw.h"
#include "tui/file_browser.h"
#include "tui/settings.h"
#include "term/layout.h"
#include "term/unicode.h"
#include "term/widgets.h"
#include "util/text.h"

namespace kelvo::tui {

using term::Color;
using term::Constraint;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace Modifier = term::Modifier;

namespace {

const Style DIM = term::fg(Color::DarkGray);
const Style GRAY = term::fg(Color::Gray);
const Style GREEN_BOLD = term::fg(Color::Green).add(Modifier::BOLD);
const Style REVERSED = Style{}.add(Modifier::REVERSED);
const Style WHITE = term::fg(Color::White);
const Style HIGHLIGHT = term::fg_bg(Color::Black, Color::White).add(Modifier::BOLD);

constexpr std::string_view ELLIPSIS = "\xe2\x80\xa6";
constexpr std::string_view RULE = "\xe2\x94\x80";
constexpr std::string_view MARKER_ON = " \xe2\x96\xba ";
constexpr std::string_view MARKER_OFF = "   ";
constexpr std::string_view HINT_PREFIX = "\xf0\x9f\x92\xa1 ";
// Below this line width the label column takes half the line.
constexpr std::size_t WIDE_ROW = 34;
// The picker's and the dialogs' largest boxes.
constexpr std::size_t PICKER_MAX_WIDTH = 58, PICKER_MAX_HEIGHT = 14;
// A picker option's first part (a peer id) is cut to no fewer columns than this.
constexpr std::size_t OPTION_ID_MIN_COLUMNS = 12;
constexpr std::size_t CONFIRM_MAX_WIDTH = 64, CONFIRM_MAX_HEIGHT = 8;
constexpr std::size_t BROWSER_MAX_WIDTH = 68, BROWSER_MAX_HEIGHT = 16;
// The file rows' size column.
constexpr std::size_t SIZE_COLUMN = 10;
// The description panel is drawn only from this width and height on.
constexpr std::size_t PANEL_MIN_WIDTH = 10, PANEL_MIN_HEIGHT = 2;

// The display list's entry for the "API endpoint" line.
constexpr int ENDPOINT_ENTRY = -1;

// Columns, by the toolkit's width model.
std::size_t columns(std::string_view s) { return term::display_width(s); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Pads with spaces up to n display columns; a string already n columns or wider is returned whole
// and never cut.
std::string pad_to(std::string s, std::size_t n) {
  const std::size_t c = columns(s);
  if (c < n) s.append(n - c, ' ');
  return s;
}

// Clamps to 65535 so a width or offset fits a Rect field without wrapping.
std::uint16_t u16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, UINT16_MAX)); }

void paragraph(term::Buffer& buf, Rect area, std::vector<Line> lines, term::Alignment align = term::Alignment::Left) {
  term::Paragraph{std::move(lines), {}, align}.render(area, buf);
}

// A box of at most max_w x max_h, leaving margins of 2 columns and 1 row, centred.
Rect centred_box(Rect area, std::size_t max_w, std::size_t max_h) {
  const std::size_t w = std::min<std::size_t>(area.width > 4 ? area.width - 4u : 0, max_w);
  const std::size_t h = std::min<std::size_t>(area.height > 2 ? area.height - 2u : 0, max_h);
  return Rect{u16(area.x + (area.width - w) / 2), u16(area.y + (area.height - h) / 2), u16(w), u16(h)};
}

struct PanelText {
  std::string_view title, description, hint;
};

// Cases use the SettingRow numbers. Rows 1 and 7 have their own texts while being edited, and any
// other row number gets empty text.
PanelText panel_text(std::uint8_t row, bool editing) {
  switch (row) {
    case 0:
      return {"Date format",
              "Controls timestamp presentation format across all screens (Storage, Header, Logs). Formats stay within the "
              "16-column layout budget.",
              "Enter : open format selection modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle"};
    case 1:
      if (editing)
        return {"Reserved storage", "Type the new storage quota in GB and press Enter to save. Default is 1 GB.",
                "Enter: save quota \xc2\xb7 Backspace: edit"};
      return {"Reserved storage",
              "Local disk budget for your node's live shard (default 1 GB). Every verified answer is stored until this "
              "quota fills up \xe2\x80\x94 relevance is NOT filtered at storage time. When the quota overflows, Query "
              "locality keeps the records most similar to your past questions and evicts the least relevant; Blind swarm "
              "evicts the oldest.",
              "Enter: edit storage quota"};
    case 2:
      return {"Sharding mode",
              "Shapes how your shard lives with the network. 'Query locality' continuously re-orders SQLite so the records "
              "most similar to your past questions stay on top and survive eviction. 'Blind swarm' stores random parts of "
              "the network with zero query tracking for maximum privacy.",
              "Enter : open sharding mode modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle"};
    case 3:
      return {"Hit rate threshold",
              "Direct-display threshold for the ASK screen: a cached local/network answer is shown immediately only if it "
              "is at least this similar to your question; otherwise the live model is woken up. It does NOT gate storage "
              "\xe2\x80\x94 unrelated verified answers are still stored in the shard.",
              "Enter : open hit rate selection modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle"};
    case 4:
      return {"Answer freshness",
              "Time window threshold for query matching. Answers older than this window are ignored during local and "
              "network lookups, prompting fresh model inference.",
              "Enter : open freshness selection modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle"};
    case 5:
      return {"AI provider",
              "Active cloud AI provider for live inference. Enter a valid API key below to automatically discover and "
              "unlock the live model catalog.",
              "Enter : open provider selection modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle"};
    case 6:
      return {"Provider model",
              "Active text model fetched live from your cloud AI provider. Only models verified for pure text/chat output "
              "are listed.",
              "Enter : open model selection modal \xc2\xb7 \xe2\x86\x90 / \xe2\x86\x92 : cycle"};
    case 7:
      if (editing)
        return {"API key",
                "Enter your secret API key. Once saved, Kelvo validates the key against the provider's endpoint and loads "
                "available models.",
                "Enter: save & validate key"};
      return {"API key",
              "Secret API key for the selected cloud AI provider. Stored locally on your machine and used to query live "
              "models.",
              "Enter: edit API key"};
    case 8:
      return {"Backup database (Export)",
              "Takes a complete, portable snapshot of the SQLite database (including all inferences, SimHashes, models, and "
              "metadata) and saves it to any folder on your machine.",
              "Enter : open directory browser"};
    case 9:
      return {"Restore database (Import)",
              "Restores a previously exported .db backup file. Your live SQLite database will be replaced with this "
              "snapshot, and all restored records will be immediately browsable in Memory.",
              "Enter : open file manager"};
    case 10:
      return {"Banned publishers",
              "Publishers you have locally banned: all of their records were removed from this node and new ones are never "
              "accepted. Bans are permanent and never propagate to other users \xe2\x80\x94 select a publisher below to "
              "lift the ban (already-deleted records are not restored).",
              "Enter : manage banned publishers"};
    case 12:
      return {"Clear storage cache",
              "Purges all locally stored inference records and resets the local database. The database will remain "
              "completely empty until new queries are executed.",
              "Enter : open confirmation modal"};
    case 13:
      return {"Terms of Service & Legal Framework",
              "Review the complete 17-section decentralized P2P operational agreement, safety boundaries, BYOK terms, and "
              "open-source licensing framework.",
              "Enter : open agreement in viewer"};
    default: return {"", "", ""};
  }
}

std::size_t label_column(std::size_t width) {
  // For example, a 20-column line gives a 10-column label column; a line wider than 34 uses the
  // fixed SETTINGS_LABEL_WIDTH.
  return width > WIDE_ROW ? SETTINGS_LABEL_WIDTH : std::max<std::size_t>(width / 2, 1);
}

// The label column of an edited row, and the rest of the line for the editor.
std::pair<Rect, Rect> edit_columns(Rect row) {
  // The same split as draw_setting_row, so the edited row lines up with the others.
  const auto cols = term::horizontal(row, {Constraint::length(u16(label_column(row.width))), Constraint::min(0)});
  return {cols[0], cols[1]};
}

void draw_edited_row(term::Buffer& buf, Rect row, const App& app) {
  const auto [label_area, rest] = edit_columns(row);
  const bool quota = app.settings_row == SettingRow::RESERVED_STORAGE;
  paragraph(buf, label_area, {Line(pad_to(std::string(setting_label(app.settings_row)), SETTINGS_LABEL_WIDTH), REVERSED)});
  if (quota) {
    // Three columns are held back for the " GB" suffix; a rest of 3 columns or fewer leaves the
    // editor no width.
    const std::uint16_t editor_w = rest.width > 3 ? static_cast<std::uint16_t>(rest.width - 3) : 0;
    app.text_area.render(Rect{rest.x, rest.y, editor_w, 1}, buf);
    paragraph(buf, Rect{static_cast<std::uint16_t>(rest.x + editor_w), rest.y, static_cast<std::uint16_t>(rest.width - editor_w), 1},
              {Line(" GB", GREEN_BOLD)});
  } else {
    // The bullet is passed to the text area's render, matching the dots the row shows when not
    // edited.
    app.text_area.render(rest, buf, std::string_view("\xe2\x80\xa2"));
  }
}

// The description and hint are wrapped to the panel's own width. Lines beyond the panel's height
// are dropped from the bottom, so the hint goes first.
void draw_panel(term::Buffer& buf, Rect area, const PanelText& text, bool everything_fits) {
  const std::size_t pw = area.width;
  const auto desc = wrap_description(text.description, pw);
  const auto hint = wrap_description(std::string(HINT_PREFIX) + std::string(text.hint), pw);
  std::vector<Line> lines;
  // Computed signed, so a narrow panel gives a negative length, which becomes an empty rule. For
  // example, with a 40-column panel and a 13-column title, the rule is 19 columns.
  const long rule = static_cast<long>(pw) - static_cast<long>(columns(text.title) + 8);
  lines.push_back(Line({{"\xe2\x94\x80\xe2\x94\x80 ", DIM},
                        {std::string(text.title), GREEN_BOLD},
                        {" " + repeat(RULE, rule > 0 ? static_cast<std::size_t>(rule) : 0), DIM}}));
  for (const auto& l : desc) lines.push_back(Line(l, GRAY));
  // The blank spacer appears only when the whole layout fits and the panel has a line beyond the
  // title, description and hint.
  if (everything_fits && area.height > 1 + desc.size() + hint.size()) lines.emplace_back();
  for (const auto& l : hint) lines.push_back(Line(l, DIM));
  if (lines.size() > area.height) lines.resize(area.height);
  paragraph(buf, area, std::move(lines));
}

std::string browser_size(std::uint64_t bytes) {
  // Binary units with one decimal, such as 1536 giving "1.5 KB" and 500 giving "500 B".
  constexpr std::uint64_t KB = 1024, MB = 1'048'576, GB = 1'073'741'824;
  char out[64];
  if (bytes < KB) std::snprintf(out, sizeof out, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < MB) std::snprintf(out, sizeof out, "%.1f KB", static_cast<double>(bytes) / KB);
  else if (bytes < GB) std::snprintf(out, sizeof out, "%.1f MB", static_cast<double>(bytes) / MB);
  else std::snprintf(out, sizeof out, "%.1f GB", static_cast<double>(bytes) / GB);
  return out;
}

// The end of a path within n columns, starting at a cluster.
std::string_view path_tail(std::string_view path, std::size_t n) {
  // Only clusters whose text points into path are recorded, so each offset is a valid byte index
  // into it.
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // byte offset and columns of each cluster
  term::for_each_grapheme(path, [&](const term::Grapheme& g) {
    if (g.text.data() >= path.data() && g.text.data() < path.data() + path.size())
      starts.emplace_back(static_cast<std::size_t>(g.text.data() - path.data()), static_cast<std::size_t>(g.width));
  });
  std::size_t used = 0, from = path.size();
  // Takes clusters from the end while they fit. For example, "/home/a/bc" with n 4 gives "a/bc". A
  // last cluster wider than n gives an empty tail.
  for (auto it = starts.rbegin(); it != starts.rend() && used + it->second <= n; ++it) {
    used += it->second;
    from = it->first;
  }
  return path.substr(from);
}

}  // namespace

std::vector<std::string> wrap_description(std::string_view text, std::size_t width) {
  // Lines are at least 10 columns wide whatever width is passed.
  const std::size_t w = std::max<std::size_t>(width, 10);
  std::vector<std::string> lines;
  std::string current;
  std::size_t current_len = 0;  // columns
  std::string word;
  auto flush_word = [&] {
    if (word.empty()) return;
    std::string_view rest = word;
    std::size_t n = term::display_width(rest);
    // Words split on white space; runs of white space give empty words, which are skipped, so they
    // collapse to one space. For example, at width 10, "aaa bbbb cc" gives "aaa bbbb" and "cc".
    if (n > w) {
      // A word wider than the line is cut into whole clusters of at most w columns.
      if (!current.empty()) lines.push_back(std::move(current));
      current.clear();
      while (n > w) {
        std::string_view piece = term::truncate_to_width(rest, w);
        if (piece.empty()) piece = rest.substr(0, 1);  // never stall on a cluster wider than w
        lines.emplace_back(piece);
        rest.remove_prefix(piece.size());
        n = term::display_width(rest);
      }
      // The last piece of a cut word starts the next line, so the following word can join it.
      current = std::string(rest);
      current_len = n;
    } else if (current.empty()) {
      current = word;
      current_len = n;
    } else if (current_len + 1 + n <= w) {
      current += ' ';
      current += word;
      current_len += 1 + n;
    } else {
      lines.push_back(std::move(current));
      current = word;
      current_len = n;
    }
    word.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = util::next_code_point(text, pos);
    if (util::is_white_space(c)) flush_word();
    else word.append(text.substr(at, pos - at));
  }
  flush_word();
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::string truncate_to_width(std::string_view text, std::size_t n) {
  const std::size_t width = term::display_width(text);
  // Text that fits is padded, so the result is always n columns wide.
  if (width <= n) return std::string(text) + std::string(n - width, ' ');
  if (n == 0) return {};
  // Whole clusters within n - 1 columns, a blank where a wide one did not fit, "…".
  std::string out(term::truncate_to_width(text, n - 1));
  // For example, with n - 1 at 5 and "ab" followed by wide characters, one wide character fits for
  // 4 columns and a blank makes 5.
  out.append(n - 1 - term::display_width(out), ' ');
  return out + std::string(ELLIPSIS);
}

// The selected row is reversed in both columns; an information row, such as the endpoint, shows
// its value dim, and other values show green and bold.
void draw_setting_row(term::Buffer& buf, Rect row, std::string_view label, std::string_view value, bool selected, bool info) {
  const auto cols = term::horizontal(row, {Constraint::length(u16(label_column(row.width))), Constraint::min(0)});
  const Style label_style = selected ? REVERSED : DIM;
  const Style value_style = selected ? REVERSED : info ? DIM : GREEN_BOLD;
  paragraph(buf, cols[0], {Line(pad_to(std::string(label), SETTINGS_LABEL_WIDTH), label_style)});
  paragraph(buf, cols[1], {Line(std::string(value), value_style)});
}

// A box's title: " text" and its count, the text giving way so the count stays.
std::string box_title(std::string_view text, const std::string& count, std::size_t box_width) {
  // For example, a 58-column box and an 11-column count leave 56 columns inside the corners, and
  // 44 for the text after the leading space.
  const std::size_t room = box_width > 2 ? box_width - 2u : 0;  // inside the corners
  const std::size_t text_room = room > columns(count) + 1 ? room - columns(count) - 1 : 0;
  std::string title(" ");
  title += term::fit_width(text, text_room);
  title += count;
  return title;
}

// An option made of parts (an id, a reason, a date) fitted to `width` columns: the
// last part stays whole, the first gives way first, down to OPTION_ID_MIN_COLUMNS,
// then the middle ones.
std::string fit_option(std::string_view option, std::size_t width) {
  // An option that already fits is only padded.
  if (columns(option) <= width) return pad_to(std::string(option), width);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t next = option.find(PICKER_PART_SEPARATOR, at);
    parts.push_back(option.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + PICKER_PART_SEPARATOR.size();
  }
  const std::size_t seps = (parts.size() - 1) * columns(PICKER_PART_SEPARATOR);
  const std::size_t last = columns(parts.back());
  // A single part, or a width that cannot hold the last part, the separators and the minimum id,
  // falls back to cutting the whole option from its end.
  if (parts.size() < 2 || last + seps + OPTION_ID_MIN_COLUMNS > width) return pad_to(term::fit_width(option, width), width);
  std::size_t room = width - last - seps;
  std::size_t middle = 0;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) middle += columns(parts[i]);
  // The id gets what the middle parts leave, but never less than the minimum. For example, with 30
  // columns of room and a 10-column middle, the id gets 20; with a 25-column middle, the id still
  // gets 12 and the middle is cut instead.
  std::string out = term::fit_width(parts[0], std::max(OPTION_ID_MIN_COLUMNS, room > middle ? room - middle : 0));
  room -= std::min(room, columns(out));
  std::string rest;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    rest += PICKER_PART_SEPARATOR;
    rest += parts[i];
  }
  // The joined middle starts with a separator, so it is given one separator's width more than the
  // room left.
  if (!rest.empty()) out += term::fit_width(rest, room + columns(PICKER_PART_SEPARATOR));
  out += PICKER_PART_SEPARATOR;
  out += parts.back();
  return pad_to(std::move(out), width);
}

// Like Picker::draw, but each option is fitted by its parts through fit_option; it writes the
// picker's scroll.
void draw_picker(term::Buffer& buf, Rect area, Picker& picker) {
  const Rect box = centred_box(area, PICKER_MAX_WIDTH, PICKER_MAX_HEIGHT);
  term::Clear{}.render(box, buf);
  term::Block block;
  block.border_style = GREEN_BOLD;
  block.title = Line(box_title(picker.title, " (" + std::to_string(picker.options.size()) + " items) ", box.width),
                     term::fg(Color::Reset).remove(Modifier::BOLD));
  block.render(box, buf);
  const Rect inner = block.inner(box);
  if (inner.height < 3) return;
  const std::size_t t = inner.height - 2u;
  if (picker.selected < picker.scroll) picker.scroll = picker.selected;
  else if (picker.selected >= picker.scroll + t) picker.scroll = picker.selected + 1 - t;
  const std::size_t text_w = inner.width >= 4 ? inner.width - 4u : 0;
  std::vector<Line> lines;
  for (std::size_t i = picker.scroll; i < std::min(picker.options.size(), picker.scroll + t); ++i) {
    const bool on = i == picker.selected;
    lines.push_back(Line(std::string(on ? MARKER_ON : MARKER_OFF) + fit_option(picker.options[i], text_w), on ? HIGHLIGHT : WHITE));
  }
  lines.emplace_back();
  lines.push_back(Line(" \xe2\x86\x91 / \xe2\x86\x93 : navigate \xc2\xb7 Enter : select \xc2\xb7 Esc : cancel ", DIM));
  paragraph(buf, inner, std::move(lines));
}

// The box's key labels are text only; Enter, Y, Esc and N are acted on elsewhere. The lines are
// centred.
void draw_purge_confirm(term::Buffer& buf, Rect area, std::string_view title, std::string_view message) {
  const Rect box = centred_box(area, CONFIRM_MAX_WIDTH, CONFIRM_MAX_HEIGHT);
  term::Clear{}.render(box, buf);
  term::Block block;
  block.border_style = term::fg(Color::Red).add(Modifier::BOLD);
  block.title = Line(" " + std::string(title) + " ");
  block.render(box, buf);
  const Rect inner = block.inner(box);
  std::vector<Line> lines;
  for (auto& l : wrap_description(message, inner.width)) lines.push_back(Line(std::move(l), WHITE));
  lines.emplace_back();
  lines.push_back(Line({{" Enter / Y : Confirm purge ", term::fg_bg(Color::White, Color::Red).add(Modifier::BOLD)},
                        {"  ", {}},
                        {" Esc / N : Cancel ", term::fg_bg(Color::White, Color::DarkGray)}}));
  paragraph(buf, inner, std::move(lines), term::Alignment::Center);
}

void draw_file_browser(term::Buffer& buf, Rect area, FileBrowser& browser) {
  const Rect box = centred_box(area, BROWSER_MAX_WIDTH, BROWSER_MAX_HEIGHT);
  term::Clear{}.render(box, buf);
  term::Block block;
  block.border_style = GREEN_BOLD;
  block.title = Line(box_title(browser.title, " (" + std::to_string(browser.entries.size()) + " entries) ", box.width));
  block.render(box, buf);
  const Rect inner = block.inner(box);
  const std::size_t w = inner.width, h = inner.height;
  // Fewer than 4 inner lines cannot hold the path, the rule, one entry and the bottom line.
  if (h < 4) return;
  // Columns left for a file's marker, icon and name once the size column is right-aligned after
  // it.
  const std::size_t keep = w > SIZE_COLUMN ? w - SIZE_COLUMN : 0;
  std::string path = browser.current_dir;
  // A long path keeps its end, after an ellipsis, within one column less than keep.
  if (columns(path) > keep) path = std::string(ELLIPSIS) + std::string(path_tail(path, keep > 0 ? keep - 1 : 0));
  std::vector<Line> lines;
  lines.push_back(Line({{" Path: ", DIM}, {path, GREEN_BOLD}}));
  lines.push_back(Line(repeat(RULE, w), DIM));
  // Entry rows are the inner height minus the path line, the rule and the bottom line.
  const std::size_t rows = h - 3;
  if (browser.selected < browser.scroll) browser.scroll = browser.selected;
  else if (browser.selected >= browser.scroll + rows) browser.scroll = browser.selected - rows + 1;
  // Stops once the path line, the rule and rows entries are in.
  for (std::size_t i = browser.scroll; i < browser.entries.size() && lines.size() < 2 + rows; ++i) {
    const BrowserEntry& e = browser.entries[i];
    const bool on = i == browser.selected;
    const std::string marker(on ? MARKER_ON : MARKER_OFF);
    if (e.is_backup_target) {
      lines.push_back(Line(truncate_to_width(marker + e.label, w),
                           on ? term::fg_bg(Color::Black, Color::Green).add(Modifier::BOLD) : GREEN_BOLD));
    } else if (e.is_dir) {
      lines.push_back(Line(truncate_to_width(marker + "\xf0\x9f\x93\x81 " + e.label, w),
                           on ? HIGHLIGHT : term::fg(Color::Cyan).add(Modifier::BOLD)));
    } else {
      const Style st = on                                                            ? HIGHLIGHT
                       : (e.label.ends_with(".db") || e.label.ends_with(".sqlite")) ? term::fg(Color::Yellow).add(Modifier::BOLD)
                                                                                    : DIM;
      const std::string size = browser_size(e.size);
      // Right-aligns the size within SIZE_COLUMN; the formatted size is plain ASCII, so its byte
      // count equals its column count.
      const std::string sized = std::string(size.size() < SIZE_COLUMN ? SIZE_COLUMN - size.size() : 0, ' ') + size;
      lines.push_back(Line(truncate_to_width(marker + "\xf0\x9f\x93\x84 " + e.label, keep) + sized, st));
    }
  }
  paragraph(buf, Rect{inner.x, inner.y, inner.width, u16(h - 1)}, std::move(lines));
  paragraph(buf, Rect{inner.x, u16(inner.y + h - 1), inner.width, 1},
            {browser.job ? Line(copy_progress_text(*browser.job, w), GREEN_BOLD)
                         : Line(" Enter : open/select \xc2\xb7 Backspace : parent \xc2\xb7 Esc : cancel ", DIM)});
}

void draw_settings(term::Buffer& buf, Rect area, App& app) {
  const std::size_t W = area.width, H = area.height;
  // The display list is the visible rows with ENDPOINT_ENTRY after row 6 when a model list is
  // held, or after row 5 otherwise; p is the selected row's position in it, or 0 when absent.
  std::vector<int> display;
  const auto rows = visible_setting_rows(app);
  const bool has_model = !app.models.empty();
  for (std::uint8_t r : rows) {
    display.push_back(r);
    if (r == (has_model ? SettingRow::MODEL : SettingRow::PROVIDER)) display.push_back(ENDPOINT_ENTRY);
  }
  const std::size_t g = display.size();
  const auto found = std::find(display.begin(), display.end(), static_cast<int>(app.settings_row));
  const std::size_t p = found == display.end() ? 0 : static_cast<std::size_t>(found - display.begin());

  const PanelText text = panel_text(app.settings_row, app.editing && (app.settings_row == 1 || app.settings_row == 7));
  // The line counts use the same 10-column minimum as wrap_description.
  const std::size_t wrap_w = std::max<std::size_t>(W, 10);
  const std::size_t D = wrap_description(text.description, wrap_w).size();
  const std::size_t K = wrap_description(std::string(HINT_PREFIX) + std::string(text.hint), wrap_w).size();
  const std::size_t needed = D + K + g + 3;
  std::size_t L, P;
  const bool fits = H >= needed;
  // When everything fits, the list gets a spacer plus all g lines and the panel the rest. For
  // example, H 30, g 14, D 4 and K 1 need 22, giving L 15 and P 15.
  if (fits) {
    L = g + 1;
    P = std::max(H - g - 1, D + K + 1);
  } else {
    // Otherwise the panel gets H - 4 lines, at least 2 and at most D + K + 1, and the list the
    // rest. For example, H 12, g 14, D 4 and K 1 give P 6 and L 6.
    const std::size_t t = H >= 4 ? H - 4 : 0;
    P = t >= 3 ? t : 2;
    P = std::min(P, D + K + 1);
    L = H > P ? H - P : 0;
  }
  // A blank top line is kept when the list has a spare line or at least 5 lines.
  const bool spacer = L > g || L >= 5;
  const std::size_t R = spacer ? L - 1 : L;
  std::size_t first = 0, end = g;
  if (g > R) {
    // The selection is kept near the middle. Continuing the example, L 6 leaves R 5 rows with half
    // 2; p 10 gives rows 8 to 12, with the selection third.
    const std::size_t v = R, half = v / 2;
    if (p < half) first = 0;
    else if (p + v - half > g) first = g - v;
    else first = p - half;
    end = std::min(first + v, g);
  }

  std::vector<Constraint> parts;
  if (spacer) parts.push_back(Constraint::length(1));
  for (std::size_t i = first; i < end; ++i) parts.push_back(Constraint::length(1));
  // The panel takes all lines the list leaves, and at least P.
  parts.push_back(Constraint::min(u16(P)));
  const auto areas = term::split(area, term::Direction::Vertical, parts);
  std::size_t at = spacer ? 1 : 0;
  for (std::size_t i = first; i < end; ++i, ++at) {
    const Rect line = areas[at];
    const int entry = display[i];
    if (entry == ENDPOINT_ENTRY) {
      // The endpoint line shows the active provider's base URL; it is never selected or edited.
      draw_setting_row(buf, line, "API endpoint", store::PROVIDERS[app.settings.provider_idx % store::PROVIDER_COUNT].base_url,
                       false, true);
      continue;
    }
    const auto row = static_cast<std::uint8_t>(entry);
    // Only rows 1 and 7 are edited in place.
    if (app.editing && row == app.settings_row && (row == SettingRow::RESERVED_STORAGE || row == SettingRow::API_KEY)) {
      draw_edited_row(buf, line, app);
      continue;
    }
    draw_setting_row(buf, line, setting_label(row), setting_value(app, row), row == app.settings_row, false);
  }
  const Rect panel = areas.back();
  // A panel too small for its title line is not drawn.
  if (panel.height >= PANEL_MIN_HEIGHT && panel.width >= PANEL_MIN_WIDTH) draw_panel(buf, panel, text, fits);

  // Overlays are drawn after the tab in this order, so when several are open, the later ones cover
  // the earlier.
  if (app.picker) draw_picker(buf, area, *app.picker);
  if (app.browser) draw_file_browser(buf, area, *app.browser);
  if (app.confirm) draw_purge_confirm(buf, area, app.confirm->title, app.confirm->message);
}

}  // namespace kelvo::tui
