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
#include <utility>
#include <vector>

namespace kelvo::pipeline {

// A stretch of a reading and the original bytes [from, to) it stands for: byte for byte
// (verbatim), or as a whole (one folded character, or a redaction mark). Original bytes
// between two pieces are ones the reading left out. It ends where the next one begins.
struct Piece {
  enum Kind : std::uint8_t { verbatim, unit, mark };
  std::uint32_t at;  // its first byte in the reading
  std::uint32_t from;
  std::uint32_t to;
  Kind kind;
};

struct Reading {
  std::string text;
  std::vector<Piece> pieces;  // in order, covering the text, when asked for
  // For the decoded and pasted readings: where in text it differs from the text as it
  // shows (a folded or decoded character, the first byte after a joined line break), as
  // runs [first, last] of such offsets a few bytes apart.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;
  bool joined = false;  // a line break was joined: the decoded reading differs

  // The original bytes that the byte at offset i stands for.
  std::pair<std::uint32_t, std::uint32_t> origin_of(std::size_t i) const;
  std::size_t end_of(std::size_t piece) const {
    return piece + 1 < pieces.size() ? pieces[piece + 1].at : text.size();
  }
};

enum class PasteForms {
  // Characters that show as nothing (Unicode's default-ignorable code points: zero-width
  // spaces and joiners, the soft hyphen, the byte-order mark) are left out.
  hidden,
  // As hidden, and also: full-width forms (U+FF01 to U+FF5E) read as their ASCII
  // characters and percent-encoded printable bytes read decoded.
  decoded,
  // As decoded, and also: a single line break between two runs of key characters, with
  // the blanks around it, is left out (what a wrapped terminal copy or a mail client
  // does to a long key).
  pasted,
};

// The reading of `text` in the given forms, with its map when `mapped`; none when it
// would hold nothing but the text itself. For the decoded and pasted forms, also none
// when the reading differs only by hidden characters (the hidden reading covers it).
std::optional<Reading> read_as(std::string_view text, PasteForms forms, bool mapped);

// The copy of `text` in which each hidden character is a blank: an invisible character
// can stand for a gap between words as well as for nothing. None when there is none.
std::optional<std::string> hidden_as_blanks(std::string_view text);

// Whether some hidden character stands between two letters, where it may be the blank
// of a phrase; only then does the copy with blanks read anything new.
bool hides_a_gap(std::string_view text);

// `original` with the reading's redaction marks in place: every other byte of the
// reading gives back the original bytes it stands for, and original bytes that the
// reading left out come back unless a mark covers them. The reading must be mapped.
std::string carried_back(std::string_view original, const Reading& reading);

// Offsets in a map are 32 bits; no text the product keeps comes near this (a record is
// far smaller), and a longer one is only screened as it stands.
inline constexpr std::size_t MAX_READING_BYTES = UINT32_MAX;

}  // namespace kelvo::pipeline
