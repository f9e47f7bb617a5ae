// The toolkit's layers: layout splits, the cell buffer and its diff, widgets, the
// ANSI encoding, the input decoder and the text field.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include "term/buffer.h"
#include "term/input.h"
#include "term/layout.h"
#include "term/terminal.h"
#include "term/text_area.h"
#include "term/unicode.h"
#include "term/widgets.h"
#include "util/text.h"

namespace kelvo::term {
namespace {

using C = Constraint;

std::vector<std::uint16_t> sizes(const std::vector<Rect>& rects, bool vertical = true) {
  std::vector<std::uint16_t> out;
  for (const auto& r : rects) out.push_back(vertical ? r.height : r.width);
  return out;
}

TEST(Layout, SplitsTable) {
  struct Case {
    std::uint16_t total;
    std::vector<C> cs;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {30, {C::length(1), C::min(0), C::length(1)}, {1, 28, 1}},  // header, body, footer
      {2, {C::length(1), C::min(0), C::length(1)}, {1, 0, 1}},
      {1, {C::length(1), C::min(0), C::length(1)}, {1, 0, 0}},    // too small: cut from the end
      {0, {C::length(1), C::min(0), C::length(1)}, {0, 0, 0}},
      {28, {C::min(0), C::length(3), C::length(1)}, {24, 3, 1}},
      {28, {C::length(1), C::length(1), C::min(0)}, {1, 1, 26}},
      {10, {C::fill(1), C::length(7), C::fill(1)}, {2, 7, 1}},    // the odd cell goes to the first fill
      {11, {C::fill(1), C::length(7), C::fill(1)}, {2, 7, 2}},
      {5, {C::fill(1), C::length(7), C::fill(1)}, {0, 5, 0}},
      {10, {C::fill(1), C::fill(3)}, {3, 7}},
      {10, {C::min(2), C::min(3)}, {5, 5}},                         // no fill: spare shared by the minimums
      {3, {C::min(2), C::min(3)}, {2, 1}},
      {10, {C::length(2), C::length(3)}, {2, 3}},                   // lengths only: the rest stays unused
  };
  for (const auto& c : cases) {
    const auto v = split(Rect{0, 5, 4, c.total}, Direction::Vertical, c.cs);
    EXPECT_EQ(sizes(v), c.want) << "total " << c.total;
    std::uint16_t y = 5;
    for (const auto& r : v) {
      EXPECT_EQ(r.y, y);
      EXPECT_EQ(r.width, 4);
      y = static_cast<std::uint16_t>(y + r.height);
    }
    const auto h = split(Rect{3, 0, c.total, 2}, Direction::Horizontal, c.cs);
    EXPECT_EQ(sizes(h, false), c.want) << "total " << c.total;
    EXPECT_EQ(h[0].x, 3);
  }
}

TEST(Style, PatchRules) {
  const Style base = fg_bg(Color::Green, Color::Black).add(Modifier::BOLD | Modifier::ITALIC);
  // Unset colours keep the base's; set ones win; Reset is a colour like any other.
  EXPECT_EQ(base.patch(fg(Color::Red)).fg, Color::Red);
  EXPECT_EQ(base.patch(fg(Color::Red)).bg, Color::Black);
  EXPECT_EQ(base.patch(Style{}.set_bg(Color::Reset)).bg, Color::Reset);
  const Style p = base.patch(Style{}.remove(Modifier::BOLD).add(Modifier::REVERSED));
  EXPECT_EQ(p.add_modifier, Modifier::ITALIC | Modifier::REVERSED);
  EXPECT_EQ(p.sub_modifier, Modifier::BOLD);

  Cell cell;
  cell.set_style(base);
  cell.set_style(Style{}.remove(Modifier::ITALIC).set_underline_color(Color::Yellow));
  EXPECT_EQ(cell.fg, Color::Green);
  EXPECT_EQ(cell.modifier, Modifier::BOLD);
  EXPECT_EQ(cell.underline_color, Color::Yellow);
}

TEST(Buffer, WideAndCombiningCharactersAtTheEdge) {
  struct Case {
    std::string text;
    std::uint16_t x;
    std::string row;   // the 4-cell row as text (covered cells left out)
    std::uint16_t end;
  } cases[] = {
      {"ab中", 0, "ab中", 4},
      {"abc中", 0, "abc ", 3},           // a wide cluster that does not fit whole is not written
      {"中文字", 1, " 中 ", 3},
      {"e\xcc\x81\xcc\x81xyz", 1, " \x65\xcc\x81\xcc\x81xy", 4},  // marks join their base, no cell of their own
      {"\xcc\x81" "a", 0, "a   ", 1},       // a mark without a base before it is dropped
      {"a\x1b[31mb\x07\xc2\x9b" "c", 0, "a[31", 4},  // controls never reach a cell
  };
  for (const auto& c : cases) {
    Buffer buf(Rect{0, 0, 4, 1});
    EXPECT_EQ(buf.set_stringn(c.x, 0, c.text, 100, {}), c.end) << c.text;
    EXPECT_EQ(buf.row_text(0), c.row) << c.text;
    for (const auto& cell : buf.cells())
      for (unsigned char b : cell.symbol) EXPECT_FALSE(b < 0x20 || b == 0x7f) << c.text;
  }
}

TEST(Buffer, NormalizeMendsHalfWideCharacters) {
  Buffer buf(Rect{0, 0, 4, 1});
  buf.set_stringn(0, 0, "中文", 4, {});
  buf.set_stringn(1, 0, "x", 1, {});  // over the right half of 中
  buf.normalize();
  EXPECT_EQ(buf.row_text(0), " x文");
}

TEST(Buffer, DiffWritesOnlyChangedCells) {
  Buffer prev(Rect{0, 0, 6, 2}), next(Rect{0, 0, 6, 2});
  prev.set_stringn(0, 0, "hello", 6, {});
  next.set_stringn(0, 0, "hello", 6, {});
  EXPECT_TRUE(prev.diff(next).empty());

  next.set_stringn(1, 0, "a", 1, {});
  next.set_style(Rect{4, 1, 1, 1}, fg(Color::Red));
  auto d = prev.diff(next);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].x, 1);
  EXPECT_EQ(d[0].cell->symbol, "a");
  EXPECT_EQ(d[1].x, 4);
  EXPECT_EQ(d[1].y, 1);

  // A wide cluster is one update; the cell it covers is not sent.
  Buffer wide(Rect{0, 0, 6, 2});
  wide.set_stringn(0, 0, "h中lo", 6, {});
  d = prev.diff(wide);
  ASSERT_EQ(d.size(), 1u);  // "lo" stays where it was
  EXPECT_EQ(d[0].cell->symbol, "中");
  // Replacing it again rewrites the covered cell too.
  d = wide.diff(prev);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].x, 1);
  EXPECT_EQ(d[1].x, 2);
}

TEST(Widgets, ParagraphListBlockClear) {
  Buffer buf(Rect{0, 0, 10, 5});
  Paragraph{{Line("ab"), Line("longer than ten")}, fg(Color::Green), Alignment::Right}.render(Rect{0, 0, 10, 2}, buf);
  EXPECT_EQ(buf.row_text(0), "        ab");
  EXPECT_EQ(buf.row_text(1), "longer tha");
  EXPECT_EQ(buf.at(0, 0).fg, Color::Green);  // the paragraph's style covers the whole area

  List list{{Line("one", fg(Color::Red)), Line("two", fg(Color::Red))}, fg_bg(Color::Black, Color::White), 1};
  list.render(Rect{0, 2, 10, 1}, buf);  // only one row of room: the highlighted row is not drawn
  EXPECT_EQ(buf.row_text(2), "one       ");
  EXPECT_EQ(buf.at(0, 2).fg, Color::Red);
  list.render(Rect{0, 2, 10, 2}, buf);
  EXPECT_EQ(buf.at(0, 3).fg, Color::Black);  // the highlight overrides the item's colour
  EXPECT_EQ(buf.at(9, 3).bg, Color::White);  // over the whole row

  Buffer box(Rect{0, 0, 8, 3});
  Block b;
  b.title = Line(" Hi ");
  b.border_style = fg(Color::Green);
  b.render(box.area(), box);
  EXPECT_EQ(box.row_text(0), "┌ Hi ──┐");
  EXPECT_EQ(box.row_text(1), "│      │");
  EXPECT_EQ(box.row_text(2), "└──────┘");
  EXPECT_EQ(b.inner(box.area()), (Rect{1, 1, 6, 1}));
  EXPECT_EQ(b.inner(Rect{0, 0, 1, 1}), (Rect{1, 1, 0, 0}));
  Clear{}.render(Rect{0, 0, 3, 1}, box);
  EXPECT_EQ(box.row_text(0), "   i ──┐");
  EXPECT_EQ(box.at(0, 0).fg, Color::Reset);
}

TEST(Ansi, FewestMovesAndStyleChanges) {
  Buffer prev(Rect{0, 0, 10, 3}), next(Rect{0, 0, 10, 3});
  next.set_stringn(2, 0, "ab", 2, fg(Color::Red));
  next.set_stringn(5, 0, "c", 1, fg(Color::Red));
  next.set_stringn(0, 2, "d", 1, Style{}.set_bg(Color::White).add(Modifier::BOLD));
  const auto d = prev.diff(next);
  EXPECT_EQ(AnsiBackend::encode(d),
            "\x1b[1;3H\x1b[31mab"       // one move, one colour for the run
            "\x1b[1;6Hc"                // a gap needs a move, the colour stays
            "\x1b[3;1H\x1b[1;39;107md"  // bold on, foreground back, bright white background
            "\x1b[0m");
  EXPECT_EQ(AnsiBackend::encode({}), "");
}

TEST(Terminal, FrameFlowOnTheMemoryBackend) {
  TestBackend backend(5, 2);
  Terminal t(backend);
  ASSERT_TRUE(t.init());
  auto frame = [&](const std::string& s) {
    return t.draw([&](Buffer& b, Rect) { b.set_stringn(0, 0, s, 5, {}); });
  };
  ASSERT_TRUE(frame("hi"));
  EXPECT_EQ(backend.text(), "hi\n\n");
  EXPECT_TRUE(backend.cursor_hidden());
  const auto drawn = backend.cells_drawn();
  ASSERT_TRUE(frame("hi"));
  EXPECT_EQ(backend.cells_drawn(), drawn);  // an unchanged frame sends nothing
  ASSERT_TRUE(frame("ho"));
  EXPECT_EQ(backend.cells_drawn(), drawn + 1);
  backend.resize(3, 1);  // a resize clears and repaints in full
  ASSERT_TRUE(frame("hello"));
  EXPECT_EQ(backend.text(), "hel\n");
  EXPECT_EQ(t.area(), (Rect{0, 0, 3, 1}));
}

std::vector<Event> decode(const std::vector<std::string>& reads, bool flush_at_end = true) {
  InputDecoder d;
  std::vector<Event> out;
  for (const auto& r : reads) {
    d.feed(r);
    while (auto e = d.next()) out.push_back(*e);
  }
  if (flush_at_end) d.flush();
  while (auto e = d.next()) out.push_back(*e);
  return out;
}

TEST(Input, DecoderTable) {
  using K = KeyEvent;
  using M = std::uint8_t;
  const M CTRL = KeyModifiers::CONTROL, ALT = KeyModifiers::ALT, SHIFT = KeyModifiers::SHIFT;
  struct Case {
    std::vector<std::string> reads;
    std::vector<Event> want;
  } cases[] = {
      {{"a"}, {K::character(U'a')}},
      {{"\xc3\xa9\xe4\xb8\xad"}, {K::character(U'é'), K::character(U'中')}},
      {{"\xe4", "\xb8\xad"}, {K::character(U'中')}},  // a character split over two reads
      {{"\r", "\n", "\t", "\x7f", "\x08"},
       {K::key(KeyCode::Enter), K::key(KeyCode::Enter), K::key(KeyCode::Tab), K::key(KeyCode::Backspace), K::key(KeyCode::Backspace)}},
      {{"\x03", "\x01"}, {K::character(U'c', CTRL), K::character(U'a', CTRL)}},
      {{"\x1b"}, {K::key(KeyCode::Esc)}},  // a lone Esc after the wait
      {{"\x1b" "a", "\x1b" "C"}, {K::character(U'a', ALT), K::character(U'C', ALT)}},
      {{"\x1b[A\x1b[B\x1b[C\x1b[D"}, {K::key(KeyCode::Up), K::key(KeyCode::Down), K::key(KeyCode::Right), K::key(KeyCode::Left)}},
      {{"\x1b[H", "\x1b[F", "\x1b[1~", "\x1b[4~", "\x1bOH", "\x1bOF", "\x1b[7~", "\x1b[8~"},
       {K::key(KeyCode::Home), K::key(KeyCode::End), K::key(KeyCode::Home), K::key(KeyCode::End), K::key(KeyCode::Home),
        K::key(KeyCode::End), K::key(KeyCode::Home), K::key(KeyCode::End)}},
      {{"\x1b[5~\x1b[6~\x1b[3~\x1b[2~"},
       {K::key(KeyCode::PageUp), K::key(KeyCode::PageDown), K::key(KeyCode::Delete), K::key(KeyCode::Insert)}},
      {{"\x1b[1;5A", "\x1b[1;2D", "\x1b[3;3~"}, {K::key(KeyCode::Up, CTRL), K::key(KeyCode::Left, SHIFT), K::key(KeyCode::Delete, ALT)}},
      {{"\x1b[Z"}, {K::key(KeyCode::BackTab, SHIFT)}},
      {{"\x1bOP", "\x1b[15~", "\x1b[24~", "\x1b[1;5P"}, {K::function(1), K::function(5), K::function(12), K::function(1, CTRL)}},
      {{"\x1b[", "1;5", "C"}, {K::key(KeyCode::Right, CTRL)}},  // a sequence split over three reads
      {{"\x1b[200~hello\nworld\x1b[201~"}, {PasteEvent{"hello\nworld"}}},
      {{"\x1b[200~ab", "c\x1b[2", "01~x"}, {PasteEvent{"abc"}, K::character(U'x')}},  // end mark split
      {{"\x1b[200~\x1b[A\r\x1b[201~"}, {PasteEvent{"\x1b[A\r"}}},  // keys inside a paste are text
      {{"\x1b[I\x1b[O"}, {FocusEvent{true}, FocusEvent{false}}},
      {{"\x1b[99x", "q"}, {K::character(U'q')}},  // an unknown sequence is dropped
      {{"\xff\xc3", "(z"}, {K::character(U'('), K::character(U'z')}},  // bytes that start no character
      {{"\xc2\x9b" "a"}, {K::character(U'a')}},  // a C1 control is no key
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.reads), c.want) << ::testing::PrintToString(c.reads);
}

TEST(Input, HeldEscWaitsForMoreBytes) {
  InputDecoder d;
  d.feed("\x1b");
  EXPECT_FALSE(d.next());
  EXPECT_TRUE(d.pending());
  d.feed("[B");
  EXPECT_EQ(d.next(), Event{KeyEvent::key(KeyCode::Down)});
  // An unfinished paste is not given up by a flush.
  d.feed("\x1b[200~abc");
  d.flush();
  EXPECT_FALSE(d.next());
  d.feed("\x1b[201~");
  EXPECT_EQ(d.next(), Event{PasteEvent{"abc"}});
}

TEST(Input, RunawayPasteIsCapped) {
  InputDecoder d;
  d.feed("\x1b[200~");
  const std::string chunk(64 * 1024, 'x');
  for (std::size_t i = 0; i < MAX_PASTE_BYTES / chunk.size() + 4; ++i) d.feed(chunk);
  d.feed("\x1b[201~z");
  auto e = d.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<PasteEvent>(*e).text.size(), MAX_PASTE_BYTES);
  EXPECT_EQ(d.next(), Event{KeyEvent::character(U'z')});
}

TEST(TextArea, EditingKeys) {
  TextArea t("12\r\nsecond");
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"12", "second"}));
  EXPECT_EQ(t.cursor_col(), 2u);
  for (const Event& e : std::vector<Event>{KeyEvent::character(U'3'), KeyEvent::key(KeyCode::Left), KeyEvent::key(KeyCode::Backspace),
                                           KeyEvent::character(U'x', KeyModifiers::CONTROL), KeyEvent::character(U'\x07'),
                                           PasteEvent{"pasted"}, KeyEvent::key(KeyCode::Home), KeyEvent::key(KeyCode::Delete),
                                           KeyEvent::character(U'中')})
    t.input(e);
  EXPECT_EQ(t.lines()[0], "中3");
  EXPECT_EQ(t.cursor_col(), 1u);

  Buffer buf(Rect{0, 0, 4, 1});
  TextArea key("abcdefgh");
  key.render(buf.area(), buf, "•");
  EXPECT_EQ(buf.row_text(0), "••• ");  // scrolled to keep the cursor (after the end) in view
  EXPECT_EQ(buf.at(3, 0).modifier, Modifier::REVERSED);

  // A joined emoji is one character for the cursor, Backspace, the drawing and the mask.
  const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
  TextArea e("x" + family + "y");
  e.input(KeyEvent::key(KeyCode::Left));
  e.input(KeyEvent::key(KeyCode::Left));
  EXPECT_EQ(e.cursor_col(), 1u);
  Buffer shown(Rect{0, 0, 6, 1});
  e.render(shown.area(), shown);
  EXPECT_EQ(shown.row_text(0), "x" + family + "y  ");
  EXPECT_EQ(shown.at(1, 0).modifier, Modifier::REVERSED);
  EXPECT_EQ(shown.at(3, 0).modifier, Modifier::NONE);
  Buffer masked(Rect{0, 0, 6, 1});
  e.render(masked.area(), masked, "•");
  EXPECT_EQ(masked.row_text(0), "•••   ");
  e.input(KeyEvent::key(KeyCode::Right));
  e.input(KeyEvent::key(KeyCode::Backspace));
  EXPECT_EQ(e.lines()[0], "xy");
}

// One width model over the kinds of text a terminal meets: each row's clusters, the
// columns the buffer gives them, and cuts that keep whole clusters.
TEST(Unicode, WidthModelTable) {
  const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";  // man ZWJ woman ZWJ girl
  const std::string flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";                                                    // DE
  struct Case {
    std::string text;
    std::size_t clusters;
    std::size_t width;
    std::size_t cut_at;  // columns for truncate_to_width
    std::string cut;
  } cases[] = {
      {"hello", 5, 5, 3, "hel"},
      {"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", 3, 6, 3, "\xe4\xb8\xad"},  // CJK: a wide one that does not fit stays out
      {"e\xcc\x81" "e\xcc\x81" "x", 3, 3, 1, "e\xcc\x81"},                         // combining marks stay with their base
      {"x" + family + "y", 3, 4, 2, "x"},                                          // a joined emoji is one cluster, two columns
      {"x" + family + "y", 3, 4, 3, "x" + family},
      {flag + flag, 2, 4, 3, flag},                                                // a flag is two regional indicators, two columns
      {"a\x1b" + family, 2, 3, 1, "a"},                                           // a control ends a cluster and takes nothing
      // A skin tone is one cluster with its emoji, drawn as two glyphs (as tmux and the
      // common terminals do): four columns; a tone alone takes two.
      {"x\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbdy", 3, 6, 4, "x"},
      {"x\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbdy", 3, 6, 5, "x\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"},
      {"\xf0\x9f\x8f\xbd", 1, 2, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(graphemes(c.text).size(), c.clusters);
    EXPECT_EQ(display_width(c.text), c.width);
    EXPECT_EQ(truncate_to_width(c.text, c.cut_at), c.cut);
    EXPECT_EQ(truncate_to_width(c.text, c.width), c.text);
    EXPECT_LE(display_width(fit_width(c.text, c.cut_at)), c.cut_at);
    // The buffer takes exactly the measured columns, one cell per cluster start.
    Buffer buf(Rect{0, 0, 20, 1});
    EXPECT_EQ(buf.set_stringn(0, 0, c.text, 20, {}), c.width);
    std::size_t starts = 0;
    for (const auto& cell : buf.cells()) starts += !cell.is_covered() && !(cell.symbol == " ");
    EXPECT_EQ(starts, c.clusters);
    // The code-point clusters an editor uses agree with the text's.
    std::u32string cps;
    for (std::size_t pos = 0; pos < c.text.size();) cps.push_back(util::next_code_point(c.text, pos));
    std::size_t w = 0, n = 0;
    for (const auto& cl : clusters(cps)) w += static_cast<std::size_t>(cl.width), n += cl.width > 0;
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(n, c.clusters);
    EXPECT_EQ(previous_cluster_boundary(cps, cps.size()), clusters(cps).back().begin);
  }
  EXPECT_EQ(fit_width("x" + family + "y", 3), "x\xe2\x80\xa6");  // the emoji does not fit beside the ellipsis
}

// The cells a text should give, by a plain walk over utf8proc's break rules with no
// shortcut: the oracle for the buffer's ASCII fast path.
std::vector<std::string> reference_cells(std::string_view text, std::size_t width) {
  std::vector<std::string> cells;
  std::vector<std::pair<std::string, int>> cl;  // clusters and widths
  utf8proc_int32_t state = 0, prev = 0;
  bool open = false;
  int ri = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t cp = util::next_code_point(text, pos);
    const auto i = static_cast<utf8proc_int32_t>(cp);
    if (is_control(cp)) { open = false; continue; }
    if (cp == 0xFFFD && text.substr(at, pos - at) != "\xef\xbf\xbd") { open = false; cl.push_back({"\xef\xbf\xbd", 1}); continue; }
    const bool rind = cp >= 0x1F1E6 && cp <= 0x1F1FF;
    if (open && !utf8proc_grapheme_break_stateful(prev, i, &state)) {
      cl.back().first.append(text.substr(at, pos - at));
      if (cl.back().second == 0) cl.back().second = utf8proc_charwidth(i);
      if (rind && ++ri == 2) cl.back().second = 2;
    } else {
      if (!open) state = 0;
      open = true;
      ri = rind ? 1 : 0;
      cl.push_back({std::string(text.substr(at, pos - at)), utf8proc_charwidth(i)});
    }
    prev = i;
  }
  for (const auto& [sym, w] : cl) {
    if (w == 0) {
      if (!cells.empty()) cells[cells.size() - static_cast<std::size_t>(cells.back().empty() ? 2 : 1)] += sym;
      continue;
    }
    if (cells.size() + static_cast<std::size_t>(w) > width) break;
    cells.push_back(sym);
    for (int k = 1; k < w; ++k) cells.emplace_back();
  }
  return cells;
}

// The buffer's fast path for ASCII gives the same cells as the general one, on text
// mixing ASCII with marks, wide, joined and ill-formed characters at every cut.
TEST(Buffer, AsciiFastPathMatchesTheGeneralPath) {
  const std::string texts[] = {
      "plain ASCII text, nothing else",
      "ASCII then \xe4\xb8\xad\xe6\x96\x87 then ASCII",
      "cafe\xcc\x81 au lait",                                            // a mark right after ASCII
      "x\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7y z",  // a joined emoji between letters
      "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa" "ab\xf0\x9f\x87\xa9" "c",                    // flags and a lone indicator
      "tab\there\r\nbell\x07 esc\x1b[0m",                                  // controls among ASCII
      "bad \xff\xfe bytes \xc3",                                            // ill-formed UTF-8
      "\xd8\x80" "1 prepend",                                                // a prepended mark before ASCII
      "\xcc\x81leading mark",
  };
  for (const auto& text : texts)
    for (std::size_t limit : {3u, 7u, 12u, 40u}) {
      SCOPED_TRACE(text + " @" + std::to_string(limit));
      Buffer buf(Rect{0, 0, 40, 1});
      buf.set_stringn(0, 0, text, limit, {});
      const auto want = reference_cells(text, limit);
      for (std::size_t x = 0; x < 40; ++x) {
        const std::string got(buf.at(static_cast<std::uint16_t>(x), 0).symbol.view());
        EXPECT_EQ(got, x < want.size() ? want[x] : " ") << "cell " << x;
      }
    }
}

// A cluster longer than a cell holds keeps a start of whole code points, up to its
// last joiner when it has one, and the cells after it stay in place.
TEST(Buffer, OverlongClustersKeepAWholeStart) {
  std::string zalgo = "e";
  for (int i = 0; i < 40; ++i) zalgo += "\xcc\x81";
  const std::string tone = "\xf0\x9f\x8f\xbd", zwj = "\xe2\x80\x8d";
  const std::string family = "\xf0\x9f\x91\xa8" + tone + zwj + "\xf0\x9f\x91\xa9" + tone + zwj + "\xf0\x9f\x91\xa7" + tone + zwj +
                             "\xf0\x9f\x91\xa6" + tone;  // 44 bytes
  struct Case {
    std::string text;
    std::string first_cell;
    std::uint16_t end;
  } cases[] = {
      {zalgo + "x", "e" + zalgo.substr(1, 38), 2},
      // Ten columns: each of the four skin tones is drawn as a glyph of its own.
      {family + "x", family.substr(0, 8 + 3 + 8 + 3 + 8), 11},
  };
  for (const auto& c : cases) {
    Buffer buf(Rect{0, 0, 12, 1});
    EXPECT_EQ(buf.set_stringn(0, 0, c.text, 12, {}), c.end);
    EXPECT_EQ(std::string(buf.at(0, 0).symbol.view()), c.first_cell);
    EXPECT_TRUE(util::is_valid_utf8(buf.at(0, 0).symbol.view()));
    EXPECT_EQ(buf.at(static_cast<std::uint16_t>(c.end - 1), 0).symbol, "x");
  }
}

TEST(Unicode, WidthsAndCounts) {
  EXPECT_EQ(display_width("a中\xcc\x81\x1b"), 3u);
  EXPECT_EQ(char_count("a中\xcc\x81"), 3u);
  EXPECT_EQ(first_chars("a中b", 2), "a中");
  EXPECT_EQ(char_width(U'\x85'), 0);
}

}  // namespace
}  // namespace kelvo::term
