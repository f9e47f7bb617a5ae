/*
 * Turns Markdown text into styled lines wrapped to a width, keeping finished work in a LineCache.
 * render_markdown renders the complete source lines up to the last line feed once and keeps their
 * lines, then renders only the trailing partial line again on each call. render_lines reads each
 * source line as a fence, rule, heading, quote, bullet, numbered item, blank or paragraph. It
 * passes text through parse_inline_markdown for bold, italic and code spans, then through
 * wrap_spans or wrap_styled_text. Words wider than the width are cut by cut_chars and cut_to_fit,
 * and the fence flag carries from one call to the next in the cache.
 */
#include "tui/markdown.h"

#include <algorithm>
#include <string>

#include "store/fingerprint.h"
#include "term/unicode.h"
#include "util/text.h"

namespace kelvo::tui {

using term::Color;
using term::Line;
namespace Modifier = term::Modifier;
using term::Span;
using term::Style;

namespace {

// Each element kind has its own style, and merge_spans joins neighbouring text only when styles
// compare equal.
const Style H1 = term::fg(Color::Green).add(Modifier::BOLD | Modifier::UNDERLINED);
const Style H2 = term::fg(Color::White).add(Modifier::BOLD);
const Style H3 = term::fg(Color::Yellow).add(Modifier::BOLD);
const Style TEXT = term::fg(Color::Reset);
const Style QUOTE = term::fg(Color::Gray);
const Style QUOTE_BAR = term::fg(Color::Green);
const Style MARKER = term::fg(Color::Green).add(Modifier::BOLD);
const Style BOLD = term::fg(Color::Reset).add(Modifier::BOLD);
const Style ITALIC = term::fg(Color::Reset).add(Modifier::ITALIC);
const Style CODE = term::fg_bg(Color::Yellow, Color::DarkGray).add(Modifier::BOLD);
const Style CODE_BLOCK = term::fg(Color::Cyan);
const Style RULE = term::fg(Color::DarkGray);

// Byte offsets of each character of a text, plus its end.
std::vector<std::size_t> char_offsets(std::string_view text) {
  std::vector<std::size_t> at;
  // A text has at most one character per byte, plus the end offset.
  at.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    at.push_back(pos);
    util::next_code_point(text, pos);
  }
  // The end offset lets every character's length be read as at[i + 1] - at[i], the last one
  // included.
  at.push_back(text.size());
  return at;
}

// The text cut into pieces of n characters each.
std::vector<std::string_view> cut_chars(std::string_view text, std::size_t n) {
  std::vector<std::string_view> out;
  const auto at = char_offsets(text);
  // For "héllo" count is 5; with n = 2 the pieces are "hé", "ll" and "o", and the min clamps the
  // last piece to the text's end.
  const std::size_t count = at.size() - 1;
  for (std::size_t i = 0; i < count; i += n) out.push_back(text.substr(at[i], at[std::min(i + n, count)] - at[i]));
  return out;
}

// A piece of `width` characters can still be wider than `width` columns (wide
// characters): such a piece is cut again so every line fits its width.
std::vector<std::string_view> cut_to_fit(std::string_view piece, std::size_t width) {
  // A piece that already fits its width comes back whole.
  if (term::display_width(piece) <= width) return {piece};
  std::vector<std::string_view> out;
  std::size_t start = 0, cols = 0;
  term::for_each_grapheme(piece, [&](const term::Grapheme& g) {
    // Clusters standing for ill-formed bytes are no view into the piece: they stay
    // with the part they fall in.
    if (g.text.data() < piece.data() || g.text.data() >= piece.data() + piece.size()) {
      cols += static_cast<std::size_t>(g.width);
      return;
    }
    const auto at = static_cast<std::size_t>(g.text.data() - piece.data());
    const auto w = static_cast<std::size_t>(g.width);
    // A cut comes before the cluster that would overflow, and only when the current part is not
    // empty, so one cluster wider than the width still makes a part of its own. With width 3 and
    // two clusters two columns wide, the parts hold one cluster each.
    if (cols + w > width && at > start) {
      out.push_back(piece.substr(start, at - start));
      start = at;
      cols = 0;
    }
    cols += w;
  });
  out.push_back(piece.substr(start));
  return out;
}

// Only runs of plain blanks count as breakable space; a tab run is placed like a word.
bool is_space_token(std::string_view t) { return std::all_of(t.begin(), t.end(), [](char c) { return c == ' '; }); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

void merge_spans(Line& line, std::string_view text, const Style& style) {
  // Text joins the last span only when the styles match, so alternating styles still give separate
  // spans.
  if (!line.spans.empty() && line.spans.back().style == style) {
    line.spans.back().content.append(text);
    return;
  }
  line.spans.push_back(Span{std::string(text), style});
}

std::vector<Span> parse_inline_markdown(std::string_view text, const Style& base) {
  std::vector<Span> out;
  // The text is decoded to code points so that markers and their closing partners are matched per
  // character, never inside a multi-byte sequence.
  std::u32string chars;
  {
    std::size_t pos = 0;
    while (pos < text.size()) chars.push_back(util::next_code_point(text, pos));
  }
  const std::size_t n = chars.size();
  std::string pending;
  auto utf8 = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t k = from; k < to; ++k) util::append_utf8(s, chars[k]);
    return s;
  };
  auto emit = [&](std::string s, const Style& st) {
    // Plain text gathered so far is flushed first, so spans keep the order of the source.
    if (!pending.empty()) out.push_back(Span{std::move(pending), base});
    pending.clear();
    out.push_back(Span{std::move(s), st});
  };
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    // A backtick needs a later closing backtick; both stay in the span. "a `b` c" gives "a ",
    // "`b`" in CODE, then " c". Without a close the backtick stays plain text.
    if (c == U'`' && i + 1 < n) {
      const std::size_t j = chars.find(U'`', i + 1);
      if (j != std::u32string::npos) {
        emit("`" + utf8(i + 1, j) + "`", CODE);
        i = j + 1;
        continue;
      }
    }
    const bool marker = c == U'*' || c == U'_';
    // A doubled marker looks for the next pair of the same marker, so "**x**" gives BOLD "x" and
    // "__y__" gives BOLD "y".
    if (marker && i + 1 < n && chars[i + 1] == c) {
      std::size_t k = i + 2;
      for (; k + 1 < n; ++k)
        if (chars[k] == c && chars[k + 1] == c) break;
      if (k + 1 < n) {
        emit(utf8(i + 2, k), BOLD);
        i = k + 2;
        continue;
      }
    }
    // A single marker closes at the next identical character; a marker in the last position is
    // always plain text.
    if (marker && i + 1 < n) {
      const std::size_t j = chars.find(c, i + 1);
      if (j != std::u32string::npos) {
        emit(utf8(i + 1, j), ITALIC);
        i = j + 1;
        continue;
      }
    }
    util::append_utf8(pending, c);
    ++i;
  }
  // Empty input gives no spans at all.
  if (!pending.empty()) out.push_back(Span{std::move(pending), base});
  return out;
}

std::vector<Line> wrap_spans(const std::vector<Span>& spans, std::size_t width) {
  // A width of at least 1 keeps every cut piece non-empty.
  width = std::max<std::size_t>(width, 1);
  std::vector<Line> lines;
  Line cur;
  std::size_t m = 0;
  auto finish = [&] {
    if (!cur.spans.empty()) lines.push_back(std::move(cur));
    cur = Line{};
    m = 0;
  };
  for (const auto& span : spans) {
    const std::string_view text = span.content;
    std::size_t pos = 0;
    while (pos < text.size()) {
      // One token: a run of white space or a run of anything else.
      const std::size_t start = pos;
      std::size_t probe = pos;
      // Each token is a run of white space or a run of other characters, classed by its first code
      // point.
      const bool ws = util::is_white_space(util::next_code_point(text, probe));
      pos = probe;
      while (pos < text.size()) {
        std::size_t next = pos;
        if (util::is_white_space(util::next_code_point(text, next)) != ws) break;
        pos = next;
      }
      const std::string_view token = text.substr(start, pos - start);
      const bool space = ws && is_space_token(token);
      const std::size_t w = term::display_width(token);
      // Blanks at the start of a line are dropped, so wrapped lines never begin with spaces.
      if (space && m == 0) continue;
      if (m + w <= width) {
        merge_spans(cur, token, span.style);
        m += w;
      } else if (space || w <= width) {
        finish();
        if (!space) {
          merge_spans(cur, token, span.style);
          m = w;
        }
      } else {
        // A word wider than the whole width is cut by characters, then by columns; every piece but
        // the last makes a full line, and the last stays open for the tokens that follow.
        finish();
        std::vector<std::string_view> pieces;
        for (auto piece : cut_chars(token, width))
          for (auto fit : cut_to_fit(piece, width)) pieces.push_back(fit);
        for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
          merge_spans(cur, pieces[k], span.style);
          finish();
        }
        merge_spans(cur, pieces.back(), span.style);
        m = term::display_width(pieces.back());
      }
    }
  }
  finish();
  // When nothing was placed, one empty line is still returned.
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::vector<Line> wrap_styled_text(std::string_view text, std::size_t width, const Style& style) {
  width = std::max<std::size_t>(width, 1);
  // Words are split at any white space, so runs of white space shrink to one blank when the words
  // are joined.
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (util::is_white_space(util::next_code_point(text, next))) {
      pos = next;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size()) {
      next = pos;
      if (util::is_white_space(util::next_code_point(text, next))) break;
      pos = next;
    }
    words.push_back(text.substr(start, pos - start));
  }
  std::vector<Line> lines;
  // Text with no words, empty or all white space, gives one line holding the text as it is.
  if (words.empty()) {
    lines.push_back(Line(std::string(text), style));
    return lines;
  }
  std::string cur;
  std::size_t m = 0;
  auto finish = [&] {
    if (!cur.empty()) lines.push_back(Line(std::move(cur), style));
    cur.clear();
    m = 0;
  };
  for (auto word : words) {
    const std::size_t w = term::display_width(word);
    if (cur.empty() && w <= width) {
      cur = word;
      m = w;
    } else if (!cur.empty() && m + 1 + w <= width) {
      cur += ' ';
      cur += word;
      m += 1 + w;
    } else if (w <= width) {
      finish();
      cur = word;
      m = w;
    } else {
      finish();
      std::vector<std::string_view> pieces;
      for (auto piece : cut_chars(word, width))
        for (auto fit : cut_to_fit(piece, width)) pieces.push_back(fit);
      for (std::size_t k = 0; k + 1 < pieces.size(); ++k) lines.push_back(Line(std::string(pieces[k]), style));
      cur = pieces.back();
      m = term::display_width(cur);
    }
  }
  finish();
  return lines;
}

std::vector<Line> render_list_item(std::string_view prefix, std::string_view text, std::size_t width) {
  // Lines after the first are indented by p blanks, so wrapped text lines up under the text after
  // the marker: "12. " gives p = 4, and width 40 wraps at 36.
  const std::size_t p = term::display_width(prefix);
  // The text gets at least 1 column even when the prefix fills the whole width.
  auto lines = wrap_spans(parse_inline_markdown(text, TEXT), width > p ? width - p : 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto& spans = lines[i].spans;
    if (i == 0) spans.insert(spans.begin(), Span{std::string(prefix), MARKER});
    else spans.insert(spans.begin(), Span{std::string(p, ' '), Style{}});
  }
  return lines;
}

namespace {

// Renders whole source lines of the raw text (a last line without its line feed
// included), carrying the fence flag.
void render_lines(std::string_view raw, std::size_t W, bool& code, std::vector<Line>& out) {
  const std::string text = store::sanitize_terminal_text(raw);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    // A carriage return is removed only from a line that ended in a line feed; the last,
    // unfinished line keeps it.
    if (!line.empty() && line.back() == '\r' && nl != std::string::npos) line.remove_suffix(1);
    const std::string_view t = util::trim_white_space(line);
    // A fence is found on the trimmed line, so an indented one counts too; it toggles code mode
    // and draws nothing.
    if (starts_with(t, "```")) {
      code = !code;
      continue;
    }
    if (code) {
      if (line.empty()) {
        out.emplace_back();
        continue;
      }
      // Code lines are not word-wrapped: they are cut every W - 2 characters and indented two
      // columns. W is at least 10, so pieces hold at least 8 characters.
      for (auto piece : cut_chars(line, W - 2)) out.push_back(Line(std::vector<Span>{{"  ", Style{}}, {std::string(piece), CODE_BLOCK}}));
      continue;
    }
    // A rule line holds W copies of the rule character.
    if (t == "---" || t == "***" || t == "___") {
      std::string rule;
      for (std::size_t k = 0; k < W; ++k) rule += "\xe2\x94\x80";
      out.push_back(Line(std::move(rule), RULE));
      continue;
    }
    auto add = [&](std::vector<Line> lines) {
      for (auto& l : lines) out.push_back(std::move(l));
    };
    // Headings, quotes and bullets are matched on the untrimmed line, so their marker must start
    // at the first column. Heading text is wrapped without reading any markup.
    if (starts_with(line, "# ")) {
      add(wrap_styled_text(util::trim_white_space(line.substr(2)), W, H1));
      continue;
    }
    if (starts_with(line, "## ")) {
      add(wrap_styled_text(util::trim_white_space(line.substr(3)), W, H2));
      continue;
    }
    if (starts_with(line, "### ")) {
      add(wrap_styled_text(util::trim_white_space(line.substr(4)), W, H3));
      continue;
    }
    if (starts_with(line, "> ")) {
      // The quote text gets W - 2 columns, which leaves room for the bar put in front of every
      // line.
      auto lines = wrap_spans(parse_inline_markdown(util::trim_white_space(line.substr(2)), QUOTE), std::max<std::size_t>(W - 2, 1));
      for (auto& l : lines) l.spans.insert(l.spans.begin(), Span{"\xe2\x94\x82 ", QUOTE_BAR});
      add(std::move(lines));
      continue;
    }
    if (starts_with(line, "- ") || starts_with(line, "* ")) {
      add(render_list_item("\xe2\x80\xa2 ", util::trim_white_space(line.substr(2)), W));
      continue;
    }
    {
      // Numbered items may be indented: leading white space is skipped, then digits and ". " are
      // needed. "  3. buy" gives the prefix "3. " and the text "buy".
      std::size_t lead = 0;
      while (lead < line.size()) {
        std::size_t next = lead;
        if (!util::is_white_space(util::next_code_point(line, next))) break;
        lead = next;
      }
      std::size_t k = lead;
      while (k < line.size() && line[k] >= '0' && line[k] <= '9') ++k;
      if (k > lead && line.substr(k, 2) == ". ") {
        const std::string prefix = std::string(line.substr(lead, k - lead)) + ". ";
        add(render_list_item(prefix, util::trim_white_space(line.substr(k + 2)), W));
        continue;
      }
    }
    // A line of white space alone becomes one empty line.
    if (t.empty()) {
      out.emplace_back();
      continue;
    }
    add(wrap_spans(parse_inline_markdown(line, TEXT), W));
  }
}

// An escape or C1 byte can make the sanitiser read across a line feed, so text holding
// one is never rendered in parts.
bool renders_alone(std::string_view raw) {
  // An ESC byte, or 0xC2 followed by 0x80–0x9F (the UTF-8 form of a C1 control), makes the text
  // render as one whole.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b == 0x1b) return false;
    if (b == 0xc2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(raw[i + 1]) <= 0x9f)
      return false;
  }
  return true;
}

}  // namespace

const std::vector<Line>& render_markdown(std::string_view text, LineCache& c, std::size_t width) {
  // The cached lines come back without reading the text, so after the text changes fresh must be
  // false for it to be rendered again.
  if (c.fresh && c.width == width && !c.lines.empty()) return c.lines;
  // W is at least MIN_MARKDOWN_WIDTH, but the cache is stamped with the width passed in.
  const std::size_t W = std::max(width, MIN_MARKDOWN_WIDTH);
  // Start again from the top for a new width, a shorter text (replaced) or text that
  // cannot be rendered in parts; otherwise keep the final lines.
  if (c.width != width || !c.appendable || c.stable_bytes > text.size() || c.stable_lines > c.lines.size()) {
    // A reset sets appendable back to true, so text holding an escape is checked again on every
    // call and rendered from the top each time.
    c = LineCache{};
  }
  // Lines of the unsettled tail from the last call are dropped, and only the stable ones are kept.
  c.lines.resize(c.stable_lines);
  bool code = c.stable_in_code;
  const std::size_t last_nl = text.rfind('\n');
  // Text before the boundary is made of complete lines, whose lines cannot change when more text
  // is appended.
  const std::size_t boundary = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  // With stable_bytes 10 and a last line feed at byte 17, bytes 10 to 17 are rendered and kept,
  // and 18 becomes stable.
  if (boundary > c.stable_bytes) {
    const std::string_view settled = text.substr(c.stable_bytes, boundary - c.stable_bytes);
    if (renders_alone(settled)) {
      render_lines(settled, W, code, c.lines);
      c.stable_bytes = boundary;
      c.stable_lines = c.lines.size();
      c.stable_in_code = code;
    } else {
      // The settled part stays unrendered here and is rendered below as part of the tail.
      c.appendable = false;
    }
  }
  // The tail starts with the fence flag at the stable boundary; its lines are removed again by the
  // resize on the next call.
  render_lines(text.substr(c.stable_bytes), W, code, c.lines);
  c.width = width;
  c.fresh = true;
  return c.lines;
}

}  // namespace kelvo::tui
