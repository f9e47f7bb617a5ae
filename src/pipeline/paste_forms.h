#pragma once
// The readings of a text that the screens look at besides the text as it stands. A
// secret pasted into a question or an answer often arrives in another form than the
// one it was issued in: with characters inside it that show as nothing, broken across
// lines by a terminal or a mail client, in full-width letters, percent-encoded. Each
// reading is a copy in which such forms are undone, and it may keep a map from every
// byte of the copy to the bytes of the original it stands for, so that a redaction mark
// placed in the copy is carried back over exactly the original characters it replaced.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::pipeline {

// The original bytes [begin, end) that one byte of a reading stands for. The bytes of a
// redaction mark all stand for the whole finding they replaced.
struct Origin {
  std::uint32_t begin;
  std::uint32_t end;
  bool mark = false;
};

struct Reading {
  std::string text;
  std::vector<Origin> origin;  // one per byte of text, when asked for
};

enum class PasteForms {
  // Characters that show as nothing (Unicode's default-ignorable code points: zero-width
  // spaces and joiners, the soft hyphen, the byte-order mark) are left out.
  hidden,
  // As hidden, and also: full-width forms (U+FF01 to U+FF5E) read as their ASCII
  // characters, percent-encoded printable bytes read decoded, and a single line break
  // between two runs of key characters, with the blanks around it, is left out (what
  // a wrapped terminal copy or a mail client does to a long key).
  pasted,
};

// The reading of `text` in the given forms, with its map when `mapped`; none when it
// would hold nothing but the text itself. For PasteForms::pasted, also none when the
// reading differs only by hidden characters (the hidden reading covers it then).
std::optional<Reading> read_as(std::string_view text, PasteForms forms, bool mapped);

// The copy of `text` in which each hidden character is a blank: an invisible character
// can stand for a gap between words as well as for nothing. None when there is none.
std::optional<std::string> hidden_as_blanks(std::string_view text);

// `original` with the reading's redaction marks in place: every other byte of the
// reading gives back the original bytes it stands for, and original bytes that the
// reading left out come back unless a mark covers them. The reading must be mapped.
std::string carried_back(std::string_view original, const Reading& reading);

// Offsets in a map are 32 bits; no text the product keeps comes near this (a record is
// far smaller), and a longer one is only screened as it stands.
inline constexpr std::size_t MAX_READING_BYTES = UINT32_MAX;

}  // namespace kelvo::pipeline
