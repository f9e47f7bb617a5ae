#include "pipeline/paste_forms.h"
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>

namespace kelvo::pipeline {
namespace {

// The UTF-8 lead bytes that can begin a default-ignorable code point. None is ASCII, so
// ASCII, Cyrillic or CJK text is passed over without decoding.
struct HiddenLeads {
  bool lead[256] = {};
  HiddenLeads() {
    UErrorCode status = U_ZERO_ERROR;
    USet* set = uset_openEmpty();
    uset_applyIntPropertyValue(set, UCHAR_DEFAULT_IGNORABLE_CODE_POINT, 1, &status);
    if (U_FAILURE(status)) {
      // Without the property every lead byte is a candidate; the per-character check decides.
      for (int b = 0xC2; b < 0xF5; ++b) lead[b] = true;
    } else {
      for (int32_t i = 0; i < uset_getItemCount(set); ++i) {
        UChar32 first = 0, last = 0;
        if (uset_getItem(set, i, &first, &last, nullptr, 0, &status) != 0) continue;  // strings: none
        std::string a, b;
        util::append_utf8(a, static_cast<char32_t>(first));
        util::append_utf8(b, static_cast<char32_t>(last));
        for (int c = static_cast<unsigned char>(a[0]); c <= static_cast<unsigned char>(b[0]); ++c) lead[c] = true;
      }
    }
    uset_close(set);
  }
};

const HiddenLeads& hidden_leads() {
  static const HiddenLeads leads;
  return leads;
}

bool is_hidden(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_DEFAULT_IGNORABLE_CODE_POINT); }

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
  if (hidden_leads().lead[c]) {
    std::size_t next = pos;
    if (is_hidden(util::next_code_point(text, next))) return {Unit::hidden, next - pos, 0};
  }
  return {Unit::verbatim, 1, static_cast<char>(c)};
}

// The bytes at which a reading may differ from the text; everything else is copied.
struct Triggers {
  bool at[256] = {};
  explicit Triggers(PasteForms forms) {
    std::copy(std::begin(hidden_leads().lead), std::end(hidden_leads().lead), at);
    if (forms != PasteForms::hidden) at['%'] = at[0xEF] = true;
    if (forms == PasteForms::pasted) at['\n'] = true;
  }
};

// The character at pos as the pasted reading spells it, and its length.
char pasted_byte(std::string_view text, std::size_t pos, std::size_t* length) {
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
bool ends_setting(const std::string& so_far, std::size_t end) {
  std::size_t j = end;
  while (j > 0 && is_key_char(static_cast<unsigned char>(so_far[j - 1]))) --j;
  if (j > 0 && (so_far[j - 1] == '\'' || so_far[j - 1] == '"')) --j;
  while (j > 0 && is_blank(static_cast<unsigned char>(so_far[j - 1]))) --j;
  return j > 0 && (so_far[j - 1] == '=' || so_far[j - 1] == ':');
}

class Builder {
 public:
  Builder(std::string_view original, bool mapped) : original_(original), mapped_(mapped) {
    reading_.text.reserve(original.size());
  }

  // The original's bytes [from, to), unchanged.
  void copy(std::size_t from, std::size_t to) {
    if (to == from) return;
    if (mapped_) {
      std::vector<Piece>& pieces = reading_.pieces;
      if (!pieces.empty() && pieces.back().kind == Piece::verbatim && pieces.back().to == from) {
        pieces.back().to = static_cast<std::uint32_t>(to);
      } else {
        pieces.push_back({offset(), static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), Piece::verbatim});
      }
    }
    reading_.text.append(original_, from, to - from);
  }

  // One byte standing for the original's bytes [from, to).
  void put(char byte, std::size_t from, std::size_t to) {
    reading_.changes.push_back(offset());
    if (mapped_) {
      reading_.pieces.push_back({offset(), static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), Piece::unit});
    }
    reading_.text += byte;
  }

  // Takes back the last n bytes (blanks and a carriage return, copied unchanged) and
  // notes that the reading joins two lines here.
  void join(std::size_t n) {
    reading_.text.resize(reading_.text.size() - n);
    while (mapped_ && n > 0) {
      Piece& last = reading_.pieces.back();
      const std::size_t length = reading_.text.size() + n - last.at;
      if (length <= n) {
        n -= length;
        reading_.pieces.pop_back();
      } else {
        last.to -= static_cast<std::uint32_t>(n);
        n = 0;
      }
    }
    reading_.changes.push_back(offset());
  }

  const std::string& text() const { return reading_.text; }
  Reading take() { return std::move(reading_); }

 private:
  std::uint32_t offset() const { return static_cast<std::uint32_t>(reading_.text.size()); }
  std::string_view original_;
  bool mapped_;
  Reading reading_;
};

// A line break at `pos` that a wrap could have put inside a key: key characters end the
// line (past its trailing blanks; a quote too, for an assignment broken after its
// opening quote) and begin the next one (past its leading blanks), and the two lines
// are not two settings. Gives how many bytes of the reading to take back (the blanks
// and a carriage return before the break) and where the next line's text begins.
bool wrap_at(const std::string& so_far, std::string_view text, std::size_t pos, std::size_t* drop,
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
    const Unit u = unit_at(text, q, PasteForms::pasted);
    if (u.kind == Unit::folded || (u.kind == Unit::verbatim && !is_blank(static_cast<unsigned char>(text[q])))) break;
    q += u.length;
  }
  std::size_t length = 0;
  if (q >= text.size() || !is_key_char(static_cast<unsigned char>(pasted_byte(text, q, &length)))) return false;
  if (opens_setting(text, q) && ends_setting(so_far, k)) return false;
  *drop = so_far.size() - k;
  *resume = q;
  return true;
}

}  // namespace

std::optional<Reading> read_as(std::string_view text, PasteForms forms, bool mapped) {
  if (text.size() > MAX_READING_BYTES) return std::nullopt;
  static const Triggers hidden_triggers(PasteForms::hidden), decoded_triggers(PasteForms::decoded),
      pasted_triggers(PasteForms::pasted);
  const Triggers& triggers = forms == PasteForms::hidden    ? hidden_triggers
                             : forms == PasteForms::decoded ? decoded_triggers
                                                            : pasted_triggers;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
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
      out.copy(run, pos);
      run = pos;
      std::size_t drop = 0, resume = 0;
      if (wrap_at(out.text(), text, pos, &drop, &resume)) {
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
  return out.take();
}

std::optional<std::string> hidden_as_blanks(std::string_view text) {
  std::optional<std::string> out;
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!hidden_leads().lead[static_cast<unsigned char>(text[pos])]) {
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
