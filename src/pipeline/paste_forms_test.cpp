#include "pipeline/paste_forms.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

#include "util/text.h"

namespace kelvo::pipeline {
namespace {

// The tables that spare most characters a property look-up leave out exactly the
// code points that Unicode calls default-ignorable, whatever their length in UTF-8.
TEST(PasteForms, LeavesOutExactlyTheDefaultIgnorableCodePoints) {
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string text = "a";
    util::append_utf8(text, cp);
    text += "b";
    const bool hidden = u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
    const std::optional<Reading> visible = read_as(text, PasteForms::hidden, false);
    ASSERT_EQ(visible.has_value(), hidden) << std::hex << static_cast<unsigned>(cp);
    if (hidden) {
      ASSERT_EQ(visible->text, "ab") << std::hex << static_cast<unsigned>(cp);
    }
  }
}

struct ReadCase {
  const char* label;
  std::string text;
  PasteForms forms;
  std::optional<std::string> read;  // none: nothing to undo
};

TEST(PasteForms, ReadsEachForm) {
  const ReadCase cases[] = {
      {"plain text", "plain text, no breaks", PasteForms::pasted, std::nullopt},
      {"words on two lines join too", "plain text\nwith lines", PasteForms::pasted, "plain textwith lines"},
      {"a wrapped run", "abc\ndef", PasteForms::pasted, "abcdef"},
      {"CRLF and the blanks a wrap leaves", "abc \t\r\n  def", PasteForms::pasted, "abcdef"},
      {"a blank line is no wrap", "abc\n\ndef", PasteForms::pasted, std::nullopt},
      {"punctuation ends the line", "abc,\ndef", PasteForms::pasted, std::nullopt},
      {"after an opening quote", "key='\nabcdef'", PasteForms::pasted, "key='abcdef'"},
      {"two setting lines", "KEY=abc\nDEBUG=true", PasteForms::pasted, std::nullopt},
      {"a name broken before its sign", "SEC\nRET_KEY=abc", PasteForms::pasted, "SECRET_KEY=abc"},
      {"base64 padding is no sign", "KEY=abc\ndef==", PasteForms::pasted, "KEY=abcdef=="},
      {"an encoded blank stays", "BEGIN%20\nRSA", PasteForms::pasted, "BEGIN \nRSA"},
      {"percent-encoding", "a%2Db%2dc%41", PasteForms::decoded, "a-b-cA"},
      {"controls and non-ASCII bytes stay encoded", "a%00b%C3%A9%zz%4", PasteForms::decoded, std::nullopt},
      {"full-width forms", "\uFF41\uFF3F\uFF5E\uFF01 \u3000\uFF5F", PasteForms::decoded, "a_~! \u3000\uFF5F"},
      {"decoded reads no wraps", "a%41\nb", PasteForms::decoded, "aA\nb"},
      {"hidden only", "a\u200Bb", PasteForms::pasted, std::nullopt},
      {"hidden read", "a\u200Bb", PasteForms::hidden, "ab"},
  };
  for (const ReadCase& c : cases) {
    const std::optional<Reading> r = read_as(c.text, c.forms, false);
    ASSERT_EQ(r.has_value(), c.read.has_value()) << c.label;
    if (r) {
      EXPECT_EQ(r->text, *c.read) << c.label;
    }
  }
}

// Carried back with no mark in it, a mapped reading gives the original byte for byte;
// a mark covers exactly the original bytes of what it replaced.
TEST(PasteForms, CarriesBackTheOriginalAroundMarks) {
  const std::string original = "x \uFF41%62\u200Bc\r\n  d y";
  Reading r = *read_as(original, PasteForms::pasted, true);
  ASSERT_EQ(r.text, "x abcd y");
  EXPECT_EQ(carried_back(original, r), original);
  // Replace "bcd" (reading bytes 3 to 5) by a mark, as the redactor does.
  const auto from = r.origin_of(3).first, to = r.origin_of(5).second;
  EXPECT_EQ(original.substr(from, to - from), "%62\u200Bc\r\n  d");
  Reading marked;
  marked.text = "x a#ark y";
  marked.pieces = {{0, 0, 2, Piece::verbatim}, {2, r.origin_of(2).first, r.origin_of(2).second, Piece::unit},
                   {3, from, to, Piece::mark}, {7, to, static_cast<std::uint32_t>(original.size()), Piece::verbatim}};
  EXPECT_EQ(carried_back(original, marked), "x \uFF41#ark y");
}

}  // namespace
}  // namespace kelvo::pipeline
