// The Markdown subset the viewer renders: what each line kind becomes at a width.
#include <gtest/gtest.h>

#include "tui/markdown.h"
#include "tui/viewer.h"
#include "term/unicode.h"

namespace kelvo::tui {
namespace {

using term::Color;

std::vector<std::string> rendered(const std::string& md, std::size_t width) {
  Viewer v(md);
  std::vector<std::string> out;
  for (const auto& line : v.lines(width)) {
    std::string s;
    for (const auto& span : line.spans) s += span.content;
    out.push_back(s);
  }
  return out;
}

TEST(Markdown, LinesAtWidths) {
  using V = std::vector<std::string>;
  struct Case {
    std::string md;
    std::size_t width;
    V want;
  } cases[] = {
      {"", 40, {}},
      {"# Title here\n## Two\n### Three\n#### Four", 40, {"Title here", "Two", "Three", "#### Four"}},
      {"#Word\n# ", 40, {"#Word", ""}},
      {"# A long   heading    wraps", 10, {"A long", "heading", "wraps"}},
      {"**bold** and *it* and `code` and _u_", 60, {"bold and it and `code` and u"}},
      {"**unclosed and *single", 40, {"unclosed and *single"}},  // a double star without its pair vanishes
      {"a lone ` stays", 40, {"a lone ` stays"}},
      {"snake__case__name", 40, {"snakecasename"}},
      {"```rust\nlet x = 1;\n\n    ```\nafter", 40, {"  let x = 1;", "", "after"}},
      {"```\n12345678901234567890", 12, {"  1234567890", "  1234567890"}},
      {"```\nnever closed\n# not a heading", 40, {"  never closed", "  # not a heading"}},
      {"---\n***\n----\n- - -", 10, {"──────────", "──────────", "----", "• - -"}},
      {"> quoted **bold** text that wraps", 14, {"│ quoted bold ", "│ text that ", "│ wraps"}},
      {"- first item that wraps around\n* second", 16, {"• first item ", "  that wraps ", "  around", "• second"}},
      {"  - indented\n  12. twelve wraps here", 14, {"- indented", "12. twelve ", "    wraps here"}},
      {"1.\n1.5 x", 40, {"1.", "1.5 x"}},
      {"| a | b |\n|---|---|\n[link](http://x) <b>html</b>\n  - nested", 40,
       {"| a | b |", "|---|---|", "[link](http://x) <b>html</b>", "- nested"}},
      {"abcdefghijklmnopqrstuvwxy", 10, {"abcdefghij", "klmnopqrst", "uvwxy"}},
      {"ab 中文字中文字中文字", 10, {"ab ", "中文字中文", "字中文字"}},  // wide characters at the wrap point fit their lines
      {"word\r\nnext\n\n", 40, {"word", "next", ""}},
      {"tiny", 3, {"tiny"}},  // below 10 columns it renders as 10 wide
      {"x\x1b]0;title\x07y", 40, {"xy"}},
  };
  // A blank that fits stays at the end of its line; no line starts with one.
  for (const auto& c : cases) {
    const auto got = rendered(c.md, c.width);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.md) << " at " << c.width;
    for (const auto& l : got) EXPECT_LE(term::display_width(l), std::max<std::size_t>(c.width, MIN_MARKDOWN_WIDTH)) << l;
  }
}

TEST(Markdown, Styles) {
  Viewer v("# H\n> q **b**\n- i\n`c`\n```\nk\n```");
  const auto& lines = v.lines(40);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].spans[0].style, term::fg(Color::Green).add(term::Modifier::BOLD | term::Modifier::UNDERLINED));
  EXPECT_EQ(lines[1].spans[0].style, term::fg(Color::Green));            // the bar
  EXPECT_EQ(lines[1].spans[1].style, term::fg(Color::Gray));             // quote text
  EXPECT_EQ(lines[1].spans[2].style, term::fg(Color::Reset).add(term::Modifier::BOLD));  // bold is never gray
  EXPECT_EQ(lines[2].spans[0].style, term::fg(Color::Green).add(term::Modifier::BOLD));
  EXPECT_EQ(lines[3].spans[0].style, term::fg_bg(Color::Yellow, Color::DarkGray).add(term::Modifier::BOLD));
  EXPECT_EQ(lines[4].spans[1].style, term::fg(Color::Cyan));
}

TEST(Markdown, CacheFollowsWidthAndText) {
  LineCache cache;
  std::string text = "one two three four five six seven";
  EXPECT_EQ(render_markdown(text, cache, 5).size(), 4u);  // rendered at 10, stamped with 5
  EXPECT_EQ(cache.width, 5u);
  text = "changed";
  EXPECT_EQ(render_markdown(text, cache, 5).size(), 4u);  // the same width: the cache stands
  Viewer v(text);
  v.lines(5);
  v.append(" more");
  EXPECT_EQ(v.lines(5).size(), 2u);  // a chunk empties it
  EXPECT_EQ(v.lines(40).size(), 1u);
}

}  // namespace
}  // namespace kelvo::tui

namespace kelvo::tui {
namespace {

std::vector<std::string> texts(const std::vector<term::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string s;
    for (const auto& sp : l.spans) s += sp.content + "|";
    out.push_back(s);
  }
  return out;
}

// A streamed document renders, chunk after chunk, exactly as the whole text does.
TEST(Markdown, StreamedTextRendersAsTheWholeText) {
  const std::string doc =
      "# Title\n\nSome **bold** text\r\nand more\n```py\nx = 1\n\n```\n> quote\n- item one\n  12. twelve\n---\n"
      "a \x1b[31mred\x1b[0m word\nlast line without end";
  for (std::size_t chunk : {1u, 3u, 7u, 64u}) {
    Viewer streamed;
    for (std::size_t i = 0; i < doc.size(); i += chunk) {
      streamed.append(doc.substr(i, chunk));
      Viewer whole(streamed.content());
      EXPECT_EQ(texts(streamed.lines(30)), texts(whole.lines(30))) << chunk << " at " << i;
    }
  }
}

}  // namespace
}  // namespace kelvo::tui
