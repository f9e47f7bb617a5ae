#include "pipeline/paste_forms.h"
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <cstring>

namespace kelvo::pipeline {
namespace {

// The UTF-8 lead bytes, and the lead and second bytes, that can begin a
// default-ignorable code point. None is ASCII, so ASCII, Cyrillic or CJK text is passed
// over without decoding, and emoji (whose second byte no such character has) too.
struct HiddenLeads {
  bool lead[256] = {};
  bool second[256][64] = {};
  // For three-byte characters (lead E0 to EF): by the lead's low bits and the second
  // byte, the third bytes that complete a hidden character. Exact where it is known.
  std::uint64_t third[16][64] = {};
  bool exact = false;
  HiddenLeads() {
    UErrorCode status = U_ZERO_ERROR;
    USet* set = uset_openEmpty();
    uset_applyIntPropertyValue(set, UCHAR_DEFAULT_IGNORABLE_CODE_POINT, 1, &status);
    if (U_FAILURE(status)) {
      // Without the property every lead byte is a candidate; the per-character check decides.
      for (int b = 0xC2; b < 0xF5; ++b) {
        lead[b] = true;
        std::fill(std::begin(second[b]), std::end(second[b]), true);
      }
    } else {
      for (int32_t i = 0; i < uset_getItemCount(set); ++i) {
        UChar32 first = 0, last = 0;
        if (uset_getItem(set, i, &first, &last, nullptr, 0, &status) != 0) continue;  // strings: none
        for (UChar32 cp = first; cp <= last; ++cp) {  // a few thousand in all
          std::string bytes;
          util::append_utf8(bytes, static_cast<char32_t>(cp));
          const auto c = static_cast<unsigned char>(bytes[0]);
          lead[c] = true;
          if (bytes.size() > 1) second[c][static_cast<unsigned char>(bytes[1]) & 0x3F] = true;
          if (bytes.size() == 3) {
            third[c & 0x0F][static_cast<unsigned char>(bytes[1]) & 0x3F] |=
                std::uint64_t{1} << (static_cast<unsigned char>(bytes[2]) & 0x3F);
          }
        }
      }
      exact = U_SUCCESS(status);
    }
    uset_close(set);
  }

  // Whether a default-ignorable code point may begin at pos.
  bool may_begin(std::string_view text, std::size_t pos) const {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (!lead[c]) return false;
    return pos + 1 >= text.size() || second[c][static_cast<unsigned char>(text[pos + 1]) & 0x3F];
  }
};

const HiddenLeads& hidden_leads() {
  static const HiddenLeads& leads = *new HiddenLeads;  // never destroyed, as the screens' tables
  return leads;
}

bool is_hidden(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_DEFAULT_IGNORABLE_CODE_POINT); }

constexpr bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the hidden character at pos, or 0 for any other. Two- and three-byte
// characters are told by the tables; longer ones (tags, rare symbols) ask ICU.
std::size_t hidden_length(std::string_view text, std::size_t pos) {
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 0;  // no ASCII character is hidden
  const HiddenLeads& leads = hidden_leads();
  if (!leads.may_begin(text, pos)) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char c = bytes[pos];
  if (leads.exact && c >= 0xC2 && c < 0xE0) return pos + 1 < text.size() && is_continuation(bytes[pos + 1]) ? 2 : 0;
  if (leads.exact && c >= 0xE0 && c < 0xF0) {
    if (pos + 2 >= text.size() || !is_continuation(bytes[pos + 1]) || !is_continuation(bytes[pos + 2])) return 0;
    return leads.third[c & 0x0F][bytes[pos + 1] & 0x3F] >> (bytes[pos + 2] & 0x3F) & 1 ? 3 : 0;
  }
  std::size_t next = pos;
  return is_hidden(util::next_code_point(text, next)) ? next - pos : 0;
}

constexpr bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// What keys and tokens are spelt with: letters, digits, underscore, hyphen, and the dot
// that joins a JWT's parts.
constexpr bool is_key_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' ||
         c == '.';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-encoded bytes read decoded when they are printable ASCII, a tab or a line
// break; any other byte (a part of a UTF-8 sequence, a control) stays encoded, so the
// reading stays the text it was.
constexpr bool decodes(int byte) {
  return (byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\n' || byte == '\r';
}

// Full-width forms U+FF01 to U+FF5E lie this far above the ASCII characters they copy.
constexpr char32_t FULL_WIDTH_FIRST = 0xFF01;
constexpr char32_t FULL_WIDTH_LAST = 0xFF5E;
constexpr char32_t FULL_WIDTH_OFFSET = 0xFEE0;

// One character of the original as a reading sees it.
struct Unit {
  enum Kind { verbatim, hidden, folded } kind;
  std::size_t length;  // in bytes of the original
  char byte;           // verbatim: the first byte; folded: the ASCII byte it reads as
};

Unit unit_at(std::string_view text, std::size_t pos, PasteForms forms) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char c = bytes[pos];
  if (forms != PasteForms::hidden && pos + 2 < text.size()) {
    if (c == '%') {
      const int hi = hex_value(bytes[pos + 1]), lo = hex_value(bytes[pos + 2]);
      if (hi >= 0 && lo >= 0 && decodes(hi * 16 + lo)) return {Unit::folded, 3, static_cast<char>(hi * 16 + lo)};
    } else if (c == 0xEF && (bytes[pos + 1] == 0xBC || bytes[pos + 1] == 0xBD) && (bytes[pos + 2] & 0xC0) == 0x80) {
      const char32_t cp = 0xFF00 + (bytes[pos + 1] == 0xBD ? 0x40 : 0) + (bytes[pos + 2] & 0x3F);
      if (cp >= FULL_WIDTH_FIRST && cp <= FULL_WIDTH_LAST) {
        return {Unit::folded, 3, static_cast<char>(cp - FULL_WIDTH_OFFSET)};
      }
    }
  }
  if (const std::size_t length = hidden_length(text, pos)) return {Unit::hidden, length, 0};
  return {Unit::verbatim, 1, static_cast<char>(c)};
}

// The bytes at which a reading may differ from the text; everything else is copied.
// Hidden characters are never ASCII, so an ASCII text is read with the triggers
// without_leads, and the hidden characters' table (a walk over ICU's property data,
// the largest part of a cached ask's start) is built only for a text that needs it.
struct Triggers {
  bool at[256] = {};
  enum Leads { with_leads, without_leads };
  Triggers(PasteForms forms, Leads leads) {
    if (leads == with_leads) std::copy(std::begin(hidden_leads().lead), std::end(hidden_leads().lead), at);
    if (forms != PasteForms::hidden) at['%'] = at[0xEF] = true;
    if (forms == PasteForms::pasted) at['\n'] = true;
  }
};

// The character at pos as the pasted reading spells it ('\0' for a hidden one), and
// its length. Plain ASCII needs no look at what follows.
char pasted_byte(std::string_view text, std::size_t pos, std::size_t* length) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80 && c != '%') {
    *length = 1;
    return static_cast<char>(c);
  }
  const Unit u = unit_at(text, pos, PasteForms::pasted);
  *length = u.length;
  return u.kind == Unit::hidden ? '\0' : u.byte;
}

// Whether the line at pos opens with a name and an assignment sign ("DEBUG=true",
// "timeout: 30"): a new line of settings or code, not the rest of a wrapped key.
// "==" is base64 padding, not an assignment.
bool opens_setting(std::string_view text, std::size_t pos) {
  std::size_t length = 0;
  while (pos < text.size() && is_key_char(static_cast<unsigned char>(pasted_byte(text, pos, &length)))) pos += length;
  while (pos < text.size() && is_blank(static_cast<unsigned char>(pasted_byte(text, pos, &length)))) pos += length;
  if (pos >= text.size()) return false;
  const char sign = pasted_byte(text, pos, &length);
  if (sign != '=' && sign != ':') return false;
  pos += length;
  return pos >= text.size() || pasted_byte(text, pos, &length) != '=';
}

// Whether the line that ends at `end` of the reading so far ends with the value of a
// setting: its last run of key characters follows an assignment sign (past blanks and a
// quote). Such a line and a next one that opens a setting are two settings
// ("API_KEY=placeholder" over "DEBUG=true"), where a key broken inside its own name
// ("SEC" over "RET-KEY=...") is one.
bool ends_setting(std::string_view so_far, std::size_t end) {
  std::size_t j = end;
  while (j > 0 && is_key_char(static_cast<unsigned char>(so_far[j - 1]))) --j;
  if (j > 0 && (so_far[j - 1] == '\'' || so_far[j - 1] == '"')) --j;
  while (j > 0 && is_blank(static_cast<unsigned char>(so_far[j - 1]))) --j;
  return j > 0 && (so_far[j - 1] == '=' || so_far[j - 1] == ':');
}

// Writes a reading into a buffer the size of the original, which no reading outgrows.
class Builder {
 public:
  Builder(std::string_view original, bool mapped) : original_(original), mapped_(mapped) {}

  // The original's bytes [from, to), unchanged.
  void copy(std::size_t from, std::size_t to) {
    if (to == from) return;
    allocate();
    if (mapped_) {
      std::vector<Piece>& pieces = reading_.pieces;
      if (!pieces.empty() && pieces.back().kind == Piece::verbatim && pieces.back().to == from) {
        pieces.back().to = static_cast<std::uint32_t>(to);
      } else {
        pieces.push_back({offset(), static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), Piece::verbatim});
      }
    }
    const std::size_t n = to - from;
    if (n <= 8) {
      for (std::size_t i = 0; i < n; ++i) out_[size_ + i] = original_[from + i];
    } else {
      std::memcpy(out_ + size_, original_.data() + from, n);
    }
    size_ += n;
  }

  // One byte standing for the original's bytes [from, to).
  void put(char byte, std::size_t from, std::size_t to) {
    allocate();
    note_change();
    if (mapped_) {
      reading_.pieces.push_back({offset(), static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), Piece::unit});
    }
    out_[size_++] = byte;
  }

  // Takes back the last n bytes (blanks and a carriage return, copied unchanged) and
  // notes that the reading joins two lines here.
  void join(std::size_t n) {
    size_ -= n;
    while (mapped_ && n > 0) {
      Piece& last = reading_.pieces.back();
      const std::size_t length = size_ + n - last.at;
      if (length <= n) {
        n -= length;
        reading_.pieces.pop_back();
      } else {
        last.to -= static_cast<std::uint32_t>(n);
        n = 0;
      }
    }
    joined_ = true;
    note_change();
  }

  std::string_view text() const { return {out_, size_}; }
  bool joined() const { return joined_; }
  Reading take() {
    reading_.text.resize(size_);
    return std::move(reading_);
  }

 private:
  std::uint32_t offset() const { return static_cast<std::uint32_t>(size_); }
  // The buffer, on the first byte written: a text whose reading turns out the same
  // costs none. Every byte is written before take() cuts the text to what was.
  void allocate() {
    if (out_) return;
    reading_.text.resize_and_overwrite(original_.size(), [](char*, std::size_t n) { return n; });
    out_ = reading_.text.data();
  }
  // Changes a few bytes apart make one run: they are searched around together.
  void note_change() {
    constexpr std::uint32_t NEAR = 8;
    auto& changes = reading_.changes;
    if (!changes.empty() && offset() <= changes.back().second + NEAR) {
      changes.back().second = offset();
    } else {
      changes.push_back({offset(), offset()});
    }
  }

  std::string_view original_;
  bool mapped_;
  Reading reading_;
  char* out_ = nullptr;
  std::size_t size_ = 0;
  bool joined_ = false;
};

// A line break at `pos` that a wrap could have put inside a key: key characters end the
// line (past its trailing blanks; a quote too, for an assignment broken after its
// opening quote) and begin the next one (past its leading blanks), and the two lines
// are not two settings. Gives how many bytes of the reading to take back (the blanks
// and a carriage return before the break) and where the next line's text begins.
bool wrap_at(std::string_view so_far, std::string_view text, std::size_t pos, std::size_t* drop,
             std::size_t* resume) {
  // The blanks a wrap leaves are typed ones; an encoded blank ("%20") is part of the text.
  std::size_t literal = 0;
  if (literal < pos && text[pos - 1 - literal] == '\r') ++literal;
  while (literal < pos && is_blank(static_cast<unsigned char>(text[pos - 1 - literal]))) ++literal;
  if (literal >= so_far.size()) return false;
  const std::size_t k = so_far.size() - literal;
  const auto before = static_cast<unsigned char>(so_far[k - 1]);
  if (!is_key_char(before) && before != '\'' && before != '"') return false;
  std::size_t q = pos + 1;
  while (q < text.size()) {
    const auto c = static_cast<unsigned char>(text[q]);
    if (is_blank(c)) {
      ++q;
      continue;
    }
    if (c < 0x80) break;
    const Unit u = unit_at(text, q, PasteForms::pasted);
    if (u.kind != Unit::hidden) break;
    q += u.length;
  }
  std::size_t length = 0;
  if (q >= text.size() || !is_key_char(static_cast<unsigned char>(pasted_byte(text, q, &length)))) return false;
  if (opens_setting(text, q) && ends_setting(so_far, k)) return false;
  *drop = so_far.size() - k;
  *resume = q;
  return true;
}

// Whether the text holds anything besides hidden characters that the reading undoes
// (an escape, a full-width form, a line break): a text without such is not read again
// character by character, hidden ones or not.
bool may_undo(std::string_view text, PasteForms forms) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const bool breaks = forms == PasteForms::pasted;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = bytes[i];
    if (c == '%' || (c == '\n' && breaks)) return true;
    if (c == 0xEF && i + 1 < text.size() && (bytes[i + 1] == 0xBC || bytes[i + 1] == 0xBD)) return true;
  }
  return false;
}

const Triggers& triggers_for(PasteForms forms, Triggers::Leads leads) {
  if (leads == Triggers::with_leads) {
    static const Triggers& hidden = *new Triggers(PasteForms::hidden, Triggers::with_leads);
    static const Triggers& decoded = *new Triggers(PasteForms::decoded, Triggers::with_leads);
    static const Triggers& pasted = *new Triggers(PasteForms::pasted, Triggers::with_leads);
    return forms == PasteForms::hidden ? hidden : forms == PasteForms::decoded ? decoded : pasted;
  }
  static const Triggers& hidden = *new Triggers(PasteForms::hidden, Triggers::without_leads);
  static const Triggers& decoded = *new Triggers(PasteForms::decoded, Triggers::without_leads);
  static const Triggers& pasted = *new Triggers(PasteForms::pasted, Triggers::without_leads);
  return forms == PasteForms::hidden ? hidden : forms == PasteForms::decoded ? decoded : pasted;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<Reading> read_as(std::string_view text, PasteForms forms, bool mapped) {
  if (text.size() > MAX_READING_BYTES) return std::nullopt;
  const Triggers& triggers = triggers_for(forms, is_ascii(text) ? Triggers::without_leads : Triggers::with_leads);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (forms != PasteForms::hidden && !may_undo(text, forms)) return std::nullopt;
  std::size_t pos = 0;
  while (pos < text.size() && !triggers.at[bytes[pos]]) ++pos;
  if (pos == text.size()) return std::nullopt;

  Builder out(text, mapped);
  bool dropped = false;  // a hidden character left out
  bool changed = false;  // anything else undone
  std::size_t run = 0;   // the start of the bytes still to copy unchanged
  while (pos < text.size()) {
    if (!triggers.at[bytes[pos]]) {
      ++pos;
      continue;
    }
    if (bytes[pos] == '\n') {
      // Until the first change the reading so far is the text itself: nothing is copied.
      const bool untouched = !dropped && !changed;
      if (!untouched) {
        out.copy(run, pos);
        run = pos;
      }
      std::size_t drop = 0, resume = 0;
      if (wrap_at(untouched ? text.substr(0, pos) : out.text(), text, pos, &drop, &resume)) {
        if (untouched) out.copy(0, pos);
        out.join(drop);
        changed = true;
        run = pos = resume;
      } else {
        ++pos;
      }
      continue;
    }
    const Unit u = unit_at(text, pos, forms);
    if (u.kind == Unit::verbatim) {
      ++pos;
      continue;
    }
    out.copy(run, pos);
    if (u.kind == Unit::hidden) {
      dropped = true;
    } else {
      out.put(u.byte, pos, pos + u.length);
      changed = true;
    }
    pos += u.length;
    run = pos;
  }
  if (!(forms == PasteForms::hidden ? dropped : changed)) return std::nullopt;
  out.copy(run, text.size());
  const bool joined = out.joined();
  Reading reading = out.take();
  reading.joined = joined;
  return reading;
}

namespace {

// Letters a phrase of the safety screen may end or begin with: ASCII ones, and the
// Latin letters with diacritics (ç, ş, ı, ğ, ü, ö) of its Turkish words.
bool letter_ends_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  const auto c = static_cast<unsigned char>(text[pos - 1]);
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // The second byte of a two-byte Latin letter.
  const auto lead = pos >= 2 ? static_cast<unsigned char>(text[pos - 2]) : 0;
  return (c & 0xC0) == 0x80 && lead >= 0xC3 && lead <= 0xC5;
}

bool letter_begins_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const auto c = static_cast<unsigned char>(text[pos]);
  return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= 0xC3 && c <= 0xC5);
}

}  // namespace

std::optional<std::string> hidden_as_blanks(std::string_view text) {
  std::optional<std::string> out;
  if (is_ascii(text)) return out;
  std::size_t run = 0;
  const HiddenLeads& leads = hidden_leads();
  for (std::size_t pos = 0; pos < text.size();) {
    if (!leads.may_begin(text, pos)) {
      ++pos;
      continue;
    }
    const Unit u = unit_at(text, pos, PasteForms::hidden);
    if (u.kind != Unit::hidden) {
      ++pos;
      continue;
    }
    if (!out) out.emplace().reserve(text.size());
    out->append(text, run, pos - run);
    *out += ' ';
    pos += u.length;
    run = pos;
  }
  if (out) out->append(text, run, std::string_view::npos);
  return out;
}

// Whether some hidden character stands between two letters, where it may be the gap of
// a phrase ("how\u200Bto"); elsewhere leaving it out already reads the phrase.
bool hides_a_gap(std::string_view text) {
  if (is_ascii(text)) return false;
  const HiddenLeads& leads = hidden_leads();
  for (std::size_t pos = 0; pos < text.size();) {
    if (!leads.may_begin(text, pos)) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && leads.may_begin(text, pos)) {
      const Unit u = unit_at(text, pos, PasteForms::hidden);
      if (u.kind != Unit::hidden) break;
      pos += u.length;
    }
    if (pos == start) {
      ++pos;
    } else if (letter_ends_before(text, start) && letter_begins_at(text, pos)) {
      return true;
    }
  }
  return false;
}

std::pair<std::uint32_t, std::uint32_t> Reading::origin_of(std::size_t i) const {
  auto after = std::upper_bound(pieces.begin(), pieces.end(), i,
                                [](std::size_t offset, const Piece& p) { return offset < p.at; });
  const Piece& p = *(after - 1);
  if (p.kind != Piece::verbatim) return {p.from, p.to};
  const auto b = static_cast<std::uint32_t>(p.from + (i - p.at));
  return {b, b + 1};
}

std::string carried_back(std::string_view original, const Reading& reading) {
  std::string out;
  out.reserve(original.size() + 64);
  std::size_t done = 0;  // the original before this offset is accounted for
  for (std::size_t i = 0; i < reading.pieces.size(); ++i) {
    const Piece& p = reading.pieces[i];
    if (p.kind == Piece::mark) {
      if (p.from > done) out.append(original, done, p.from - done);
      out.append(reading.text, p.at, reading.end_of(i) - p.at);
      done = std::max<std::size_t>(done, p.to);
    } else if (p.to > done) {
      out.append(original, done, p.to - done);
      done = p.to;
    }
  }
  if (done < original.size()) out.append(original, done, std::string_view::npos);
  return out;
}

}  // namespace kelvo::pipeline
